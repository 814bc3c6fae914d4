// The hands-free dialog's first parts: what happens when a recording stops
// (and where its tracks go), the stops a recording makes by itself; the
// dialog itself and the line beside the auto-stop that sums it up.

import { $, el } from '../dom.js';
import { _ } from '../i18n.js';
import * as H from '../handsfree.js';
import * as S from '../state.js';

function renderSummary(state) {
  const text = H.summaryText(state.preferences);
  const scheduled = H.headerText(state.schedules);
  $('hands-free-state').textContent = [text, scheduled].filter(Boolean).join(' · ') || _('Recordings stop when you stop them.');
}

// Lists rebuilt only when what they offer changes, so an open one stays.
function fill(select, options) {
  const same = select.options.length === options.length && options.every((o, i) => select.options[i].value === o.value && select.options[i].textContent === o.label);
  if (!same) select.replaceChildren(...options.map((o) => el('option', { value: o.value, text: o.label })));
}

function renderFinish(state) {
  const finish = H.whenStopped(state.preferences);
  const choices = H.offered(state.preferences).whenStopped.map((c) => ({ value: c.key, label: c.label }));
  fill($('when-stopped'), choices);
  fill($('finish-format'), S.choices(state.preferences).formats.map((f) => ({ value: f.key, label: f.label })));
  const busy = (id) => document.activeElement === $(id);
  if (!busy('when-stopped')) $('when-stopped').value = finish.action;
  if (!busy('finish-format')) $('finish-format').value = finish.format;
  if (!busy('finish-pattern')) $('finish-pattern').value = finish.pattern;
  $('finish-settings').hidden = finish.action !== 'split-export';
  $('finish-folder').textContent = finish.folder || _('your music folder, in Karvona');
  $('finish-default-folder').hidden = !finish.folderChosen;
  for (const id of ['when-stopped', 'finish-format', 'finish-pattern', 'finish-choose-folder']) $(id).disabled = !state.preferences;
}

function renderStops(state) {
  const { player, silence } = H.stopConditions(state.preferences);
  const form = $('stop-form');
  // What the user is typing stays until it is saved.
  if (form.contains(document.activeElement) && form.dataset.edited) return;
  $('stop-player').checked = player.on;
  $('stop-player-seconds').value = String(player.seconds);
  $('stop-silence').checked = silence.on;
  $('stop-silence-seconds').value = String(silence.seconds);
  $('stop-silence-db').value = String(silence.thresholdDb).replace('-', '\u2212');
}

function buildDialog(store) {
  const dialog = $('hands-free');
  $('hands-free-open').addEventListener('click', () => {
    store.dispatch('handsFreeOpened', true);
    store.dispatch('refreshSchedules');
    store.dispatch('refreshSources');
    dialog.showModal();
    $('when-stopped').focus();
  });
  $('hands-free-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    store.dispatch('handsFreeOpened', false);
    $('hands-free-open').focus();
  });
}

function buildFinish(store) {
  const send = (body) => store.dispatch('setWhenStopped', body);
  $('when-stopped').addEventListener('change', (event) => send({ action: event.currentTarget.value }));
  $('finish-format').addEventListener('change', (event) => send({ format: event.currentTarget.value }));
  $('finish-pattern').addEventListener('change', (event) => send({ pattern: event.currentTarget.value }));
  $('finish-choose-folder').addEventListener('click', () => store.dispatch('chooseFinishFolder'));
  $('finish-default-folder').addEventListener('click', () => send({ defaultFolder: true }));
}

function buildStops(store) {
  const form = $('stop-form');
  form.addEventListener('input', () => { form.dataset.edited = '1'; });
  const save = async (event) => {
    if (event) event.preventDefault();
    const stops = H.stopsFromForm({
      player: $('stop-player').checked, playerSeconds: $('stop-player-seconds').value,
      silence: $('stop-silence').checked, silenceSeconds: $('stop-silence-seconds').value, thresholdDb: $('stop-silence-db').value,
    }, store.state.preferences);
    if (stops.error) {
      store.dispatch('notify', { text: stops.error, kind: 'error' });
      return;
    }
    if (await store.dispatch('setStopConditions', stops)) delete form.dataset.edited;
  };
  form.addEventListener('submit', save);
  // A box ticked takes effect at once.
  $('stop-player').addEventListener('change', () => save());
  $('stop-silence').addEventListener('change', () => save());
}

function buildHandsFree(store) {
  buildDialog(store);
  buildFinish(store);
  buildStops(store);
  store.watch((s) => [s.preferences, s.schedules], renderSummary);
  store.watch((s) => [s.preferences], renderFinish);
  store.watch((s) => [s.preferences], renderStops);
}

export { buildHandsFree };
