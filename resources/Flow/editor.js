// The workspace page's entry: one store holds the page's state (store.js,
// with the actions of actions.js), each view under views/ draws its part
// of the page from it and sends actions, and the request layer (native/)
// answers the actions that ask the app and turns its replies and events
// into actions. The rules live in the models beside this file. The app
// names the language in the page's address (?lang=de&locale=de-DE); its
// catalogue is loaded before anything is drawn, so no view translates a
// text while its module loads.

import { actions, initialState } from './actions.js';
import { connectNative } from './native/index.js';
import { translateTree, useLanguage } from './i18n.js';
import { createStore } from './store.js';
import { buildExport } from './views/export.js';
import { buildFocus } from './views/focus.js';
import { buildHandsFree } from './views/handsfree.js';
import { buildIdentifyOnline } from './views/identify-online.js';
import { buildIdentify } from './views/identify.js';
import { buildKeyboard } from './views/keyboard.js';
import { buildList } from './views/list.js';
import { buildMessages } from './views/messages.js';
import { buildMeter } from './views/meter.js';
import { buildPictures } from './views/pictures.js';
import { buildPreview } from './views/preview.js';
import { buildRecording } from './views/recording.js';
import { buildReview } from './views/review.js';
import { buildSchedules } from './views/schedules.js';
import { buildStatus } from './views/status.js';
import { buildTags } from './views/tags.js';
import { buildTracks } from './views/tracks.js';

const VIEWS = [
  buildFocus, buildMessages, buildStatus, buildMeter, buildList, buildRecording, buildTracks, buildReview, buildTags, buildPictures,
  buildExport, buildPreview, buildIdentify, buildIdentifyOnline, buildKeyboard, buildHandsFree, buildSchedules,
];

const query = new URLSearchParams(window.location.search);
await useLanguage(query.getAll('lang'), query.get('locale'));
translateTree(document.documentElement);

const store = createStore(actions, initialState());
// The page is drawn once there is something to show: the first status or
// list, a message, or a second without an answer. Watched before the views
// are built, so that nothing they draw or focus for it is still hidden.
const reveal = () => document.documentElement.classList.remove('starting');
store.watch((s) => [s.status !== null || s.listed], (s) => { if (s.status !== null || s.listed) reveal(); });
store.on('notify', reveal);
setTimeout(reveal, 1000);
// A key or a click before then shows it at once, so that it reaches what
// the user is about to see (hidden controls take no focus).
for (const type of ['keydown', 'pointerdown']) addEventListener(type, reveal, { capture: true, once: true });
for (const build of VIEWS) build(store);
connectNative(store, window)();
