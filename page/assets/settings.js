// SPDX-License-Identifier: MIT
// The settings panel: the selected device's values in its fields, and the apply buttons. Which
// command and member each input's button sends comes from the protocol's table of settings,
// written into settings-table.js at build time; each setting's label is index.html's own.
import { bridge, describe } from './bridge.js';
import { sendToSelected } from './controls.js';
import { $ } from './dom.js';
import { SCANNED_FIELDS } from './fields.js';
import { appendLog } from './log.js';
import { planOfGroup } from './plans.js';
import { SETTINGS } from './settings-table.js';
import { isOffline, page } from './state.js';
import { leadingIntOrNull, logValue, numberOrNull } from './values.js';

// What this console sent to each device since it started, by address and control id: the
// settings no scan reports show the last of these, never a default that would pass for the
// device's own value.
const sentSettings = new Map();

// The controls of other tabs that show a scanned setting too, by the setting's input id.
const ALSO_SHOWN_IN = {
  'cfg-group-id': ['group-id'],
  'cfg-self-row': ['matrix-row'],
  'cfg-self-col': ['matrix-col'],
};
// The fields a scan reports that are settings (the backend's table): control ids and the
// device's member.
const SCANNED_SETTINGS = SCANNED_FIELDS.filter((f) => f.input !== null).map((f) => [
  [f.input, ...(ALSO_SHOWN_IN[f.input] || [])],
  f.scan,
]);
// The matrix of the device's group, as its devices report it: control ids and wall_plan's member.
const GROUP_FIELDS = [
  [['cfg-matrix-rows', 'total-rows'], 'rows'],
  [['cfg-matrix-cols', 'total-cols'], 'cols'],
];
export const UNREAD = '未读取';

// Each setting's label by input id, as index.html gives it when the page starts: the log names a
// setting by it, and an item that no longer shows it is not the setting its input names.
const labels = new Map();

export function readSettingLabels() {
  Object.keys(SETTINGS).forEach((id) => {
    const label = document.querySelector('label[for="' + id + '"]');
    if (label) labels.set(id, label.textContent.trim());
  });
}

// A setting's label without its colon ("Gamma 曲线"), or its input id if the page has none.
export const settingName = (id) => (labels.get(id) ?? id).replace(/:$/, '');

// A value as a field shows it: a number with as many decimals as the field's own default has
// ("2.20", so a gamma of 2 reads "2.00" beside it), anything else as it is.
function fieldText(el, value) {
  if (value === null || value === undefined) return '';
  const decimals = (/\.(\d+)$/.exec(el.defaultValue || '') || [null, ''])[1].length;
  if (typeof value === 'number' && Number.isFinite(value) && decimals > 0) return value.toFixed(decimals);
  return String(value);
}

// Shows a value in a field, or leaves it empty with "未读取" when nothing is known.
function showValue(id, value) {
  const el = $(id);
  if (!el) return;
  const text = fieldText(el, value);
  if (el.tagName === 'SELECT') {
    if (!el.querySelector('option[value=""]')) {
      const unread = document.createElement('option');
      unread.value = '';
      unread.textContent = UNREAD;
      el.prepend(unread);
    }
    el.value = text;
    if (el.value !== text) el.value = '';
  } else {
    el.placeholder = UNREAD;
    el.value = text;
  }
}

// Fills the group's matrix fields from the backend's plan of the device's group, except a field
// that `keeps` says to leave as it is.
function showGroupOf(ip, dev, keeps) {
  planOfGroup(dev.group).then(
    (plan) => {
      // Another device may have been chosen meanwhile; its own answer fills the fields.
      if (page.selectedIp !== ip) return;
      GROUP_FIELDS.forEach(([ids, member]) =>
        ids.forEach((id) => {
          if (keeps(id)) return;
          showValue(id, plan[member] || null);
          // 整体排布 now shows what a scan read of this group's wall; a snapshot may take it.
          if (plan[member]) page.layoutOrigins.set(id, dev.group);
          else page.layoutOrigins.delete(id);
        }),
      );
    },
    (err) => appendLog('读取组 ' + dev.group + ' 的排布失败：' + describe(err), 'error'),
  );
}

// Beside a setting, the value the wall record holds and where it came from, in the record's own
// words ("20:01 由窗口发送" for a value this console only sent, "扫描读取 20:01" for one a scan
// reported); nothing when the record holds none.
function showOrigin(id, entry) {
  const item = $(id)?.closest('.setting-item');
  if (!item) return;
  let origin = item.querySelector('.setting-origin');
  if (!entry) {
    if (origin) origin.remove();
    return;
  }
  if (!origin) {
    origin = document.createElement('small');
    origin.className = 'setting-origin';
    item.append(origin);
  }
  origin.textContent = fieldText($(id), entry.value) + ' · ' + entry.origin;
  origin.title = origin.textContent;
}

