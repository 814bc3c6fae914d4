// The start/stop shortcuts: what the page says of the desktop's global
// shortcut, and the key that records while the window is in front.

import { _, format } from './i18n.js';
import * as K from './keys.js';

const IN_WINDOW = 'Ctrl+R'; // not translated: the key's name
const inWindowText = () => format(_('{keys} starts and stops recording while Karvona is in front.'), { keys: IN_WINDOW });

// { text, canBind } for the status's "globalShortcut"; no text where the
// native side says nothing of one.
function describe(status) {
  const shortcut = status && typeof status === 'object' ? status.globalShortcut : null;
  if (!shortcut || typeof shortcut !== 'object') return { text: '', canBind: false };
  const trigger = typeof shortcut.trigger === 'string' && shortcut.trigger.trim() ? shortcut.trigger.trim() : '';
  switch (shortcut.state) {
    case 'bound':
      return {
        text: trigger ? format(_('{keys} starts and stops recording from anywhere.'), { keys: trigger })
          : _('The global shortcut starts and stops recording from anywhere.'),
        canBind: false,
      };
    case 'binding':
      return { text: _('Choose the keys in your desktop’s dialog…'), canBind: false };
    case 'unbound':
      return { text: inWindowText(), canBind: true };
    case 'unavailable':
      return { text: [_('This desktop offers no global shortcuts.'), inWindowText()].join(' '), canBind: false };
    default:
      return { text: inWindowText(), canBind: false };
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
