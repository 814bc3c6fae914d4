// The table of page requests and their replies (workspace_protocol.json)
// run against the page tests' fake native side, so that the page tests meet
// the app's real answers. The real controller runs the same table in C++
// (tests/workspace/workspace_protocol_test.cpp); the table's "about" says
// what its steps and matchers mean. The fake runs in a bare window of its
// own per row, its timers on a virtual clock, so the run takes no real time.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const table = JSON.parse(fs.readFileSync(path.join(__dirname, 'workspace_protocol.json'), 'utf8'));
const fakeFile = path.join(__dirname, '..', 'page', 'e2e', 'fake-native.js');
const fakeScript = new vm.Script(fs.readFileSync(fakeFile, 'utf8'), { filename: fakeFile });
const EVENTS = ['karvonachange', 'karvonalibrarychange', 'karvonameter'];
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// "#name" is the table's fragment of that name; a fragment that is a list of
// steps is spliced into its list.
function withFragments(value) {
  if (typeof value === 'string' && value.startsWith('#')) {
    const name = value.slice(1);
    if (!(name in table.fragments)) throw new Error(`no fragment ${name}`);
    return withFragments(table.fragments[name]);
  }
  if (Array.isArray(value)) {
    return value.flatMap((element) => {
      const resolved = withFragments(element);
      return typeof element === 'string' && Array.isArray(resolved) ? resolved : [resolved];
    });
  }
  if (isObject(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withFragments(v)]));
  return value;
}

