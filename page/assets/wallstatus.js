// SPDX-License-Identifier: MIT
// The wall record on the wall map: each cell's status for the map's group as the backend judges
// it (wall_status, asked after every scan with that scan), the summary beside the group, and
// putting the wall back (restore_wall: a dry run first, whose messages the confirmation lists,
// then the real one as a job). Every text shown for a status is the backend's own.
import { bridge, describe } from './bridge.js';
import { $, inputValue } from './dom.js';
import { RESTORE_PROGRESS, STAGE_CANCELLED, STAGE_DONE } from './events.js';
import { endJob, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { page } from './state.js';
import { numberOrNull } from './values.js';

// The latest scan the page saw (null before the first), which every status is judged against,
// and the count of questions asked, so that only the latest answer is drawn.
let lastScan = null;
let statusAsks = 0;
// The answers asked of each scan, by group: a scan's status of a group is asked once, however
// often the group field moves (a failure too: the same scan would fail the same way); a new scan
// asks afresh.
const statusOfScan = new WeakMap();
// The text of a status that could not be had, shown beside the group instead of a summary.
let statusFailure = null;

const wallGroup = () => numberOrNull(inputValue('slice-group'));

// Asks the backend for the status of the map's group. With a scan, that scan is remembered and
// judged; without one the last scan is; with `{ fresh: true }` the backend scans itself (after
// a restore, when the last scan no longer tells what the devices have).
export async function refreshWallStatus(scan, { fresh = false } = {}) {
  if (Array.isArray(scan)) lastScan = scan;
  const group = wallGroup();
  const ask = ++statusAsks;
  if ((lastScan === null && !fresh) || group === null) {
    page.wallStatus = null;
    statusFailure = null;
    showWallStatus();
    return;
  }
  try {
    const status = await (fresh ? bridge.invoke('wall_status', { group }) : statusOf(lastScan, group));
    if (ask !== statusAsks) return;
    page.wallStatus = status;
    statusFailure = null;
  } catch (err) {
    if (ask !== statusAsks) return;
    page.wallStatus = null;
    statusFailure = describe(err);
  }
  showWallStatus();
}

function statusOf(devices, group) {
  if (!statusOfScan.has(devices)) statusOfScan.set(devices, new Map());
  const statuses = statusOfScan.get(devices);
  if (!statuses.has(group)) {
    statuses.set(group, bridge.invoke('wall_status', { group, devices }));
  }
  return statuses.get(group);
}

// The summary beside the group: "组 1 就绪" or "组 1：3 项问题", the problems as its tooltip.
function showSummary() {
  const summary = $('wall-summary');
  if (!summary) return;
  const status = page.wallStatus;
  summary.classList.remove('ready', 'not-ready', 'unavailable');
  if (status) {
    summary.textContent = status.summary;
    summary.classList.add(status.ready ? 'ready' : 'not-ready');
    summary.title = (status.problems || []).join('\n');
  } else if (statusFailure !== null) {
    summary.textContent = '无法读取墙面状态';
    summary.classList.add('unavailable');
    summary.title = statusFailure;
  } else {
    summary.textContent = '';
    summary.title = '';
  }
  summary.hidden = summary.textContent === '';
}

// The status of the cell at a place of the map's group, or null.
function statusCellAt(row, col) {
  const status = page.wallStatus;
  if (!status || status.group !== wallGroup() || !Array.isArray(status.cells)) return null;
  return status.cells.find((c) => String(c.row) === row && String(c.col) === col) || null;
}

// Marks one drawn cell of the map with its status: its weightiest issue (or "ready") as
// data-status, which gives it its colour, all of them in data-issues, and the backend's text.
export function decorateCell(cell) {
  cell.querySelectorAll('.wall-status').forEach((el) => el.remove());
  delete cell.dataset.status;
  delete cell.dataset.issues;
  const status = statusCellAt(cell.dataset.row, cell.dataset.col);
  if (!status) return;
  const issues = Array.isArray(status.issues) ? status.issues : [];
  cell.dataset.status = issues.length > 0 ? issues[0] : 'ready';
  cell.dataset.issues = issues.join(' ');
  const text = document.createElement('div');
  text.className = 'wall-status';
  text.textContent = status.text;
  text.title = status.text;
  cell.append(text);
}

function showWallStatus() {
  showSummary();
  document.querySelectorAll('#wall-map .wall-cell').forEach(decorateCell);
}

// ---------------------------------------------------------------- putting the wall back

const restoreOptions = () => ({
  adopt: $('restore-adopt')?.checked === true,
  content: $('restore-content')?.checked === true,
  cue: $('restore-cue')?.checked === true,
});

// What the confirmation lists: for each device the dry run would send to, its place and exactly
// the messages, uploads and cue it named.
function restoreLines(dry) {
  const lines = [];
  dry.devices.filter((device) => device.result === 'would_send').forEach((device) => {
    lines.push(device.ip + ' (' + device.row + ',' + device.col + ')' + (device.adopted ? ' · 接管此位置' : ''));
    (device.messages || []).forEach((message) => lines.push('  ' + JSON.stringify(message)));
    (device.uploads || []).forEach((upload) => lines.push('  上传 ' + upload.name + '（' + upload.bytes + ' 字节）'));
    if (device.cue !== null && device.cue !== undefined) {
      lines.push('  补发 ' + (typeof device.cue === 'string' ? device.cue : JSON.stringify(device.cue)));
    }
  });
  return lines;
}

let restoring = false;

export async function restoreWall() {
  if (restoring) return;
  const group = wallGroup();
  if (group === null) {
    appendLog('恢复墙面失败：组号无效', 'warning');
    return;
  }
  restoring = true;
  const button = $('btn-restore-wall');
  if (button) button.disabled = true;
  try {
    await planAndRestore(group);
  } finally {
    restoring = false;
    if (button) button.disabled = false;
  }
}

async function planAndRestore(group) {
  const options = restoreOptions();
  let dry;
  try {
    dry = await bridge.invoke('restore_wall', { group, dryRun: true, ...options });
  } catch (err) {
    appendLog('恢复墙面失败：' + describe(err), 'error');
    return;
  }
  const lines = restoreLines(dry);
  if (lines.length === 0) {
    appendLog('恢复墙面：' + dry.summary, 'info');
    return;
  }
  let accepted;
  try {
    accepted = await bridge.dialog.confirm(['恢复组 ' + group + ' 的墙面？', dry.summary, ...lines].join('\n'));
  } catch (err) {
    appendLog('恢复墙面失败：' + describe(err), 'error');
    return;
  }
  if (!accepted) {
    appendLog('已取消恢复墙面', 'info');
    return;
  }
  let job;
  try {
    job = await startJob(null);
  } catch (err) {
    appendLog('恢复墙面失败：' + describe(err), 'error');
    return;
  }
  const end = (state, text, level) => endJob(job, state, { statusId: 'restore-status', text, level });
  try {
    const done = await bridge.invoke('restore_wall', { group, dryRun: false, ...options, jobId: job.id });
    end(STAGE_DONE, '恢复墙面：' + done.summary, 'success');
  } catch (err) {
    const state = finalState(job, err);
    const cancelled = state === STAGE_CANCELLED;
    end(state, '恢复墙面' + (cancelled ? '已取消：' : '失败：') + describe(err), cancelled ? 'warning' : 'error');
  }
  // What the devices have now, not what the last scan saw before the restore.
  await refreshWallStatus(undefined, { fresh: true });
}

// A restore's progress: its message in the status line under the button.
export function onRestoreProgress(p) {
  const status = $('restore-status');
  if (status) status.textContent = p.message;
}

// What app.js wires for this panel: the progress events it shows and its controls. A job added
// to the wall's panel is one more entry here, not a change to the entry module.
export const progressHandlers = { [RESTORE_PROGRESS]: onRestoreProgress };
export const controls = [
  ['slice-group', 'input', () => refreshWallStatus()],
  ['btn-restore-wall', 'click', restoreWall],
];
