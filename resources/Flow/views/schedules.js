// The hands-free dialog's schedules: the list with each one's next start,
// the starts missed, a damaged file's notice, and the form that adds one.

import { $, el, focusKey, restoreFocus } from '../dom.js';
import { _, format } from '../i18n.js';
import * as H from '../handsfree.js';
import * as S from '../state.js';

function renderList(store, state) {
  const reply = state.schedules;
  const list = reply && Array.isArray(reply.schedules) ? reply.schedules : [];
  const focus = focusKey();
  $('schedule-list').replaceChildren(...list.map((schedule) => el('li', { class: 'schedule' }, [
    el('div', { class: 'schedule-text' }, [
      el('span', { class: 'schedule-title', text: schedule.title || _('Scheduled recording') }),
      el('span', { class: 'muted small', text: H.scheduleText(schedule, state.sources) }),
      el('span', { class: 'muted small', text: H.nextText(schedule) }),
    ]),
    el('button', {
      type: 'button', class: 'quiet small danger-text', text: _('Remove'), 'data-focus': `schedule:${schedule.id}`,
      'aria-label': schedule.title ? format(_('Remove the schedule {title}'), { title: schedule.title }) : _('Remove the schedule'),
      onclick: () => store.dispatch('deleteSchedule', { id: schedule.id, title: schedule.title }),
    }),
  ])));
  restoreFocus(focus);
  $('schedule-empty').hidden = list.length > 0;
  const missed = reply && Array.isArray(reply.missed) ? reply.missed : [];
  $('schedule-missed').replaceChildren(...missed.map((m) => el('li', { text: typeof m.message === 'string' ? m.message : '' })));
  $('schedule-missed').hidden = missed.length === 0;
  const notice = reply && typeof reply.notice === 'string' ? reply.notice : '';
  $('schedule-notice').textContent = notice;
  $('schedule-notice').hidden = !notice;
}

// The browsers and programs the source picker offers, automatic first.
function renderSources(state) {
  const select = $('schedule-source');
  const choices = state.sources ? S.sourceChoices(state.sources) : [{ value: '', label: _('Any browser (automatic)') }];
  const same = select.options.length === choices.length && choices.every((c, i) => select.options[i].value === c.value);
  if (same) return;
  const value = select.value;
  select.replaceChildren(...choices.map((c) => el('option', { value: c.value, text: c.label })));
  select.value = choices.some((c) => c.value === value) ? value : '';
}

function fillForm(form) {
  $('schedule-title').value = form.title;
  $('schedule-date').value = form.date;
  $('schedule-time').value = form.time;
  $('schedule-repeat').value = form.repeat;
  for (const box of $('schedule-days').querySelectorAll('input')) box.checked = form.days.includes(Number(box.value));
  $('schedule-stop').value = form.stop;
  $('schedule-minutes').value = form.minutes;
  $('schedule-finish').checked = form.finish;
  delete $('schedule-form').dataset.edited;
  showParts();
}

function showParts() {
  $('schedule-days').hidden = $('schedule-repeat').value !== 'weekdays';
  $('schedule-minutes-field').hidden = $('schedule-stop').value !== 'duration';
}

function readForm() {
  return {
    title: $('schedule-title').value, date: $('schedule-date').value, time: $('schedule-time').value, repeat: $('schedule-repeat').value,
    days: Array.from($('schedule-days').querySelectorAll('input:checked'), (box) => Number(box.value)),
    source: $('schedule-source').value, stop: $('schedule-stop').value, minutes: $('schedule-minutes').value, finish: $('schedule-finish').checked,
  };
}

function buildForm(store) {
  $('schedule-days').append(...H.WEEK.map((day) => el('label', { class: 'check' }, [
    el('input', { type: 'checkbox', value: day }), el('span', { text: H.dayName(day, 'short') }),
  ])));
  // Splitting by itself starts as the preference says.
  const fresh = () => Object.assign(H.newForm(Date.now()), { finish: H.whenStopped(store.state.preferences).action === 'split-export' });
  fillForm(fresh());
  $('schedule-form').addEventListener('input', () => { $('schedule-form').dataset.edited = '1'; });
  $('schedule-repeat').addEventListener('change', showParts);
  $('schedule-stop').addEventListener('change', showParts);
  $('schedule-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const made = H.scheduleFromForm(readForm());
    if (made.error) {
      store.dispatch('notify', { text: made.error, kind: 'error' });
      return;
    }
    if (await store.dispatch('saveSchedule', made.schedule)) fillForm(fresh());
  });
  store.watch((s) => [s.handsFreeOpen], (s, before) => {
    if (s.handsFreeOpen && before) fillForm(fresh());
  });
  // An untouched form follows the preference.
  store.watch((s) => [H.whenStopped(s.preferences).action], (s) => {
    if (!$('schedule-form').dataset.edited) $('schedule-finish').checked = H.whenStopped(s.preferences).action === 'split-export';
  });
}

function buildSchedules(store) {
  buildForm(store);
  store.watch((s) => [s.schedules, s.sources], (s) => renderList(store, s));
  store.watch((s) => [s.sources], renderSources);
}

export { buildSchedules };
