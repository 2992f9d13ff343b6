// SPDX-License-Identifier: MIT
// Background jobs this page starts (slicing, distribution, upload, snapshot apply): their progress
// and their end. Every job ends in exactly one final state, shown once in its status line, its
// bar, the wall's cells and one last log line. The backend announces the end with a final event
// on the job's progress event ({jobId, stage, message}, no "ip"); the command's answer carries
// the details. Whichever comes first, nothing of the job is shown after its end.
import { bridge, failureKind } from './bridge.js';
import { $ } from './dom.js';
import { FINAL_STAGES, STAGE_CANCELLED, STAGE_DONE, STAGE_FAILED } from './events.js';
import { appendLog } from './log.js';
import { KIND_CANCELLED } from './vocabulary.js';

// The bar's mark of each final state: job-done, job-failed, job-cancelled.
const FINAL_MARKS = FINAL_STAGES.map((stage) => 'job-' + stage);

// The running jobs by id, with the final stage their final event announced (null until then).
const runningJobs = new Map();

const STATUS_OF_BAR = {
  'slice-progress-bar': 'slice-status',
};

export function showProgress(barId, current, total, message) {
  const status = $(STATUS_OF_BAR[barId]);
  if (status) status.textContent = message;
  const pct = (current / total) * 100;
  // A total of 0 gives no usable percentage; the bar keeps what it showed.
  if (!Number.isFinite(pct)) return;
  const bar = $(barId);
  if (!bar) return;
  bar.value = pct;
  bar.hidden = false;
}

// A job is named before it starts, by the backend's job registry, so that its id is the one every
// face lists and cancels.
export async function startJob(barId) {
  const job = { id: await bridge.invoke('new_job_id', {}), finalStage: null, announced: null, announce: null };
  job.announced = new Promise((resolve) => {
    job.announce = resolve;
  });
  runningJobs.set(job.id, job);
  const bar = barId ? $(barId) : null;
  if (bar) {
    bar.classList.remove(...FINAL_MARKS);
    bar.value = 0;
  }
  return job;
}

const isFinalEvent = (p) => !('ip' in p) && FINAL_STAGES.includes(p.stage);

// Whether a progress event is to be shown. An event without a job id belongs to no job of
// this page's; one of a job of ours is shown until the job's end is known, and the final
// event itself only records how the job ended.
export function takesProgress(p) {
  if (!p || typeof p !== 'object') return false;
  if (p.jobId === undefined || p.jobId === null) return true;
  const job = runningJobs.get(p.jobId);
  if (!job || job.finalStage !== null) return false;
  if (isFinalEvent(p)) {
    job.finalStage = p.stage;
    job.announce();
    return false;
  }
  return true;
}

// How long a job's answer waits for its final event before the job ends without it.
const FINAL_EVENT_WAIT_MS = 2000;

// Resolves once the job's final event has come: its events are then all in. The window gives an
// answer only behind the events queued before it, so this is at once there; another bridge (a
// test's, a future one) may not, and one that names no final event lets it resolve after a while.
export function eventsSettled(job) {
  return Promise.race([job.announced, new Promise((resolve) => setTimeout(resolve, FINAL_EVENT_WAIT_MS))]);
}

// How a job ended: its final event says so; else the answer's kind.
export function finalState(job, err) {
  if (err === undefined) return STAGE_DONE;
  if (job.finalStage === STAGE_CANCELLED || job.finalStage === STAGE_FAILED) return job.finalStage;
  if (failureKind(err) === KIND_CANCELLED) return STAGE_CANCELLED;
  return STAGE_FAILED;
}

// Ends a job: the status line and the log say `text`, the bar shows the final state.
export function endJob(job, state, { statusId, barId, text, level, statusText = text }) {
  runningJobs.delete(job.id);
  const status = statusId ? $(statusId) : null;
  if (status) status.textContent = statusText;
  const bar = barId ? $(barId) : null;
  if (bar) {
    bar.classList.remove(...FINAL_MARKS);
    bar.classList.add('job-' + state);
    if (state === STAGE_DONE) bar.value = 100;
    bar.hidden = false;
  }
  appendLog(text, level);
}
