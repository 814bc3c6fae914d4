// What the toolbar button and its popup show, as pure functions of the app's
// status, the relay's state and the handler's last reply; and the checks that
// every message from the relay passes before anything uses it. A message of
// an unknown shape is dropped: nothing it holds is ever evaluated or shown
// unchecked.
//
// The workspace page's format.js, state.js, meter.js and i18n.js, which the
// build copies beside it, come in as arguments: in the source tree they live
// in the page's folder.
export function createToolbar(format, state, meter, i18n) {
  const { _, format: fill } = i18n;

  const COMMAND_HOST = 'app.karvona.karvona';
  const RELAY_HOST = 'app.karvona.status_relay';
  const STATES = ['idle', 'starting', 'recording', 'stopping'];
  const RELAY_STATES = ['listening', 'standby', 'failed'];
  const MAX_TEXT = 1000;
  // A busy session publishes its status every half second; this long
  // without one means the app stopped answering.
  const SILENCE_MS = 5000;
  const COLORS = { recording: '#d7373f', busy: '#b7791f', problem: '#b7791f' };
  const NOT_SET_UP = i18n.N_('Karvona is not set up for this browser');
  const NOT_ANSWERING = i18n.N_('Karvona is not answering. Open it to see what it is doing.');
  const BAD_REPLY = i18n.N_('Karvona\u2019s helper gave an answer this extension does not understand.');

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v, fallback) => (typeof v === 'string' ? v.slice(0, MAX_TEXT) : fallback);
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const seconds = (v) => (finite(v) && v >= 0 ? v : null);

  // The status object, rebuilt from the members this extension uses, each
  // of its own type; null when it is not a status at all.
  function readStatus(raw) {
    if (!isObject(raw) || !STATES.includes(raw.state)) return null;
    const preferences = isObject(raw.preferences) ? raw.preferences : {};
    const status = {
      state: raw.state,
      error: text(raw.error, ''),
      exporting: raw.exporting === true,
      preferences: { selectedSeconds: seconds(preferences.selectedSeconds) || 0 },
      session: null,
    };
    if (isObject(preferences.stopWhen)) status.preferences.stopWhen = readStops(preferences.stopWhen);
    // The auto-stop times the app offers, kept only when the list is whole.
    const offered = state.offeredChoices(preferences).autoStop;
    if (offered) status.preferences.choices = { autoStop: offered.map((c) => ({ seconds: c.seconds, label: text(c.label, '') })) };
    if (isObject(raw.session)) {
      status.session = {
        id: text(raw.session.id, null),
        state: text(raw.session.state, ''),
        title: text(raw.session.title, ''),
        duration: seconds(raw.session.duration) || 0,
        durationLimitSeconds: seconds(raw.session.durationLimitSeconds),
      };
      // Which recording of one tab it is, for "This tab only".
      const tab = raw.session.tab;
      if (isObject(tab) && typeof tab.token === 'string') status.session.tab = { token: text(tab.token, '') };
    }
    return status;
  }

  // The stops besides the duration: {player: {on, seconds}, silence: {on,
  // seconds}}, the app's defaults for what is missing.
  function readStops(raw) {
    const stops = isObject(raw) ? raw : {};
    const one = (value, fallback) => {
      const v = isObject(value) ? value : {};
      return { on: v.on === true, seconds: finite(v.seconds) && v.seconds > 0 ? Math.round(v.seconds) : fallback };
    };
    return { player: one(stops.player, 30), silence: one(stops.silence, 60) };
  }

  // The popup's two switches of them, with their times in words.
  function stopChoices(status) {
    const stops = readStops(status && status.preferences ? status.preferences.stopWhen : null);
    return {
      player: { on: stops.player.on, label: fill(_('When the player stops or stays paused for {seconds} s'), { seconds: stops.player.seconds }) },
      silence: { on: stops.silence.on, label: fill(_('After {seconds} s of silence'), { seconds: stops.silence.seconds }) },
      disabled: !status,
    };
  }

  function readMeter(raw) {
    if (!isObject(raw)) return null;
    return {
      sessionId: text(raw.sessionId, null),
      state: typeof raw.state === 'string' && meter.STATE_LABELS[raw.state] ? raw.state : 'idle',
      ageMs: seconds(raw.ageMs) || 0,
      peakDb: finite(raw.peakDb) ? raw.peakDb : meter.FLOOR_DB,
      rmsDb: finite(raw.rmsDb) ? raw.rmsDb : meter.FLOOR_DB,
      bands: meter.normalizeBands(raw.bands),
      peakWarn: raw.peakWarn === true,
      sampleRate: seconds(raw.sampleRate) || 0,
    };
  }

  // One message of the relay: {kind: 'state', status}, {kind: 'meter',
  // meter}, {kind: 'relay', state, message}, or null.
  function readRelayMessage(raw) {
    if (!isObject(raw) || typeof raw.name !== 'string' || !isObject(raw.userInfo)) return null;
    const info = raw.userInfo;
    if (raw.name === 'state') {
      const status = readStatus(info.status);
      return status && { kind: 'state', status };
    }
    if (raw.name === 'meter') {
      const reading = readMeter(info.meter);
      return reading && { kind: 'meter', meter: reading };
    }
    if (raw.name === 'relay' && RELAY_STATES.includes(info.state)) {
      return { kind: 'relay', state: info.state, message: text(info.message, '') };
    }
    return null;
  }

  // The handler's reply to a command: {accepted, message}, or null.
  function readReply(raw) {
    if (!isObject(raw) || typeof raw.accepted !== 'boolean' || typeof raw.message !== 'string') return null;
    return { accepted: raw.accepted, message: raw.message.slice(0, MAX_TEXT) };
  }

  // Sends one native message to the command handler; its checked reply, or
  // why it did not get one, as a reply that was not accepted.
  async function sendCommand(ext, message) {
    try {
      return readReply(await ext.runtime.sendNativeMessage(COMMAND_HOST, message)) || { accepted: false, message: _(BAD_REPLY) };
    } catch (error) {
      const why = error && error.message;
      return Object.assign({ accepted: false, message: hostProblem(why) }, hostMissing(why) ? { missing: true } : {});
    }
  }

  // Whether a browser's error about a native host says it has no manifest
  // of it: Karvona is not set up for this browser.
  function hostMissing(message) {
    return typeof message === 'string' && /not found|no such native application/i.test(message);
  }

  // What a browser's error about a native host means to the user.
  function hostProblem(message) {
    const m = typeof message === 'string' ? message : '';
    if (hostMissing(m)) return fill(_('{problem}.'), { problem: _(NOT_SET_UP) });
    return m ? fill(_('Karvona could not be reached: {why}'), { why: m.slice(0, MAX_TEXT) }) : _('Karvona could not be reached.');
  }

  // Which browser the extension runs in, as far as the set-up hints care:
  // 'firefox', 'chromium', 'chrome' or 'other' (a browser made from
  // Chromium that reads its manifests from a folder of its own).
  // `firefox`: whether runtime.getBrowserInfo exists (Firefox alone has
  // it); `brands`: navigator.userAgentData's brand names.
  function browserKind(firefox, brands) {
    if (firefox) return 'firefox';
    const names = Array.isArray(brands) ? brands : [];
    if (names.includes('Google Chrome')) return 'chrome'; // not translated: a brand the browser reports
    if (names.some((name) => /Edge|Opera|Brave|Vivaldi|Yandex/.test(name))) return 'other';
    return 'chromium';
  }

  const BROWSER_NAMES = { firefox: 'Firefox', chromium: 'Chromium', chrome: 'Google Chrome' }; // not translated: names
  // TRANSLATORS: a list of browsers, "Firefox, Chromium and Google Chrome".
  const listed = (names) => (names.length > 1 ? fill(_('{some} and {last}'), { some: names.slice(0, -1).join(', '), last: names[names.length - 1] }) : names[0] || '');

  // How to set Karvona up for this browser, for the way it was installed
  // (`install`, written by the build or the install into install.js):
  // {kind: 'source', command} for a source build; {kind: 'package' |
  // 'install', prefix, browsers (the ones it set up), chrome (the folder
  // of Google Chrome's manifests to link, if it left them for that),
  // chromium (the folder of Chromium's manifests), manifests: false where
  // it wrote none} for an installed one.
  function setupHint(install, browser) {
    const i = isObject(install) ? install : {};
    if (i.kind !== 'package' && i.kind !== 'install') {
      const command = typeof i.command === 'string' && i.command ? i.command : 'scripts/setup.sh run'; // not translated: a command
      if (browser === 'other') {
        return fill(_('\u201C{command}\u201D sets up Firefox, Chromium and Google Chrome. For another browser, copy the files of {folder} into that browser\'s own NativeMessagingHosts folder, then reopen this popup.'),
          { command, folder: '~/.config/chromium/NativeMessagingHosts/' });
      }
      return fill(_('Run \u201C{command}\u201D once, then reopen this popup.'), { command });
    }
    const browsers = (Array.isArray(i.browsers) ? i.browsers : []).filter((b) => BROWSER_NAMES[b]);
    // TRANSLATORS: what the sentences below start with: "The Karvona package sets up Firefox."
    const what = i.kind === 'package' ? _('The Karvona package') : fill(_('Karvona in {folder}'), { folder: i.prefix || _('its folder') });
    const chromium = typeof i.chromium === 'string' ? i.chromium : '/etc/chromium/native-messaging-hosts';
    if (i.manifests === false) {
      return fill(_('{what} was installed without the browsers\' manifests. From its sources, run \u201C{command}\u201D once, then reopen this popup.'),
        { what, command: `scripts/native-messaging-hosts.sh ${i.prefix || ''}/lib/karvona/extension` }); // not translated: a command
    }
    if (!browsers.length) {
      return fill(_('{what} set up no browser. Copy the files of {folder} into your browser\'s NativeMessagingHosts folder, then reopen this popup.'), { what, folder: `${chromium}/` });
    }
    const sets = fill(_('{what} sets up {browsers}.'), { what, browsers: listed(browsers.map((b) => BROWSER_NAMES[b])) });
    if (browsers.includes(browser)) return [sets, _('Restart this browser; if it still finds nothing, install Karvona again.')].join(' ');
    if (browser === 'chrome' && typeof i.chrome === 'string' && i.chrome) {
      const commands = `sudo mkdir -p /etc/opt/chrome/native-messaging-hosts\nsudo ln -s ${i.chrome}/*.json /etc/opt/chrome/native-messaging-hosts/`; // not translated: commands
      return [sets, fill(_('For Google Chrome, link its files once:\n{commands}\nThen reopen this popup.'), { commands })].join(' ');
    }
    return [sets, fill(_('For another browser, copy the files of {folder} into that browser\'s own NativeMessagingHosts folder, then reopen this popup.'), { folder: `${chromium}/` })].join(' ');
  }

  // The one line that says how to keep the button in the toolbar, for a
  // browser where it is not there.
  function pinHint(browser) {
    return browser === 'firefox'
      ? _('Pin Karvona to the toolbar: in the Extensions menu (the puzzle piece), open Karvona\u2019s gear and choose Pin to Toolbar.')
      : _('Pin Karvona to the toolbar: open the Extensions menu (the puzzle piece) and click the pin beside Karvona.');
  }

  // The auto-stop times to offer: the app's, or the built-in ones until a
  // status has brought them.
  function autoStopChoices(status) {
    return state.choices(status && status.preferences).autoStop;
  }

  // The native message of a choice of the popup, or null for anything else;
  // `status` is the last one, whose offered times a duration must be among.
  function command(action, value, status) {
    if (action === 'start' || action === 'stop' || action === 'open' || action === 'status') return { command: action };
    if (action === 'stop-when') {
      const change = isObject(value) ? value : {};
      const message = { command: 'stop-when' };
      for (const kind of ['player', 'silence']) if (typeof change[kind] === 'boolean') message[kind] = change[kind];
      return Object.keys(message).length > 1 ? message : null;
    }
    if (action === 'duration') {
      const choice = autoStopChoices(status).find((c) => c.seconds === Number(value));
      return choice ? { command: 'duration', seconds: choice.seconds } : null;
    }
    return null;
  }

  // Whether a busy status has gone unanswered for too long; an idle one
  // stays true until the next change.
  function stale(status, receivedAt, now) {
    return Boolean(status) && status.state !== 'idle' && now - receivedAt > SILENCE_MS;
  }

  function elapsedMinutes(status) {
    return Math.floor((status.session ? status.session.duration : 0) / 60);
  }

  // The toolbar button: badge text and colour, and the tooltip in words.
  // `connection` is the relay's {state, message}.
  function badge(status, connection, receivedAt, now) {
    const problem = connection && (connection.state === 'failed' || connection.state === 'disconnected');
    if (!status || stale(status, receivedAt, now)) {
      if (status) return { text: '?', color: COLORS.problem, title: fill(_('Karvona: {text}'), { text: _(NOT_ANSWERING) }) };
      if (connection && connection.state === 'missing') return { text: '!', color: COLORS.problem, title: _(NOT_SET_UP) };
      if (problem) return { text: '!', color: COLORS.problem, title: fill(_('Karvona: {text}'), { text: connection.message || _('no live status.') }) };
      return { text: '', color: COLORS.busy, title: 'Karvona' }; // not translated: the name
    }
    const note = status.error ? ` \u2014 ${status.error}` : '';
    switch (status.state) {
      case 'recording': {
        const minutes = elapsedMinutes(status);
        const limit = status.session && status.session.durationLimitSeconds > 0 ? format.formatDuration(status.session.durationLimitSeconds) : '';
        const clock = state.sessionClock(status);
        return {
          // TRANSLATORS: the toolbar badge while recording: "REC", then the minutes ("12m").
          text: minutes < 1 ? _('REC') : fill(_('{minutes}m'), { minutes }),
          color: COLORS.recording,
          title: (limit ? fill(_('Karvona: recording, {clock} (stops at {limit})'), { clock, limit }) : fill(_('Karvona: recording, {clock}'), { clock })) + note,
        };
      }
      case 'starting':
        return { text: '\u2026', color: COLORS.busy, title: _('Karvona: starting to record\u2026') };
      case 'stopping':
        return { text: '\u2026', color: COLORS.busy, title: _('Karvona: saving the recording\u2026') };
      default:
        if (status.error) return { text: '!', color: COLORS.problem, title: fill(_('Karvona: {text}'), { text: status.error }) };
        return { text: '', color: COLORS.busy, title: status.exporting ? _('Karvona: exporting\u2026') : _('Karvona: ready to record') };
    }
  }

  // The automatic stop the popup shows as chosen: the stored preference, or
  // Off for a time it does not offer.
  function autoStopSeconds(status) {
    const choice = status ? autoStopChoices(status).find((c) => c.seconds === status.preferences.selectedSeconds) : null;
    return choice ? choice.seconds : 0;
  }

  // Everything the popup shows apart from the meter. `reply` is the handler's
  // reply to the popup's last command, or {accepted: false, message,
  // missing} for a command that did not reach it; `pending` a command not
  // yet answered; `hint` what to do where Karvona is not set up (setupHint).
  function popupView(status, connection, reply, pending, receivedAt, now, hint) {
    // No helper for this browser: one state, and what to do about it.
    if (!status && ((reply && reply.missing) || (connection && connection.state === 'missing'))) {
      return {
        label: _(NOT_SET_UP), setUp: false, clock: '', limit: '', recording: false,
        button: { label: _('Record'), action: null, disabled: true }, autoStop: { seconds: 0, disabled: true },
        message: hint || '', tone: 'problem',
      };
    }
    const silent = stale(status, receivedAt, now);
    const shown = silent ? null : status;
    const control = state.recordControl(shown, pending);
    let message = '';
    let tone = 'info';
    if (reply && !reply.accepted) {
      message = reply.message;
      tone = 'problem';
    } else if (silent) {
      message = _(NOT_ANSWERING);
      tone = 'problem';
    } else if (shown && shown.error) {
      message = shown.error;
      tone = 'problem';
    } else if (connection && connection.state !== 'listening' && connection.message) {
      message = connection.message;
      tone = connection.state === 'standby' ? 'info' : 'problem';
    } else if (shown && shown.state === 'idle' && shown.session && shown.session.state === 'saved') {
      const duration = format.formatDuration(shown.session.duration);
      message = shown.session.title ? fill(_('Saved \u201C{title}\u201D, {duration}, in your library.'), { title: shown.session.title, duration })
        : fill(_('Saved the recording, {duration}, in your library.'), { duration });
    }
    return {
      label: silent ? _('Not answering') : status ? state.stateLabel(status) : _('Connecting\u2026'),
      setUp: true,
      clock: state.sessionClock(shown),
      limit: state.limitText(shown),
      recording: Boolean(shown) && shown.state === 'recording',
      button: { label: control.label, action: control.action, disabled: control.disabled },
      autoStop: { seconds: autoStopSeconds(status), disabled: !status },
      message,
      tone,
    };
  }

  // The meter's bars in percent and its levels in words, from a frame of
  // the page's meter model.
  function meterView(frame) {
    const percent = (f) => Math.round(Math.max(0, Math.min(1, f)) * 1000) / 10;
    return {
      peak: percent(frame.peak),
      rms: percent(frame.rms),
      hold: percent(frame.hold),
      bands: frame.bands.map(percent),
      peakText: format.formatDb(frame.peakDb),
      rmsText: format.formatDb(frame.rmsDb),
      label: frame.label,
      clip: frame.clip,
    };
  }

  return {
    COMMAND_HOST, RELAY_HOST, SILENCE_MS, NOT_SET_UP, NOT_ANSWERING, AUTO_STOP: state.AUTO_STOP,
    readStatus, readStops, stopChoices, readMeter, readRelayMessage, readReply, sendCommand, hostMissing, hostProblem, browserKind, setupHint, pinHint, command, stale, badge, autoStopChoices, autoStopSeconds, popupView,
    meterView,
  };
}
