// The live meter's model: keeps only the newest reading of the session being
// recorded and turns it into what one animation frame draws (bar lengths,
// peak hold, clip warning), so drawing never queues up behind the events.

import { _, N_ } from './i18n.js';

const FLOOR_DB = -80;
const BANDS = 16;
const HOLD_MS = 1000;
const FALL_DB_PER_S = 24;
const CLIP_HOLD_MS = 2000;

const STATE_LABELS = {
  idle: N_('Idle'),
  waiting: N_('Waiting for audio'),
  signal: N_('Signal'),
  silent: N_('Silent'),
  stale: N_('No recent audio'),
};

const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clampDb = (db) => Math.max(FLOOR_DB, Math.min(0, num(db, FLOOR_DB)));

function dbToFraction(db) {
  return (clampDb(db) - FLOOR_DB) / -FLOOR_DB;
}

function normalizeBands(bands) {
  const out = new Array(BANDS).fill(0);
  if (!Array.isArray(bands)) return out;
  for (let i = 0; i < BANDS; i++) out[i] = Math.max(0, Math.min(1, num(bands[i], 0)));
  return out;
}

function createMeter() {
  let sessionId = null;
  let latest = null;
  let hold = { db: FLOOR_DB, at: 0 };
  let clipAt = -Infinity;

  return {
    // The session whose readings count; null accepts any (before the
    // first status arrived) and clears the display.
    setSession(id) {
      if (id === sessionId) return;
      sessionId = id;
      latest = null;
      hold = { db: FLOOR_DB, at: 0 };
      clipAt = -Infinity;
    },
    // Returns whether the reading was taken.
    accept(detail, now) {
      if (!detail || typeof detail !== 'object') return false;
      if (sessionId && detail.sessionId !== sessionId) return false;
      latest = detail;
      const peak = clampDb(detail.peakDb);
      if (peak >= hold.db) hold = { db: peak, at: now };
      if (detail.peakWarn === true) clipAt = now;
      return true;
    },
    reset() {
      latest = null;
      hold = { db: FLOOR_DB, at: 0 };
      clipAt = -Infinity;
    },
    frame(now) {
      const d = latest || {};
      const state = typeof d.state === 'string' && STATE_LABELS[d.state] ? d.state : 'idle';
      let holdDb = hold.db;
      const sinceHold = now - hold.at;
      if (sinceHold > HOLD_MS) holdDb = Math.max(FLOOR_DB, hold.db - ((sinceHold - HOLD_MS) / 1000) * FALL_DB_PER_S);
      const peakDb = clampDb(d.peakDb);
      holdDb = Math.max(holdDb, peakDb);
      return {
        state,
        label: _(STATE_LABELS[state]),
        peakDb,
        rmsDb: clampDb(d.rmsDb),
        peak: dbToFraction(peakDb),
        rms: dbToFraction(d.rmsDb),
        hold: dbToFraction(holdDb),
        holdDb,
        bands: normalizeBands(d.bands),
        clip: now - clipAt < CLIP_HOLD_MS,
        sampleRate: num(d.sampleRate, 0),
      };
    },
  };
}

export {
  FLOOR_DB, BANDS, STATE_LABELS, dbToFraction, normalizeBands, createMeter,
};
