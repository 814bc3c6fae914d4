// The start/stop shortcuts: what the page says of the desktop's global
// shortcut, and the key that records while the window is in front.

import * as K from './keys.js';

const IN_WINDOW = 'Ctrl+R';
const IN_WINDOW_TEXT = `${IN_WINDOW} starts and stops recording while Karvona is in front.`;

// { text, canBind } for the status's "globalShortcut"; no text where the
// native side says nothing of one.
function describe(status) {
  const shortcut = status && typeof status === 'object' ? status.globalShortcut : null;
  if (!shortcut || typeof shortcut !== 'object') return { text: '', canBind: false };
  const trigger = typeof shortcut.trigger === 'string' && shortcut.trigger.trim() ? shortcut.trigger.trim() : '';
  switch (shortcut.state) {
    case 'bound':
      return {
        text: trigger ? `${trigger} starts and stops recording from anywhere.` : 'The global shortcut starts and stops recording from anywhere.',
        canBind: false,
      };
    case 'binding':
      return { text: 'Choose the keys in your desktop’s dialog…', canBind: false };
    case 'unbound':
      return { text: IN_WINDOW_TEXT, canBind: true };
    case 'unavailable':
      return { text: `This desktop offers no global shortcuts. ${IN_WINDOW_TEXT}`, canBind: false };
    default:
      return { text: IN_WINDOW_TEXT, canBind: false };
  }
}

// Ctrl+R alone, pressed once (not a key held down).
function isToggleKey(event) {
  return Boolean(event) && event.ctrlKey === K.TOGGLE_RECORDING.ctrl && !event.altKey && !event.shiftKey && !event.metaKey &&
    !event.repeat && typeof event.key === 'string' && event.key.toLowerCase() === K.TOGGLE_RECORDING.key;
}

export {
  IN_WINDOW, describe, isToggleKey,
};
