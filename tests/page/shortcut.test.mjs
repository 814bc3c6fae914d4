import test from 'node:test';
import assert from 'node:assert/strict';
import * as k from '../../resources/Flow/shortcut.js';

test('the page tells what the desktop offers for a global shortcut, and offers to set one up', () => {
  const inWindow = 'Ctrl+R starts and stops recording while Karvona is in front.';
  const cases = [
    [{ state: 'bound', trigger: 'Ctrl+Alt+R' }, 'Ctrl+Alt+R starts and stops recording from anywhere.', false],
    [{ state: 'bound', trigger: '' }, 'The global shortcut starts and stops recording from anywhere.', false],
    [{ state: 'binding', trigger: '' }, 'Choose the keys in your desktop’s dialog…', false],
    [{ state: 'unbound', trigger: '' }, inWindow, true],
    [{ state: 'unavailable', trigger: '' }, `This desktop offers no global shortcuts. ${inWindow}`, false],
    [{ state: 'checking', trigger: '' }, inWindow, false],
  ];
  for (const [globalShortcut, text, canBind] of cases)
    assert.deepEqual(k.describe({ state: 'idle', globalShortcut }), { text, canBind }, JSON.stringify(globalShortcut));
  // A native side without the desktop's services says nothing of them.
  for (const status of [null, {}, { globalShortcut: 'bound' }])
    assert.deepEqual(k.describe(status), { text: '', canBind: false });
});

test('Ctrl+R alone, pressed once, is the in-window shortcut', () => {
  const press = (extra) => ({ key: 'r', ctrlKey: true, altKey: false, shiftKey: false, metaKey: false, repeat: false, ...extra });
  assert.equal(k.isToggleKey(press({})), true);
  assert.equal(k.isToggleKey(press({ key: 'R' })), true);
  for (const extra of [{ altKey: true }, { shiftKey: true }, { metaKey: true }, { ctrlKey: false }, { repeat: true }, { key: 't' }])
    assert.equal(k.isToggleKey(press(extra)), false, JSON.stringify(extra));
});