// The wall record of the device: each setting's origin beside it, and for a setting no scan
// reports, the recorded value in its field (with that origin beside it) rather than a default.
// A device the record does not hold shows no origins; a record that cannot be read is told by the
// wall's summary.
function showRecordOf(ip, filled) {
  Object.keys(SETTINGS).forEach((id) => showOrigin(id, null));
  bridge.invoke('wall_record', { ip }).then(
    (record) => {
      if (page.selectedIp !== ip) return;
      const settings = (record && record.settings) || {};
      const editing = (id) => document.activeElement !== null && document.activeElement === $(id);
      Object.entries(SETTINGS).forEach(([id, row]) => {
        const entry = settings[row.field];
        if (!entry) return;
        showOrigin(id, entry);
        if (!filled.has(id) && !editing(id)) showValue(id, entry.value);
      });
    },
    () => {},
  );
}

// Every field of the device: what the last scan reports (unread for a device the list does not
// hold), its group's matrix, and for the rest what the wall record holds (or else what this
// console sent it since the page started).
export function showDeviceSettings(ip) {
  const dev = page.deviceList.find((d) => d.ip === ip);
  const sent = sentSettings.get(ip) || {};
  const filled = new Set();
  SCANNED_SETTINGS.forEach(([ids, member]) =>
    ids.forEach((id) => {
      showValue(id, dev ? dev[member] : null);
      filled.add(id);
    }),
  );
  GROUP_FIELDS.forEach(([ids]) =>
    ids.forEach((id) => {
      showValue(id, null);
      page.layoutOrigins.delete(id);
      filled.add(id);
    }),
  );
  Object.keys(SETTINGS).forEach((id) => {
    if (!filled.has(id)) showValue(id, sent[id]);
  });
  if (dev) showGroupOf(ip, dev, () => false);
  showRecordOf(ip, filled);
}

// The members of a scanned device that place it in its group's matrix.
const PLACING_MEMBERS = ['group', 'row', 'col'];

// The automatic refresh found new values for the selected device (`members`, DeviceInfo's member
// names; null for all of them): their fields show them, and the group's matrix is read again when
// the device moved. The field the operator is typing into keeps what is typed.
export function refillScannedFields(ip, members) {
  const dev = page.deviceList.find((d) => d.ip === ip);
  if (!dev || page.selectedIp !== ip) return;
  const takes = (member) => members === null || members.includes(member);
  const editing = (id) => document.activeElement !== null && document.activeElement === $(id);
  SCANNED_SETTINGS.filter(([, member]) => takes(member)).forEach(([ids, member]) =>
    ids.forEach((id) => {
      if (!editing(id)) showValue(id, dev[member]);
    }),
  );
  if (PLACING_MEMBERS.some(takes)) showGroupOf(ip, dev, editing);
}

// The value a control sends: a boolean is true exactly for "true"; a choice of codes (a select)
// gives its integer; a typed number is read as a decimal number, for integer settings too (the
// device, not the page, judges "1.5").
function convertSetting(kind, control) {
  const text = control.value;
  if (kind === 'boolean') return text === 'true';
  if (control.tagName === 'SELECT') return leadingIntOrNull(text);
  return numberOrNull(text);
}

// After a setting was sent, the record holds it: the origins are read again, the fields kept.
function showOriginsAfterSend(ip) {
  const all = new Set(Object.keys(SETTINGS));
  showRecordOf(ip, all);
}

// Whether a setting was sent (the record then holds it).
export async function applySetting(button) {
  if (page.selectedIp === null) {
    appendLog('请先选择设备', 'warning');
    return false;
  }
  const item = button.closest('.setting-item');
  if (!item) return false;
  const labelEl = item.querySelector('label');
  const control = item.querySelector('input, select');
  if (!labelEl || !control) return false;
  if (!Object.prototype.hasOwnProperty.call(SETTINGS, control.id)) return false;
  const { command: cmd, key, kind } = SETTINGS[control.id];
  const label = labels.get(control.id);
  // The log names the setting by its label; an item showing another label is not the setting
  // its input names.
  if (label === undefined || labelEl.textContent.trim() !== label) return false;
  // An empty field (nothing read from the device, nothing typed) would reach the device as null.
  if (control.value === '') {
    appendLog(label + ' ' + UNREAD + '：请先输入数值', 'warning');
    return false;
  }
  const ip = page.selectedIp;
  // A device that stopped answering would take nothing; the line names it.
  if (isOffline(ip)) {
    appendLog('设置失败：设备 ' + ip + ' 已离线，未发送 [' + label + ']', 'warning');
    return false;
  }
  const text = control.value;
  const value = convertSetting(kind, control);
  try {
    const result = await sendToSelected({ cmd, [key]: value });
    if (!sentSettings.has(ip)) sentSettings.set(ip, {});
    sentSettings.get(ip)[control.id] = text;
    appendLog('参数设置 [' + label + ']=' + logValue(value) + ': ' + result, 'success');
    if (page.selectedIp === ip) showOriginsAfterSend(ip);
    return true;
  } catch (err) {
    appendLog('设置失败：' + describe(err), 'error');
    return false;
  }
}
