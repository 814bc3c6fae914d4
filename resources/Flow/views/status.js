// The header: the record control and the session it runs, the auto-stop
// choice, the source picker, the notice of a problem.

import { $, el } from '../dom.js';
import { _ } from '../i18n.js';
import * as F from '../format.js';
import * as S from '../state.js';

// While the source picker has the focus, what runs is asked this often.
const SOURCE_REFRESH_MS = 2000;

function renderStatus(state) {
  const status = state.status;
  const control = S.recordControl(status, state.recordPending);
  const button = $('record');
  $('record-label').textContent = control.label;
  // Never disabled for real: the control keeps the keyboard focus while a
  // start or stop is answered, so that the next Space acts on it again.
  if (control.disabled) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
  button.classList.toggle('is-recording', control.recording);
  // The spoken name starts with the visible one, so "Record" said to a voice
  // control finds the button.
  button.setAttribute('aria-label', control.action === 'stop' ? _('Stop recording') : control.label);
  $('session-state').textContent = S.stateLabel(status);
  $('session-clock').textContent = S.sessionClock(status);
  $('session-limit').textContent = S.limitText(status);
  $('session-source').textContent = S.sourceText(status);
  // The choice is for the next recording; a running one says what it records.
  $('source').hidden = Boolean(status && status.state !== 'idle');
  document.body.dataset.session = status ? status.state : 'unknown';

  // The recording being made is not listed until it is finished; this
  // row stands in for it meanwhile.
  const live = S.isLive(status);
  $('live-row').hidden = !live;
  if (live) {
    $('live-title').textContent = F.recordingTitle(status.session);
    $('live-meta').textContent = `${S.stateLabel(status)} · ${S.sessionClock(status)}`;
  }

  const error = status && typeof status.error === 'string' ? status.error : '';
  $('notice').hidden = !error;
  $('notice-text').textContent = error;
  $('open-permissions').hidden = !S.needsPermissionButton(status);
}

// The auto-stop times the app offers, rebuilt only when they change so
// that an open list is left alone.
let shownTimes = '';
function renderAutoStop(preferences) {
  const select = $('auto-stop');
  const offered = S.choices(preferences).autoStop;
  const key = JSON.stringify(offered);
  if (key !== shownTimes) {
    shownTimes = key;
    const value = select.value;
    select.replaceChildren(...offered.map((o) => el('option', { value: o.seconds, text: o.label })));
    if (offered.some((o) => String(o.seconds) === value)) select.value = value;
  }
  select.disabled = !preferences;
  if (!preferences) return;
  const seconds = typeof preferences.selectedSeconds === 'number' ? preferences.selectedSeconds : 0;
  if (document.activeElement !== select || !select.dataset.busy) select.value = String(seconds);
}

function buildAutoStop(store) {
  const select = $('auto-stop');
  select.addEventListener('change', async () => {
    select.dataset.busy = '1';
    try {
      await store.dispatch('selectDuration', Number(select.value));
      renderAutoStop(store.state.preferences);
    } finally {
      delete select.dataset.busy;
    }
  });
}

function renderSources(reply) {
  const select = $('source');
  if (!reply) return;
  const choices = S.sourceChoices(reply);
  const same = select.options.length === choices.length
    && choices.every((c, i) => select.options[i].value === c.value && select.options[i].textContent === c.label);
  if (!same) select.replaceChildren(...choices.map((c) => el('option', { value: c.value, text: c.label })));
  const selected = choices.find((c) => c.selected);
  if (!select.dataset.busy) select.value = selected ? selected.value : '';
  select.disabled = false;
}

function buildSourcePicker(store) {
  const select = $('source');
  let timer = 0;
  const refresh = () => store.dispatch('refreshSources');
  // An open list is not drawn again (the window's own menu shows it), so
  // it must be current before it opens: asked for as the pointer comes
  // near and as the picker gets the focus, and, what plays changing by
  // the second, again and again while the user looks.
  select.addEventListener('focus', () => {
    refresh();
    clearInterval(timer);
    timer = setInterval(refresh, SOURCE_REFRESH_MS);
  });
  select.addEventListener('blur', () => { clearInterval(timer); timer = 0; });
  select.addEventListener('pointerenter', refresh);
  select.addEventListener('pointerdown', refresh);
  // Back at the window, a browser may have started or stopped meanwhile.
  window.addEventListener('focus', refresh);
  select.addEventListener('change', async () => {
    const label = select.selectedOptions[0] ? select.selectedOptions[0].textContent : '';
    select.dataset.busy = '1';
    try {
      await store.dispatch('setSource', { id: select.value, label });
    } finally {
      delete select.dataset.busy;
      refresh();
    }
  });
}

function buildStatus(store) {
  $('record').addEventListener('click', () => store.dispatch('toggleRecording'));
  $('open-permissions').addEventListener('click', () => store.dispatch('openSoundSettings'));
  buildAutoStop(store);
  buildSourcePicker(store);
  store.watch((s) => [s.status, s.recordPending], renderStatus);
  store.watch((s) => [s.preferences], (s) => renderAutoStop(s.preferences));
  store.watch((s) => [s.sources], (s) => renderSources(s.sources));
}

export { buildStatus };