function like(pattern, text) {
  const escaped = pattern.split('*').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${escaped.join('[\\s\\S]*')}$`).test(text);
}

// Why actual does not match expected, or '' when it does.
function mismatch(expected, actual, at = 'reply') {
  const differs = () => `${at}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`;
  const kinds = {
    '<any>': () => true,
    '<string>': (v) => typeof v === 'string',
    '<number>': (v) => typeof v === 'number',
    '<boolean>': (v) => typeof v === 'boolean',
    '<array>': (v) => Array.isArray(v),
    '<object>': isObject,
    '<uuid>': (v) => typeof v === 'string' && UUID.test(v),
  };
  if (typeof expected === 'string' && kinds[expected]) return kinds[expected](actual) ? '' : differs();
  if (isObject(expected) && Object.keys(expected).length === 1 && '$like' in expected) {
    return typeof actual === 'string' && like(expected.$like, actual) ? '' : differs();
  }
  if (isObject(expected)) {
    if (!isObject(actual)) return differs();
    for (const [key, value] of Object.entries(expected)) {
      if (!(key in actual)) return `${at}.${key}: missing`;
      const why = mismatch(value, actual[key], `${at}.${key}`);
      if (why) return why;
    }
    for (const key of Object.keys(actual)) {
      if (!(key in expected)) return `${at}.${key}: not expected, got ${JSON.stringify(actual[key])}`;
    }
    return '';
  }
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length) return differs();
    for (let i = 0; i < expected.length; i++) {
      const why = mismatch(expected[i], actual[i], `${at}.${i}`);
      if (why) return why;
    }
    return '';
  }
  return expected === actual ? '' : differs();
}

// One fresh fake in a window of its own.
function createSide() {
  const timers = [];
  let now = 0, next = 0;
  const win = new EventTarget();
  const events = [];
  for (const name of EVENTS) win.addEventListener(name, () => events.push(name));
  const context = vm.createContext({
    window: win,
    setTimeout: (fn, ms) => { timers.push({ at: now + (Number(ms) || 0), id: ++next, fn }); return next; },
    clearTimeout: (id) => { const i = timers.findIndex((t) => t.id === id); if (i >= 0) timers.splice(i, 1); },
    Event, CustomEvent, URL, console,
    // The virtual clock, as the page's timing reads it.
    performance: { now: () => now },
  });
  // Previews wait for the background step like exports.
  win.__fakeConfig = { autoPreview: false };
  fakeScript.runInContext(context);
  // The same sound server as the real controller's tests: Firefox plays.
  win.__fake.raw.sources = [['firefox-esr', 'Firefox', true, true]];

  const turn = () => new Promise((resolve) => setImmediate(resolve));
  // Runs every timer due, moving the virtual clock on, until none is left.
  async function settle() {
    for (let guard = 0; guard < 10000; guard++) {
      await turn();
      if (!timers.length) return;
      timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const timer = timers.shift();
      now = Math.max(now, timer.at);
      timer.fn();
    }
    throw new Error('the fake keeps setting timers');
  }
  return { win, fake: win.__fake, events, settle };
}

function deepBody(levels) {
  let nested = [];
  for (let i = 2; i < levels; i++) nested = [nested];
  return { type: 'status', nested };
}

async function runRow(row) {
  const side = createSide();
  const saved = new Map();
  const held = new Map();

  const resolve = (value) => {
    if (typeof value === 'string' && value.startsWith('$')) {
      const [name, ...parts] = value.slice(1).split('.');
      if (!saved.has(name)) throw new Error(`nothing saved as ${name}`);
      return parts.reduce((v, part) => v[Array.isArray(v) ? Number(part) : part], saved.get(name));
    }
    if (Array.isArray(value)) return value.map(resolve);
    if (isObject(value) && !('$like' in value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolve(v)]));
    return value;
  };

  async function send(request) {
    const body = isObject(request) && '$deep' in request ? deepBody(request.$deep) : resolve(request);
    const reply = { calls: 0 };
    side.win.webkit.messageHandlers.karvona.postMessage(body).then(
      (value) => { reply.calls++; reply.value = value; },
      (error) => { reply.calls++; reply.error = error.message; reply.code = error.code || ''; },
    );
    await side.settle();
    return reply;
  }

  async function world(what) {
    if (what === 'recording') {
      await send({ type: 'start' });
      assert.equal(side.fake.raw.state, 'recording');
    } else if (what === 'background') {
      side.fake.finishExport();
      await side.settle();
    } else if (what === 'identification-unavailable') {
      side.fake.raw.identifyAvailable = false;
    } else if (what === 'dismiss-save-dialog') {
      side.fake.raw.saveDialog = 'dismiss';
      side.fake.raw.folderDialog = 'dismiss';
    } else {
      assert.fail(`unknown world step ${what}`);
    }
  }

  function check(step, reply, where) {
    assert.ok(reply.calls <= 1, `${where}: more than one reply`);
    if ('reply' in step) {
      assert.equal(reply.calls, 1, `${where}: no reply`);
      assert.ok(!('error' in reply), `${where}: failed with ${reply.error} (${reply.code})`);
      const why = mismatch(resolve(step.reply), reply.value);
      if (why) assert.fail(`${where}: ${why}`);
    }
    if ('error' in step) {
      assert.equal(reply.calls, 1, `${where}: no reply`);
      assert.ok('error' in reply, `${where}: answered ${JSON.stringify(reply.value)}`);
      const why = mismatch(resolve(step.error.message), reply.error, 'error.message');
      if (why) assert.fail(`${where}: ${why}`);
      assert.equal(reply.code, step.error.code || '', `${where}: error.code`);
    }
  }

  async function run(step, where) {
    if ('world' in step) return world(step.world);
    const before = side.events.length;
    let reply;
    if ('held' in step) {
      reply = held.get(step.held);
      assert.ok(reply, `${where}: nothing held as ${step.held}`);
    } else if ('hold' in step) {
      // The reply may come at once or later: a row checks it with "held".
      reply = await send(step.hold);
      held.set(step.as || 'held', reply);
    } else {
      reply = await send(step.send);
      assert.equal(reply.calls, 1, `${where}: no reply`);
      if (!('reply' in step) && !('error' in step)) assert.ok(!('error' in reply), `${where}: failed with ${reply.error}`);
    }
    if (step.as && 'value' in reply) saved.set(step.as, reply.value);
    check(step, reply, where);
    if ('events' in step) {
      const seen = [...new Set(side.events.slice(before))].sort();
      assert.deepEqual(seen, [...step.events].sort(), `${where}: events`);
    }
  }

  const given = Array.isArray(row.given) ? row.given : row.given ? [row.given] : [];
  for (const [i, step] of given.entries()) await run(step, `${row.name}, given step ${i + 1}`);
  await run(Object.assign({}, row, { send: row.request }), row.name);
  for (const [i, step] of (row.then || []).entries()) await run(step, `${row.name}, then step ${i + 1}`);
}

for (const row of table.rows.map(withFragments)) {
  test(row.name, () => runRow(row));
}
