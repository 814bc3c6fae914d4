// Formatting of times, dates, sizes, levels and track keys for the workspace.

import { _, decimalMark, format, formatNumber, locale, ngettext } from './i18n.js';

const MINUS = '\u2212';
const pad2 = (n) => String(n).padStart(2, '0');
const isTime = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

// Whole seconds, cut rather than rounded so that a running clock never
// shows a second that has not passed yet.
function formatDuration(seconds) {
  if (!isTime(seconds)) return '–';
  const whole = Math.floor(seconds + 1e-6);
  const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, s = whole % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

// Tenths of a second, for range edges: "1:05.3", "1:02:03.5".
function formatTime(seconds) {
  if (!isTime(seconds)) return '–';
  const tenths = Math.round(seconds * 10);
  const whole = Math.floor(tenths / 10), frac = tenths % 10;
  const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, s = whole % 60;
  const tail = `${pad2(s)}${decimalMark()}${frac}`;
  return h > 0 ? `${h}:${pad2(m)}:${tail}` : `${m}:${tail}`;
}

// Accepts "75", "75.5", "1:15.5" and "1:02:03.5"; anything else is NaN.
function parseTime(text) {
  if (typeof text !== 'string') return NaN;
  const trimmed = text.trim();
  if (!/^\d+(?::\d{1,2}){0,2}(?:[.,]\d*)?$/.test(trimmed)) return NaN;
  const parts = trimmed.replace(',', '.').split(':');
  let total = 0;
  for (let i = 0; i < parts.length; i++) {
    const value = Number(parts[i]);
    if (i > 0 && value >= 60) return NaN;
    total = total * 60 + value;
  }
  return total;
}

// Axis labels: no tenths unless the step needs them.
function formatTick(seconds, step) {
  if (step < 1) return formatTime(seconds);
  return formatDuration(Math.round(seconds));
}

function formatDate(ms, dateLocale = locale()) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '–';
  return new Date(ms).toLocaleString(dateLocale, { dateStyle: 'medium', timeStyle: 'short' });
}

// Decimal units, as file managers on this desktop show them.
function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '–';
  if (bytes < 1000) {
    const whole = Math.round(bytes);
    return format(ngettext('{count} byte', '{count} bytes', whole), { count: formatNumber(whole) });
  }
  const units = ['kB', 'MB', 'GB', 'TB', 'PB'];
  let value = bytes / 1000, unit = 0;
  for (;;) {
    // Decide the digits after rounding: 9.96 is "10", not "10.0".
    const digits = Number(value.toFixed(1)) < 10 ? 1 : 0;
    const rounded = Number(value.toFixed(digits));
    if (rounded < 1000 || unit === units.length - 1) {
      const digitsShown = formatNumber(rounded, { minimumFractionDigits: digits, maximumFractionDigits: digits });
      // TRANSLATORS: a size, "1.5 MB"; the unit is kB, MB, GB, TB or PB.
      return format(_('{number} {unit}'), { number: digitsShown, unit: units[unit] });
    }
    value /= 1000;
    unit++;
  }
}

function formatDb(db) {
  if (typeof db !== 'number' || !Number.isFinite(db)) return `${MINUS}80 dB`;
  const clamped = Math.max(-80, Math.min(0, db));
  const tenths = Math.round(Math.abs(clamped) * 10);
  const text = formatNumber(tenths / 10, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return clamped < 0 && tenths !== 0 ? `${MINUS}${text} dB` : `${text} dB`;
}

// The key under which the native side files a track's tags: the anchor as
// printf "%.6f" writes it, which rounds the exact binary value half to even
// (toFixed rounds ties up and differs, e.g. for 0.0078125).
function trackKey(anchor) {
  if (typeof anchor !== 'number' || !Number.isFinite(anchor) || anchor < 0) return null;
  if (anchor === 0) return '0.000000';
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, anchor);
  const hi = view.getUint32(0), lo = view.getUint32(4);
  const exponentBits = (hi >>> 20) & 0x7ff;
  let mantissa = (BigInt(hi & 0xfffff) << 32n) | BigInt(lo);
  let exponent;
  if (exponentBits === 0) {
    exponent = -1074;
  } else {
    mantissa |= 1n << 52n;
    exponent = exponentBits - 1075;
  }
  let numerator = mantissa * 1000000n, denominator = 1n;
  if (exponent >= 0) numerator <<= BigInt(exponent);
  else denominator <<= BigInt(-exponent);
  let quotient = numerator / denominator;
  const twice = (numerator % denominator) * 2n;
  if (twice > denominator || (twice === denominator && (quotient & 1n) === 1n)) quotient += 1n;
  const digits = quotient.toString().padStart(7, '0');
  return `${digits.slice(0, -6)}.${digits.slice(-6)}`;
}

function recordingTitle(doc) {
  const title = doc && typeof doc.title === 'string' ? doc.title.trim() : '';
  return title || _('Untitled recording');
}

// A document's note as the user reads it: the plain one is stored in
// English, as a mark; the others in the language they were written in.
function recordingNote(doc) {
  const note = doc && typeof doc.note === 'string' ? doc.note : '';
  return note === 'Saved' ? _('Saved') : note;
}

export {
  formatDuration, formatTime, parseTime, formatTick, formatDate, formatBytes, formatDb, trackKey,
  recordingTitle, recordingNote,
};
