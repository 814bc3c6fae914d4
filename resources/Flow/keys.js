// Every key the page handles, named as KeyboardEvent.key names them: the
// handlers take their keys from here, and the app's Keyboard Shortcuts window
// (platform/help-overlay.ui) lists the same, which tests/page/keys.test.mjs
// checks.

// Ctrl+R anywhere in the window starts and stops recording.
const TOGGLE_RECORDING = { key: 'r', ctrl: true };

// Between the rows of the recording list.
const LIST_NAVIGATION = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End']; // not translated: key names
// In a recording's name field while it is renamed.
const CANCEL_RENAME = 'Escape'; // not translated: key names

// Moves the focus (the browser's own key): watched only to give the focus
// back to the control it left the page from.
const MOVE_FOCUS = 'Tab'; // not translated: key names

// On the waveform: the cursor moves by these seconds (the arrows a tenth as
// far with FINE held) or to an end; with SELECT held it selects the range it
// passes, which MARK makes a track and DROP forgets.
const WAVEFORM_ARROWS = { ArrowLeft: -1, ArrowRight: 1 };
const WAVEFORM_PAGES = { PageUp: -10, PageDown: 10 };
const WAVEFORM_ENDS = { Home: 'start', End: 'end' };
const WAVEFORM_FINE = 'altKey';
const WAVEFORM_SELECT = 'shiftKey';
const WAVEFORM_MARK = 'Enter'; // not translated: key names
const WAVEFORM_DROP = 'Escape'; // not translated: key names

export {
  TOGGLE_RECORDING, LIST_NAVIGATION, CANCEL_RENAME, MOVE_FOCUS,
  WAVEFORM_ARROWS, WAVEFORM_PAGES, WAVEFORM_ENDS, WAVEFORM_FINE, WAVEFORM_SELECT, WAVEFORM_MARK, WAVEFORM_DROP,
};
