// The snapshot tab: saving the listed group's configuration, and importing a snapshot file,
// comparing it with the latest scan and applying it to its devices.
import { bridge, describe } from './bridge.js';
import { chooseFile } from './dialogs.js';
import { $ } from './dom.js';
import { endJob, finalState, startJob } from './jobs.js';
import { appendLog } from './log.js';
import { settingName } from './settings.js';
import { refreshSnapshotList, saveNaming } from './snapshotnames.js';
import { isOffline, page } from './state.js';
import { leadingIntOrNull, logValue } from './values.js';

// The members of a snapshot's device entry that a scan reports: what a save without devices
// records.
const CAPTURED = ['ip', 'row', 'col', 'blend_pct', 'gamma'];

export async function saveSnapshot() {
  const read = (id) => {
    const el = $(id);
    return leadingIntOrNull(el ? el.value : '');
  };
  // Without a scan there is nothing to take a snapshot of: the file would hold no device.
  if (!page.scanned) {
    appendLog('快照保存失败：尚未扫描设备，请先扫描', 'warning');
    return;
  }
  const group = read('group-id');
  const answering = page.deviceList.filter((dev) => !isOffline(dev.ip));
  const groups = [...new Set(answering.map((dev) => dev.group))];
  // A snapshot is one group's: with several groups listed, 组 ID says which, and only its
  // devices are saved (the others would be given this group's matrix).
  let members = answering;
  if (groups.length > 1) {
    if (!groups.includes(group)) {
      appendLog(
        '快照保存失败：列出的设备属于 ' + groups.length + ' 个组（' + groups.join('、') + '），组 ID ' +
          logValue(group) + ' 不是其中之一',
        'warning',
      );
      return;
    }
    members = answering.filter((dev) => dev.group === group);
  }
  const naming = await saveNaming();
  if (naming === null) return;
  // The device entries as the backend makes them from the scan, with what the wall record holds
  // as sent by this console where the scan reports nothing; a scan that found nobody has none.
  let taken = { devices: [], captured: CAPTURED };
  if (members.length > 0) {
    try {
      taken = await bridge.invoke('group_snapshot', { devices: members, group: members[0].group });
    } catch (err) {
      appendLog('快照保存失败：' + describe(err), 'error');
      return;
    }
  }
  try {
    const result = await bridge.invoke('save_snapshot', {
      groupId: group,
      matrixRows: read('total-rows'),
      matrixCols: read('total-cols'),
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
    '组 ' + record.group_id + ' · ' + record.matrix_rows + '×' + record.matrix_cols + ' · ' +
    deviceCount + ' 台设备 · ' + record.timestamp
  );
}

// The fields of a scan as the operator reads them.
const FIELD_TEXT = {
  group: ['组', String],
  row: ['行', String],
  col: ['列', String],
  isMaster: ['主控', (v) => (v === true ? '是' : '否')],
  blendPct: ['融合', (v) => v + '%'],
  gamma: ['Gamma', String],
};
const fieldChange = (field, before, after) => {
  const [name, text] = FIELD_TEXT[field] || [field, String];
  return name + ' ' + text(before[field]) + '→' + text(after[field]);
};

// The settings a snapshot's device entry sends, by member, with the control that shows each.
const SNAPSHOT_SETTINGS = {
  row: 'cfg-self-row',
  col: 'cfg-self-col',
  blend_pct: 'cfg-blend-pct',
  enable_feather: 'cfg-enable-feather',
  show_red_zone: 'cfg-show-red-zone',
  color_r: 'cfg-color-r',
  color_g: 'cfg-color-g',
  color_b: 'cfg-color-b',
  brightness: 'cfg-brightness',
  gamma: 'cfg-gamma',
};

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
    const master = new Map(answering.map((dev) => [dev.ip, dev.isMaster]));
    const after = entries.map((e) => ({
      ip: e.ip,
      group: record.group_id,
      row: e.row,
      col: e.col,
      isMaster: master.get(e.ip) === true,
      blendPct: e.blend_pct,
      gamma: e.gamma,
    }));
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
  if (Array.isArray(record.captured)) {
    const unread = Object.keys(SNAPSHOT_SETTINGS).filter((m) => !record.captured.includes(m));
    if (unread.length > 0) {
      lines.push('从未读取、将按快照发送：' + unread.map((m) => settingName(SNAPSHOT_SETTINGS[m])).join('、'));
    }
  } else {
    lines.push('此快照未记录哪些设置读自设备');
  }
  return lines;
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
  const job = startJob('apply', null);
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
    if (state === 'cancelled') end(state, text.startsWith('快照应用已取消') ? text : '快照应用已取消', 'warning');
    else end(state, text.startsWith('快照应用失败') ? text : '快照应用失败：' + text, 'error');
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
  end(all ? 'done' : 'failed', '快照应用完成：' + applied + '/' + results.length + ' 台设备', all ? 'success' : 'warning');
}
