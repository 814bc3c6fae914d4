// The linter's rules for the JavaScript of the project: the workspace page,
// the browser extension, their tests and benchmarks. ESLint's recommended
// rules, with the globals of where each file runs.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/', 'node_modules/'] },
  js.configs.recommended,
  {
    rules: {
      eqeqeq: ['error', 'smart'],
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
  // The page and the extension: ES modules in a browser.
  {
    files: ['resources/Flow/**/*.js', 'extension/browser/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  { files: ['extension/browser/*.js'], languageOptions: { globals: globals.webextensions } },
  // Tests, benchmarks and tools under Node.
  { files: ['**/*.mjs'], languageOptions: { sourceType: 'module', globals: globals.node } },
  {
    files: ['tests/**/*.js', 'bench/**/*.js', 'extension/browser/icons/*.js', 'eslint.config.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
  // Their callbacks that run in the page under test.
  {
    files: ['tests/page/e2e/*.js', 'bench/page_bench.js', 'tests/platform/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  // Injected into the page under test as a classic script.
  { files: ['tests/page/e2e/fake-native.js'], languageOptions: { sourceType: 'script', globals: globals.browser } },
];
