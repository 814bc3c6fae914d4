import test from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../resources/Flow/format.js';

test('durations are whole seconds, cut, with hours when needed', () => {
  const cases = [
    [0, '0:00'], [2.99, '0:02'], [17.9999999, '0:18'], [59.5, '0:59'], [60, '1:00'],
    [3599.9, '59:59'], [3600, '1:00:00'], [7322, '2:02:02'],
    [-1, '–'], [NaN, '–'], [Infinity, '–'], ['12', '–'], [null, '–'],
  ];
  for (const [input, expected] of cases) assert.equal(f.formatDuration(input), expected, String(input));
});

test('edge times keep tenths and carry into the next minute', () => {
  const cases = [[0, '0:00.0'], [1.25, '0:01.3'], [59.96, '1:00.0'], [65.34, '1:05.3'], [3723.5, '1:02:03.5'], [-0.1, '–']];
  for (const [input, expected] of cases) assert.equal(f.formatTime(input), expected, String(input));
});

test('typed times parse as seconds or minutes:seconds, and nothing else', () => {
  const cases = [
    ['75', 75], ['75.5', 75.5], ['1:15.5', 75.5], [' 1:02:03.5 ', 3723.5], ['0:07,25', 7.25], ['12.', 12],
    ['1:60', NaN], ['1:2:3:4', NaN], ['-3', NaN], ['', NaN], ['abc', NaN], ['1e3', NaN], [12, NaN],
  ];
  for (const [input, expected] of cases) {
    const got = f.parseTime(input);
    if (Number.isNaN(expected)) assert.ok(Number.isNaN(got), `${input} -> ${got}`);
    else assert.equal(got, expected, String(input));
  }
  assert.equal(f.parseTime(f.formatTime(3723.5)), 3723.5);
});

test('sizes use decimal units and never show 1000 of a unit', () => {
  const cases = [
    [0, '0 bytes'], [1, '1 byte'], [999, '999 bytes'], [1000, '1.0 kB'], [1500, '1.5 kB'], [9_950, '9.9 kB'],
    [9_960, '10 kB'], [999_400, '999 kB'], [999_600, '1.0 MB'], [12_345_678, '12 MB'], [3.2e12, '3.2 TB'],
    [-5, '–'], [undefined, '–'],
  ];
  for (const [input, expected] of cases) assert.equal(f.formatBytes(input), expected, String(input));
});

test('track keys are printf %.6f of the exact value, ties to even', () => {
  const cases = [
    [12.5, '12.500000'], [0, '0.000000'], [-0, '0.000000'], [10, '10.000000'], [0.1, '0.100000'],
    [0.0078125, '0.007812'], [0.0234375, '0.023438'], [5e-7, '0.000000'], [2.5e-6, '0.000003'],
    [1e21, '1000000000000000000000.000000'], [Number.MIN_VALUE, '0.000000'], [123.456789, '123.456789'],
    [-1, null], [NaN, null], [Infinity, null], ['1', null], [undefined, null],
  ];
  for (const [input, expected] of cases) assert.equal(f.trackKey(input), expected, String(input));
});

test('levels read in dB with a true minus sign, clamped to -80..0', () => {
  assert.equal(f.formatDb(-12.34), '\u221212.3 dB');
  assert.equal(f.formatDb(-0.01), '0.0 dB');
  assert.equal(f.formatDb(3), '0.0 dB');
  assert.equal(f.formatDb(-120), '\u221280.0 dB');
  assert.equal(f.formatDb(undefined), '\u221280 dB');
});

test('titles fall back when missing or blank', () => {
  assert.equal(f.recordingTitle({ title: '  Live set ' }), 'Live set');
  assert.equal(f.recordingTitle({ title: '   ' }), 'Untitled recording');
  assert.equal(f.recordingTitle({ title: 3 }), 'Untitled recording');
  assert.equal(f.recordingTitle(null), 'Untitled recording');
});
