// axe-core's audit of a page as it is now, for the browser tests; every
// violation is named with the nodes it was found on.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const AXE = path.resolve(__dirname, '../../../node_modules/axe-core/axe.min.js');

async function assertAccessible(page, state) {
  await page.send('Runtime.evaluate', { expression: fs.readFileSync(AXE, 'utf8') });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    const why = (n) => n.any.concat(n.all, n.none).map((c) => c.message).filter(Boolean)[0] || '';
    return result.violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${why(n)}`) }));
  });
  const report = violations.map((v) => `${v.id}: ${v.help}\n    ${v.nodes.join('\n    ')}`).join('\n  ');
  assert.equal(violations.length, 0, `axe found in the ${state} state:\n  ${report}`);
}

// Why the audit cannot run, or false.
const axeMissing = !fs.existsSync(AXE) && 'axe-core is not installed (npm ci in the repository root)';

module.exports = { assertAccessible, axeMissing };
