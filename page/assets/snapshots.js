// SPDX-License-Identifier: MIT
// The snapshot tab: saving the listed group's configuration, and importing a snapshot file,
// comparing it with the latest scan and applying it to its devices.
import { bridge, describe, failureKind } from './bridge.js';
import { chooseFile } from './dialogs.js';
import { refreshUnconfirmed } from './devices.js';
import { $, inputValue } from './dom.js';
import { STAGE_CANCELLED, STAGE_DONE, STAGE_FAILED } from './events.js';
import { fieldLabel, SCANNED_FIELDS, scannedText } from './fields.js';
import { endJob, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { settingName } from './settings.js';
import { SETTINGS } from './settings-table.js';
import { refreshSnapshotList, saveNaming } from './snapshotnames.js';
import { isOffline, LAYOUT_TYPED, page } from './state.js';
import { leadingIntOrNull, logValue, timestampText } from './values.js';
import { KIND_NOT_FOUND } from './vocabulary.js';

// 整体排布's matrix, as the save may take it: each field's value when it shows one read from a
// scan of the group `group` or typed by the operator, else nothing (its initial default, or a
// value of another group's wall), and the backend takes the group's own wall's.
function layoutMatrix(group) {
  const matrix = {};
  [
    ['total-rows', 'matrixRows'],
    ['total-cols', 'matrixCols'],
  ].forEach(([id, member]) => {
    const origin = page.layoutOrigins.get(id);
    const value = leadingIntOrNull(inputValue(id));
    if (value !== null && (origin === LAYOUT_TYPED || (origin !== undefined && origin === group))) {
      matrix[member] = value;
    }
  });
  return matrix;
}

// The operator typed into a field of 整体排布: the save takes what is typed.
export function layoutTyped(ev) {
  if (ev && ev.target && ev.target.id) page.layoutOrigins.set(ev.target.id, LAYOUT_TYPED);
}

export async function saveSnapshot() {
  // Without a scan there is nothing to take a snapshot of: the file would hold no device.
  if (!page.scanned) {
    appendLog('快照保存失败：尚未扫描设备，请先扫描', 'warning');
    return;
  }
  const group = leadingIntOrNull(inputValue('group-id'));
  const answering = page.deviceList.filter((dev) => !isOffline(dev.ip));
  if (answering.length === 0) {
    appendLog('快照保存失败：没有设备应答扫描', 'warning');
    return;
  }
  const groups = [...new Set(answering.map((dev) => dev.group))];
  // A snapshot is one group's: 组 ID says which, and only its devices are saved (the others would
  // be given this group's matrix). A group none of the listed devices belongs to is refused by
  // the backend, which says so.
  if (groups.length > 1 && !groups.includes(group)) {
    appendLog(
      '快照保存失败：列出的设备属于 ' + groups.length + ' 个组（' + groups.join('、') + '），组 ID ' +
        logValue(group) + ' 不是其中之一',
      'warning',
    );
    return;
  }
  const naming = await saveNaming();
  if (naming === null) return;
  let taken;
  try {
    // The backend takes each entry as the console last knew its device (the scan, or what was
    // set since), says which members were read or sent, and gives the matrix when 整体排布 does
    // not show one.
    taken = await bridge.invoke('group_snapshot', { devices: answering, group, ...layoutMatrix(group) });
  } catch (err) {
    // A group none of the listed devices belongs to is refused, as the page's own checks are.
    appendLog('快照保存失败：' + describe(err), failureKind(err) === KIND_NOT_FOUND ? 'warning' : 'error');
    return;
  }
  try {
    const result = await bridge.invoke('save_snapshot', {
      groupId: group,
      matrixRows: taken.matrixRows,
      matrixCols: taken.matrixCols,
      devices: taken.devices,
      captured: taken.captured,
      ...naming,
    });
    appendLog('快照保存：' + result, 'success');
    refreshSnapshotList();
  } catch (err) {
    appendLog('快照保存失败：' + describe(err), 'error');
  }
}

// "组 1 · 1×2 · 2 台设备 · 2024-05-01T08:30:15+00:00"
function snapshotSummary(record, deviceCount) {
  return (
    fieldLabel('group') + ' ' + record.group_id + ' · ' + record.matrix_rows + '×' + record.matrix_cols + ' · ' +
    deviceCount + ' 台设备 · ' + timestampText(record.timestamp)
  );
}

// One scanned field's change as the operator reads it, field by field ("列 1→2").
const fieldChange = (field, before, after) =>
  fieldLabel(field) + ' ' + scannedText(field, before[field]) + '→' + scannedText(field, after[field]);

// A snapshot's entry as a scan would report its device: the group is the snapshot's, and what
// the entry does not keep (whether it is the master) is what the latest scan saw.
function asScanned(record, entry, seen) {
  const dev = { ip: entry.ip };
  SCANNED_FIELDS.forEach((f) => {
    if (f.snapshot !== null) dev[f.scan] = entry[f.snapshot];
    else if (f.scan === 'group') dev[f.scan] = record.group_id;
    else dev[f.scan] = seen ? seen[f.scan] : null;
  });
  return dev;
}

// What applying the record would change, device by device, against the latest scan (the
// backend compares), which of its devices did not answer that scan, and which settings it
// sends that were never read from a device.
async function snapshotDifferences(record) {
  const entries = Array.isArray(record.devices) ? record.devices : [];
  const lines = [];
  if (!page.scanned) {
    lines.push('尚未扫描设备：无法与设备现状比较');
  } else {
    const answering = page.deviceList.filter((dev) => !isOffline(dev.ip));
    const seen = new Map(answering.map((dev) => [dev.ip, dev]));
    const after = entries.map((e) => asScanned(record, e, seen.get(e.ip)));
    try {
      const diff = await bridge.invoke('compare_scans', { before: answering, after });
      diff.changed.forEach((ch) =>
        lines.push(ch.ip + '：' + ch.fields.map((f) => fieldChange(f, ch.before, ch.after)).join('，')),
      );
      diff.new.forEach((dev) => lines.push(dev.ip + '：未应答'));
    } catch (err) {
      lines.push('无法与最新扫描比较：' + describe(err));
    }
  }
  lines.push(...(await sentLines(record)));
  return lines;
}

// A command's setting by its label ("融合带羽化 (渐隐)"), from the settings table.
function commandName(command) {
  const id = Object.keys(SETTINGS).find((input) => SETTINGS[input].command === command);
  return id === undefined ? command : settingName(id);
}

// Exactly what the apply would send, device by device, as its dry run lists it, and under each
// device the settings it would send without their values ever having been read from a device.
async function sentLines(record) {
  let dry;
  try {
    // A job id of no job of this page's: the dry run's progress never reaches the status line.
    const jobId = await bridge.invoke('new_job_id', {});
    dry = await bridge.invoke('apply_snapshot', { snapshot: record, dryRun: true, jobId });
  } catch (err) {
    return ['无法预演快照应用：' + describe(err)];
  }
  const lines = [];
  dry.forEach((device) => {
    lines.push(device.ip + ' 将收到：' + device.commands.map(messageText).join(' '));
    const unread = Array.isArray(device.unread) ? device.unread : [];
    if (unread.length > 0) lines.push('  从未读取、将按快照发送：' + unread.map(commandName).join('、'));
  });
  return lines;
}

// One device command as a line of the confirmation reads it: SET_GAMMA=2.2.
function messageText(message) {
  try {
    const { cmd, ...values } = JSON.parse(message);
    return [cmd, ...Object.values(values).map((v) => JSON.stringify(v))].join('=');
  } catch (err) {
    return String(message);
  }
}

export async function loadSnapshot() {
  const path = await chooseFile({ name: 'Snapshot Files', extensions: ['json'] }, '快照加载失败：', {
    startIn: 'snapshots',
  });
  if (path === null) return;
  let record;
  try {
    record = await bridge.invoke('import_snapshot', { path });
  } catch (err) {
    appendLog('快照读取失败：' + describe(err), 'error');
    return;
  }
  await offerSnapshot(record);
}

// A snapshot of the list, by its stored name: read, compared and applied as an imported one.
export async function applyStoredSnapshot(filename) {
  let record;
  try {
    record = await bridge.invoke('load_snapshot', { filename });
  } catch (err) {
    appendLog('快照读取失败：' + describe(err), 'error');
    return;
  }
  await offerSnapshot(record);
}

async function offerSnapshot(record) {
  const count = Array.isArray(record.devices) ? record.devices.length : 0;
  const summary = snapshotSummary(record, count);
  $('snapshot-status').textContent = summary;
  const question = ['将快照应用到 ' + count + ' 台设备？', ...(await snapshotDifferences(record))];
  let accepted;
  try {
    accepted = await bridge.dialog.confirm(question.join('\n'));
  } catch (err) {
    appendLog('快照应用失败：' + describe(err), 'error');
    return;
  }
  if (!accepted) {
    appendLog('已取消快照应用', 'info');
    return;
  }
  await applySnapshot(record, summary);
}

async function applySnapshot(record, summary) {
  const job = await startJob(null);
  // The status box keeps naming the snapshot, followed by how its apply ended.
  const end = (state, text, level) =>
    endJob(job, state, { statusId: 'snapshot-status', text, level, statusText: summary + ' · ' + text });
  let results;
  try {
    results = await bridge.invoke('apply_snapshot', { snapshot: record, dryRun: false, jobId: job.id });
  } catch (err) {
    // The backend's text of a failed or stopped apply already says so and names each device.
    const state = finalState(job, err);
    const text = describe(err);
    if (state === STAGE_CANCELLED) end(state, text.startsWith('快照应用已取消') ? text : '快照应用已取消', 'warning');
    else end(state, text.startsWith('快照应用失败') ? text : '快照应用失败：' + text, 'error');
    // Some devices may have taken theirs.
    refreshUnconfirmed();
    return;
  }
  let applied = 0;
  results.forEach((entry) => {
    if (entry.result === 'ok') {
      applied += 1;
      appendLog('快照应用：' + entry.ip + ' 成功', 'success');
    } else {
      appendLog('快照应用失败：' + entry.ip + '：' + entry.result, 'error');
    }
  });
  const all = applied === results.length;
  end(all ? STAGE_DONE : STAGE_FAILED, '快照应用完成：' + applied + '/' + results.length + ' 台设备', all ? 'success' : 'warning');
  // What the apply set shows in the list as sent until a scan confirms it.
  refreshUnconfirmed();
}
