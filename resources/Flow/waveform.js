// The waveform of a recording, drawn from its level envelope (one RMS level
// per 20 ms), with its tracks, the range being dragged and a time axis.

import * as tracks from './tracks.js';

const AXIS_HEIGHT = 22;
// Below this level a recording counts as quiet and is not scaled up, so
// silence stays flat instead of turning into magnified noise.
const QUIET_REFERENCE = 0.02;
const GAMMA = 0.7;

// An envelope level as a bar height 0..1 relative to the recording's
// loudest level; the gamma lifts quiet passages a little.
function levelHeight(level, reference) {
  if (typeof level !== 'number' || !(level > 0)) return 0;
  const ref = Math.max(typeof reference === 'number' && reference > 0 ? reference : 1, QUIET_REFERENCE);
  return Math.min(1, Math.pow(level / ref, GAMMA));
}

// One height per pixel column: the loudest envelope entry that falls in
// the column, so short sounds are not averaged away. The envelope is an
// array or a typed array of levels.
function columns(envelope, count) {
  const out = new Float32Array(Math.max(0, Math.floor(count)));
  const listLike = Array.isArray(envelope) || ArrayBuffer.isView(envelope);
  if (!listLike || !envelope.length || !out.length) return out;
  let reference = 0;
  for (const v of envelope) if (typeof v === 'number' && v > reference) reference = v;
  const per = envelope.length / out.length;
  for (let c = 0; c < out.length; c++) {
    const from = Math.floor(c * per);
    const to = Math.max(from + 1, Math.floor((c + 1) * per));
    let best = 0;
    for (let i = from; i < to && i < envelope.length; i++) {
      const h = levelHeight(envelope[i], reference);
      if (h > best) best = h;
    }
    out[c] = best;
  }
  return out;
}

// Draws on a canvas already sized for the device pixel ratio; `view`
// holds duration, envelope, tracks, selectedIndex, draft (range being
// made), cursor, playhead and the theme colours.
function draw(ctx, width, height, view) {
  const c = view.colors;
  const waveHeight = height - AXIS_HEIGHT;
  const mid = waveHeight / 2;
  const duration = view.duration > 0 ? view.duration : 0;
  const x = (t) => (duration ? (t / duration) * width : 0);

  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = c.background;
  ctx.fillRect(0, 0, width, waveHeight);

  view.tracks.forEach((track, i) => {
    const x0 = x(track.start), x1 = x(track.end);
    ctx.fillStyle = i === view.selectedIndex ? c.trackSelected : c.track;
    ctx.fillRect(x0, 0, Math.max(1, x1 - x0), waveHeight);
  });
  if (view.draft) {
    ctx.fillStyle = c.draft;
    ctx.fillRect(x(view.draft.start), 0, Math.max(1, x(view.draft.end) - x(view.draft.start)), waveHeight);
  }

  const heights = view.columns;
  ctx.fillStyle = c.wave;
  for (let i = 0; i < heights.length; i++) {
    const h = Math.max(0.5, heights[i] * (mid - 4));
    ctx.fillRect(i, mid - h, 1, h * 2);
  }
  ctx.fillStyle = c.centre;
  ctx.fillRect(0, Math.round(mid), width, 1);

  ctx.font = `12px ${c.font}`;
  ctx.textBaseline = 'top';
  view.tracks.forEach((track, i) => {
    const x0 = x(track.start), x1 = x(track.end);
    ctx.fillStyle = i === view.selectedIndex ? c.edgeSelected : c.edge;
    ctx.fillRect(Math.round(x0) - 1, 0, 2, waveHeight);
    ctx.fillRect(Math.round(x1) - 1, 0, 2, waveHeight);
    ctx.fillRect(Math.round(x0) - 1, 0, 6, 6);
    ctx.fillRect(Math.round(x1) - 5, waveHeight - 6, 6, 6);
    const label = track.name;
    if (x1 - x0 > 24) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0 + 4, 2, x1 - x0 - 8, 18);
      ctx.clip();
      ctx.fillStyle = c.label;
      ctx.fillText(label, x0 + 8, 5);
      ctx.restore();
    }
  });

  if (typeof view.cursor === 'number' && view.focused) {
    ctx.fillStyle = c.cursor;
    ctx.fillRect(Math.round(x(view.cursor)), 0, 1, waveHeight);
  }
  if (typeof view.playhead === 'number') {
    ctx.fillStyle = c.playhead;
    ctx.fillRect(Math.round(x(view.playhead)) - 1, 0, 2, waveHeight);
  }

  ctx.fillStyle = c.axisLine;
  ctx.fillRect(0, waveHeight, width, 1);
  ctx.fillStyle = c.axisText;
  ctx.textBaseline = 'top';
  for (const tick of tracks.ticks(duration, width, 70)) {
    ctx.fillRect(Math.round(tick.x), waveHeight, 1, 5);
    const w = ctx.measureText(tick.label).width;
    const tx = Math.min(Math.max(0, tick.x - w / 2), width - w);
    ctx.fillText(tick.label, tx, waveHeight + 7);
  }
}

export {
  AXIS_HEIGHT, QUIET_REFERENCE, levelHeight, columns, draw,
};
