// SPDX-License-Identifier: MIT
// Distribution: the chosen video cut for the wall of `slice-group` and sent to its devices
// (distribute_video), each cell of the wall map showing its device's state until the job ends.
import { bridge, describe } from './bridge.js';
import { $, inputValue } from './dom.js';
import {
  STAGE_CANCELLED,
  STAGE_DONE,
  STAGE_FAILED,
  STAGE_LABELS,
  STAGE_NOT_SENT,
  STAGE_UPLOADING,
  STAGE_VERIFYING,
} from './events.js';
import { fieldLabel } from './fields.js';
import { refreshFilesOf } from './files.js';
import { endJob, eventsSettled, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { page } from './state.js';
import { cutChoices } from './slicing.js';
import { frameRateChoice, frameRateText, logValue, numberOrNull, TILE_SIZES } from './values.js';
import { CANCELLED_TEXT } from './vocabulary.js';
import { cellStatus, currentWall, renderWallMap, wallMembers } from './wall.js';

// The distribution under way (its job), and whether its confirmation is still open.
let distributionJob = null;
let confirmingDistribution = false;

export function onDistributeProgress(p) {
  if (distributionJob === null || p.jobId !== distributionJob.id || !('ip' in p)) return;
  showCellState(p.ip, p);
}

function showCellState(ip, state) {
  page.cellStates.set(ip, state);
  const cell = [...document.querySelectorAll('#wall-map .wall-cell')].find(
    (el) => el.dataset.ip === String(ip),
  );
  if (!cell) return;
  cell.querySelectorAll('.wall-stage, .wall-progress').forEach((el) => el.remove());
  cellStatus(cell, state);
}

// A cell's last real state once its job has ended: stored, failed, cancelled or never sent.
// The backend ends every tile in one of these; a cell whose last event has not come keeps
// the nearest of them.
export function finalCellState(st, jobState) {
  const cancelled = jobState === STAGE_CANCELLED;
  if ([STAGE_DONE, STAGE_FAILED, STAGE_CANCELLED, STAGE_NOT_SENT].includes(st.stage)) return st;
  if (st.stage === STAGE_UPLOADING || st.stage === STAGE_VERIFYING) {
    return { ...st, stage: cancelled ? STAGE_CANCELLED : STAGE_FAILED, message: cancelled ? CANCELLED_TEXT : '未完成' };
  }
  return { ...st, stage: STAGE_NOT_SENT, message: STAGE_LABELS[STAGE_NOT_SENT] };
}

// Ends the distribution once its events are all in: each planned cell shows its tile's final
// stage as the events tell it, where the answer names a tile stored (`stored`, by address)
// that stage is done, and none stays 等待 or 切割中. The file panel lists again, before the
// job's last line, when it shows a device that was sent a tile.
async function endDistribution(job, state, text, level, stored = new Set()) {
  await eventsSettled(job);
  const sent = new Set(stored);
  [...page.cellStates.entries()].forEach(([ip, st]) => {
    const final = finalCellState(stored.has(ip) ? { ...st, stage: STAGE_DONE, message: STAGE_LABELS[STAGE_DONE] } : st, state);
    if (final.stage !== STAGE_NOT_SENT) sent.add(ip);
    showCellState(ip, final);
  });
  await refreshFilesOf([...sent]);
  endJob(job, state, { statusId: 'slice-status', barId: 'slice-progress-bar', text, level });
}

// "2/4 台设备已存好分块", from the cells the job's events drew.
function storedText(stored, total) {
  return stored + '/' + total + ' 台设备已存好分块';
}

export async function distribute() {
  // One distribution at a time, counting the one whose confirmation is still open.
  if (distributionJob !== null || confirmingDistribution) return;
  if (page.chosenVideo === null) {
    appendLog('请先选择视频文件', 'warning');
    return;
  }
  confirmingDistribution = true;
  const { wall, refusal } = await currentWall();
  const members = wall ? wallMembers(wall) : [];
  if (members.length === 0) {
    confirmingDistribution = false;
    if (refusal !== null) appendLog('无法规划墙面：' + refusal, 'error');
    else appendLog('请先扫描设备', 'warning');
    return;
  }
  const [outWidth, outHeight] = TILE_SIZES[inputValue('slice-res')] || [null, null];
  const blendPct = numberOrNull(inputValue('slice-blend'));
  const shownBlendPct = blendPct ?? wall.blendPct;
  // What would stop the distribution, in the backend's words, before it starts: the wall as it
  // would be cut, with the width typed into the tab (which settles the devices' disagreement).
  let problems;
  try {
    const cut = blendPct === null ? wall : await bridge.invoke('wall_plan', { devices: page.deviceList, group: wall.group, blendPct });
    problems = cut.problems || [];
  } catch (err) {
    problems = [describe(err)];
  }
  const wallText =
    fieldLabel('group') + ' ' + wall.group + '：' + wall.rows + '×' + wall.cols + '，' + members.length + ' 台设备';
  const question =
    problems.length > 0
      ? wallText + '，' + problems.join('；') + '。仍要开始？'
      : wallText + '，每块 ' + outWidth + '×' + outHeight + '，' + fieldLabel('blendPct') + ' ' + logValue(shownBlendPct) + '%，帧率 ' +
        frameRateText(frameRateChoice(inputValue('slice-fps')), page.preview?.frameRate) + '。开始？';
  let accepted = false;
  try {
    accepted = await bridge.dialog.confirm(question);
  } catch (err) {
    appendLog('分发失败：' + describe(err), 'error');
  } finally {
    confirmingDistribution = false;
  }
  if (!accepted) return;

  const job = await startJob('slice-progress-bar');
  distributionJob = job;
  page.cellStates = new Map();
  setDistributing(true);
  renderWallMap();
  try {
    const results = await bridge.invoke('distribute_video', {
      jobId: job.id,
      inputPath: page.chosenVideo,
      group: wall.group,
      prefix: inputValue('slice-prefix').trim(),
      outWidth,
      outHeight,
      blendPct,
      ...cutChoices('cutJobs'),
    });
    const stored = results.filter((r) => r.result === 'ok');
    const all = stored.length === results.length;
    await endDistribution(
      job,
      all ? STAGE_DONE : STAGE_FAILED,
      '分发完成：' + storedText(stored.length, results.length),
      all ? 'success' : 'error',
      new Set(stored.map((r) => r.ip)),
    );
  } catch (err) {
    const state = finalState(job, err);
    if (state === STAGE_CANCELLED) {
      await eventsSettled(job);
      const stored = [...page.cellStates.values()].filter((st) => st.stage === STAGE_DONE).length;
      const text = '分发已取消' + (page.cellStates.size > 0 ? '：' + storedText(stored, page.cellStates.size) : '');
      await endDistribution(job, state, text, 'warning');
    } else {
      await endDistribution(job, state, '分发失败：' + describe(err), 'error');
    }
  } finally {
    distributionJob = null;
    setDistributing(false);
  }
}

function setDistributing(running) {
  const start = $('btn-distribute');
  const cancel = $('btn-cancel-distribute');
  if (start) start.disabled = running;
  if (cancel) cancel.disabled = !running;
}

export async function cancelDistribution() {
  if (distributionJob === null) return;
  const job = distributionJob;
  try {
    await bridge.invoke('cancel_job', { jobId: job.id });
    // A job that ended meanwhile has said its last line; nothing follows it.
    if (distributionJob === job) appendLog('正在取消分发', 'info');
  } catch (err) {
    if (distributionJob === job) appendLog('取消失败：' + describe(err), 'error');
  }
}
