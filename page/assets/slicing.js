// SPDX-License-Identifier: MIT
// The video tab: choosing the video and cutting it into tiles on this machine.
import { bridge, describe } from './bridge.js';
import { chooseFile } from './dialogs.js';
import { $, inputValue } from './dom.js';
import { STAGE_CANCELLED, STAGE_DONE } from './events.js';
import { endJob, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { page } from './state.js';
import { frameRateChoice, jobsChoice, numberOrNull, TILE_SIZES } from './values.js';
import { loadPreview } from './wall.js';

// Whether a slicing job of this page is running.
let slicing = false;

export async function selectVideo() {
  const path = await chooseFile(
    { name: 'Video Files', extensions: ['mp4', 'mov', 'avi', 'mkv'] },
    '选择视频失败：',
  );
  if (path === null) return;
  page.chosenVideo = path;
  page.preview = null;
  page.previewPath = null;
  const fileName = path.slice(path.lastIndexOf('/') + 1);
  $('slice-status').textContent = '已选择：' + fileName;
  appendLog('选择视频：' + path, 'success');
  loadPreview(path);
}

// The rate and the runs at once, only when the operator chose them: without them a cut is the
// plain one, one tile after another at 30 fps. `jobsKey` names the count for the command.
export function cutChoices(jobsKey) {
  const choices = {};
  const jobs = jobsChoice(inputValue('slice-jobs'));
  const frameRate = frameRateChoice(inputValue('slice-fps'));
  if (jobs !== null) choices[jobsKey] = jobs;
  if (frameRate !== null) choices.frameRate = frameRate;
  return choices;
}

// The slicing inputs as typed: the bridge, not the page, judges the numbers.
function sliceArguments(inputPath) {
  const [outWidth, outHeight] = TILE_SIZES[inputValue('slice-res')] || [null, null];
  return {
    inputPath,
    prefix: inputValue('slice-prefix').trim(),
    group: numberOrNull(inputValue('slice-group')),
    rows: numberOrNull(inputValue('slice-rows')),
    cols: numberOrNull(inputValue('slice-cols')),
    blendPct: numberOrNull(inputValue('slice-blend')),
    outWidth,
    outHeight,
    ...cutChoices('jobs'),
  };
}

export async function startSlice() {
  // One slicing job at a time from this page.
  if (slicing) return;
  if (page.chosenVideo === null) {
    appendLog('请先选择视频文件', 'warning');
    return;
  }
  const btn = $('btn-start-slice');
  slicing = true;
  if (btn) btn.disabled = true;
  const job = await startJob('slice-progress-bar');
  const where = { statusId: 'slice-status', barId: 'slice-progress-bar' };
  try {
    const files = await bridge.invoke('slice_video', { ...sliceArguments(page.chosenVideo), jobId: job.id });
    // The files first: the job's last line is its final state.
    files.forEach((file) => appendLog(String(file), 'info'));
    endJob(job, STAGE_DONE, { ...where, text: '切割完成：' + files.length + ' 个文件', level: 'success' });
  } catch (err) {
    const state = finalState(job, err);
    const text = state === STAGE_CANCELLED ? '切割已取消' : '切割失败：' + describe(err);
    endJob(job, state, { ...where, text, level: state === STAGE_CANCELLED ? 'warning' : 'error' });
  } finally {
    slicing = false;
    if (btn) btn.disabled = false;
  }
}
