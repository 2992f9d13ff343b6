// SPDX-License-Identifier: MIT
// How the page reads what the operator typed. Pure functions.

// A number input read the way the device commands want it: the value or
// null when the input holds nothing readable.
export function numberOrNull(text) {
  const n = parseFloat(text);
  return Number.isNaN(n) ? null : n;
}

export function leadingIntOrNull(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

// A recorded time as the operator reads it: to the second, without the fraction a clock may
// carry ("2027-01-03T07:28:57.204561857+00:00" reads 2027-01-03T07:28:57+00:00).
export const timestampText = (text) => String(text).replace(/^(.*T\d{2}:\d{2}:\d{2})\.\d+/, '$1');

// Log lines show a missing number as NaN, the way the operators know it.
export const logValue = (v) => (v === null ? 'NaN' : String(v));

// The tiles' frame rate as `slice-fps` holds it: null leaves it to the command (30 fps for a
// cut, the source's own for a distribution), "source", or a number of frames per second.
export function frameRateChoice(value) {
  if (value === '') return null;
  return value === 'source' ? 'source' : Number(value);
}

// FFmpeg runs at once as `slice-jobs` holds it: null leaves it to the command, 0 is automatic.
export function jobsChoice(value) {
  return value === '' ? null : Number(value);
}

// The rate a distribution's confirmation names: the chosen one, or the source's when known.
export function frameRateText(choice, sourceRate) {
  if (choice !== null && choice !== 'source') return choice + ' fps';
  const [num, den] = String(sourceRate ?? '').split('/').map(Number);
  if (!(num > 0) || !((den ?? 1) > 0)) return '源视频帧率';
  const fps = Math.round((num / (den ?? 1)) * 100) / 100;
  return fps + ' fps（源视频）';
}

// Output size of every tile for each choice of `slice-res`.
export const TILE_SIZES = Object.freeze({
  1080: Object.freeze([1920, 1080]),
  2160: Object.freeze([3840, 2160]),
});
