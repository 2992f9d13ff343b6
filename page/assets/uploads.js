// SPDX-License-Identifier: MIT
// Uploads to devices, each a job of the backend's registry, shown one row per upload: the file,
// the device, a bar, the speed, the time left and 取消, which asks the registry to stop that job.
// The rows show what the jobs' events and answers say; the registry, not this module, knows which
// jobs run (the window asks it before it closes).
import { bridge, describe } from './bridge.js';
import { chooseFile } from './dialogs.js';
import { $ } from './dom.js';
import { STAGE_CANCELLED, STAGE_DONE, STAGE_LABELS } from './events.js';
import { refreshFilesOf } from './files.js';
import { endJob, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { page } from './state.js';

// Ended rows kept below the running ones, newest first, so the last outcomes stay in view.
const KEPT_ENDED_ROWS = 5;
// The speed is taken over the last few seconds of progress, so a stall shows soon.
const RATE_WINDOW_MS = 3000;
const MIN_RATE_SPAN_MS = 500;
const MIB = 1024 * 1024;

// The rows on screen by job id: {job, row, parts, samples: [{at, bytes}]}.
const uploads = new Map();

const fileName = (path) => String(path).split('/').pop() || String(path);
const what = (name, ip) => name + ' → ' + ip;

// Bytes per second over the samples of the last RATE_WINDOW_MS, or null while they span too
// little time to tell.
export function transferRate(samples) {
  if (samples.length < 2) return null;
  const last = samples[samples.length - 1];
  const first = samples.find((s) => last.at - s.at <= RATE_WINDOW_MS) || samples[0];
  const span = last.at - first.at;
  if (span < MIN_RATE_SPAN_MS) return null;
  return ((last.bytes - first.bytes) * 1000) / span;
}

export function rateText(bytesPerSecond) {
  if (bytesPerSecond === null) return '— MB/s';
  return (bytesPerSecond / MIB).toFixed(bytesPerSecond >= 10 * MIB ? 0 : 1) + ' MB/s';
}

export function timeLeftText(bytesLeft, bytesPerSecond) {
  if (bytesLeft <= 0) return '剩余 0 秒';
  if (bytesPerSecond === null || !(bytesPerSecond > 0)) return '剩余 —';
  const seconds = Math.ceil(bytesLeft / bytesPerSecond);
  if (seconds < 60) return '剩余 ' + seconds + ' 秒';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return '剩余 ' + minutes + ' 分 ' + String(seconds % 60).padStart(2, '0') + ' 秒';
  return '剩余 ' + Math.floor(minutes / 60) + ' 小时 ' + String(minutes % 60).padStart(2, '0') + ' 分';
}

function span(className, text = '') {
  const el = document.createElement('span');
  el.className = className;
  el.textContent = text;
  return el;
}

function uploadRow(job, name, ip) {
  const row = document.createElement('li');
  row.className = 'upload-row';
  row.dataset.jobId = job.id;
  row.dataset.ip = ip;
  const bar = document.createElement('progress');
  bar.className = 'upload-bar';
  bar.max = 100;
  bar.value = 0;
  const cancel = document.createElement('button');
  cancel.className = 'upload-cancel cancel-btn';
  cancel.textContent = '取消';
  const parts = {
    bar,
    cancel,
    pct: span('upload-pct', '0%'),
    speed: span('upload-speed', rateText(null)),
    left: span('upload-left', '剩余 —'),
    state: span('upload-state', '等待开始'),
  };
  const file = span('upload-file', name);
  file.title = name;
  row.append(file, span('upload-device', '→ ' + ip), bar, parts.pct, parts.speed, parts.left, parts.state, cancel);
  cancel.addEventListener('click', () => cancelUpload(job.id));
  return { row, parts };
}

// Ended rows beyond the kept few leave the list, oldest first.
function dropOldEndedRows() {
  const list = $('upload-list');
  if (!list) return;
  const ended = [...list.querySelectorAll('.upload-row.ended')];
  ended.slice(KEPT_ENDED_ROWS).forEach((row) => {
    uploads.delete(row.dataset.jobId);
    row.remove();
  });
}

function addRow(job, name, ip) {
  const entry = { job, samples: [], ...uploadRow(job, name, ip) };
  uploads.set(job.id, entry);
  const list = $('upload-list');
  // Running rows first, in the order they started; ended ones after them.
  const firstEnded = list.querySelector('.upload-row.ended');
  list.insertBefore(entry.row, firstEnded);
  return entry;
}

// A progress event of one of the rows' jobs (takesProgress has let it through).
export function onUploadProgress(p) {
  const entry = p.jobId === undefined ? null : uploads.get(p.jobId);
  if (!entry || entry.row.classList.contains('ended')) {
    // Progress of an upload this page did not name has no row: the status line shows it.
    if (p.jobId === undefined && $('upload-status')) $('upload-status').textContent = p.message;
    return;
  }
  const { parts, samples } = entry;
  parts.state.textContent = p.message;
  const pct = (p.current / p.total) * 100;
  // A total of 0 gives no usable percentage; the row keeps what it showed.
  if (!Number.isFinite(pct)) return;
  parts.bar.value = pct;
  parts.pct.textContent = Math.floor(pct) + '%';
  samples.push({ at: Date.now(), bytes: p.current });
  while (samples.length > 2 && samples[samples.length - 1].at - samples[1].at > RATE_WINDOW_MS) samples.shift();
  const rate = transferRate(samples);
  parts.speed.textContent = rateText(rate);
  parts.left.textContent = timeLeftText(p.total - p.current, rate);
}

function endRow(entry, state, detail) {
  const { row, parts } = entry;
  row.classList.add('ended', 'job-' + state);
  parts.cancel.remove();
  // What is left and how fast it goes mean nothing once it has ended.
  parts.left.textContent = '';
  if (state === STAGE_DONE) {
    parts.bar.value = 100;
    parts.pct.textContent = '100%';
  } else {
    parts.speed.textContent = '';
  }
  parts.state.textContent = STAGE_LABELS[state] + (detail ? '：' + detail : '');
  parts.state.title = parts.state.textContent;
  // The ended row goes below the running ones, first of the ended.
  const list = row.parentElement;
  if (list) {
    row.remove();
    list.insertBefore(row, list.querySelector('.upload-row.ended'));
  }
  dropOldEndedRows();
}

export async function cancelUpload(jobId) {
  const entry = uploads.get(jobId);
  if (!entry || entry.row.classList.contains('ended')) return;
  const { cancel } = entry.parts;
  cancel.disabled = true;
  cancel.textContent = '取消中…';
  try {
    await bridge.invoke('cancel_job', { jobId });
  } catch (err) {
    cancel.disabled = false;
    cancel.textContent = '取消';
    appendLog('取消上传失败：' + describe(err), 'error');
  }
}

export async function uploadFile() {
  if (page.selectedIp === null) {
    appendLog('请先选择目标设备', 'warning');
    return;
  }
  const ip = page.selectedIp;
  const path = await chooseFile({ name: 'All Files', extensions: ['*'] }, '文件上传失败：');
  if (path === null) return;
  const name = fileName(path);
  const job = await startJob(null);
  const entry = addRow(job, name, ip);
  const where = { statusId: 'upload-status' };
  try {
    const result = await bridge.invoke('send_file_to_device', { ip, filePath: path, jobId: job.id });
    endRow(entry, STAGE_DONE, '');
    endJob(job, STAGE_DONE, { ...where, text: '文件上传成功：' + what(name, ip) + '（' + result + '）', level: 'success' });
  } catch (err) {
    const state = finalState(job, err);
    const cancelled = state === STAGE_CANCELLED;
    endRow(entry, state, cancelled ? '' : describe(err));
    const text = cancelled ? '文件上传已取消：' + what(name, ip) : '文件上传失败：' + what(name, ip) + '：' + describe(err);
    endJob(job, state, { ...where, text, level: cancelled ? 'warning' : 'error' });
    return;
  }
  // The file panel shows the selected device: it is read again when that is where the file went.
  refreshFilesOf([ip]);
}
