import test from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../resources/Flow/meter.js';

const reading = (over) => Object.assign({
  sessionId: 'S1', state: 'signal', ageMs: 20, peakDb: -6, rmsDb: -18, bands: new Array(16).fill(0.5), peakWarn: false, sampleRate: 48000,
}, over);

test('only readings of the session being recorded are drawn', () => {
  const meter = m.createMeter();
  assert.equal(meter.accept(reading({ sessionId: 'OLD' }), 0), true); // no session known yet
  meter.setSession('S1');
  assert.equal(meter.frame(0).state, 'idle');
  assert.equal(meter.accept(reading({ sessionId: 'OLD', peakDb: 0 }), 10), false);
  assert.equal(meter.accept(reading(), 20), true);
  const frame = meter.frame(20);
  assert.equal(frame.label, 'Signal');
  assert.equal(frame.peak, (80 - 6) / 80);
  assert.equal(frame.rms, (80 - 18) / 80);
  assert.equal(meter.accept(null, 30), false);
});

test('the newest reading wins however many arrive between two frames', () => {
  const meter = m.createMeter();
  meter.setSession('S1');
  for (let i = 0; i < 50; i++) meter.accept(reading({ rmsDb: -80 + i }), i);
  assert.equal(meter.frame(50).rmsDb, -31);
});

test('the peak hold stays for a second, then falls', () => {
  const meter = m.createMeter();
  meter.setSession('S1');
  meter.accept(reading({ peakDb: -3 }), 0);
  meter.accept(reading({ peakDb: -40 }), 100);
  assert.equal(meter.frame(900).holdDb, -3);
  assert.equal(meter.frame(1500).holdDb, -3 - 0.5 * 24);
  assert.equal(meter.frame(60000).holdDb, -40); // never below the current peak
});

test('a clip warning stays visible for two seconds', () => {
  const meter = m.createMeter();
  meter.setSession('S1');
  meter.accept(reading({ peakWarn: true, peakDb: 0 }), 1000);
  meter.accept(reading(), 1100);
  assert.equal(meter.frame(2900).clip, true);
  assert.equal(meter.frame(3001).clip, false);
  meter.setSession('S2');
  meter.accept(reading({ sessionId: 'S2' }), 3002);
  assert.equal(meter.frame(3003).clip, false);
});

test('odd readings are drawn as silence, never as garbage', () => {
  const meter = m.createMeter();
  meter.accept({ state: 'bogus', peakDb: 'loud', rmsDb: 12, bands: [2, -1, NaN, 0.25], peakWarn: 'yes' }, 0);
  const frame = meter.frame(0);
  assert.equal(frame.state, 'idle');
  assert.equal(frame.peak, 0);
  assert.equal(frame.rms, 1);
  assert.equal(frame.clip, false);
  assert.deepEqual(frame.bands, [1, 0, 0, 0.25, ...new Array(12).fill(0)]);
  for (const state of ['waiting', 'signal', 'silent', 'stale', 'idle']) assert.ok(m.STATE_LABELS[state]);
});
