// SPDX-License-Identifier: MIT
// The device list: the scan button, the list as drawn, and choosing the device to work with.
import { bridge, describe } from './bridge.js';
import { $, emptyItem } from './dom.js';
import { fieldLabel, POSITION_LABEL, positionText, scannedText } from './fields.js';
import { refreshFileList, showUploadTarget } from './files.js';
import { onSelectionChanged } from './keyboard.js';
import { appendLog } from './log.js';
import { showDeviceSettings, UNREAD } from './settings.js';
import { isOffline, page } from './state.js';
import { renderWallMap } from './wall.js';
import { refreshWallStatus } from './wallstatus.js';

function deviceItem(dev) {
  const li = document.createElement('li');
  li.className = 'device-item';
  if (dev.ip !== undefined && dev.ip !== null) li.dataset.ip = String(dev.ip);
  if (dev.ip === page.selectedIp && page.selectedIp !== null) li.classList.add('selected');
  const scanMark = page.marks.get(dev.ip);
  if (scanMark) li.classList.add('device-' + scanMark);
  if (scanMark === 'changed') li.title = page.changeTitles.get(dev.ip) || '';

  const addr = document.createElement('span');
  addr.className = 'device-ip';
  addr.textContent = (dev.isMaster === true ? '👑' : '') + dev.ip;
  const meta = document.createElement('small');
  meta.className = 'device-meta';
  // What this console set and no scan has confirmed yet reads as sent, in place of the scan's.
  const sent = page.unconfirmed.get(dev.ip) || {};
  const shown = (member) => (member in sent ? sent[member] : dev[member]);
  const mark = (...members) => (members.some((m) => m in sent) ? SENT_MARK : '');
  meta.textContent = [
    fieldLabel('group') + shown('group') + mark('group'),
    POSITION_LABEL + ' ' + positionText(shown('row'), shown('col')) + mark('row', 'col'),
    fieldLabel('blendPct') + scannedText('blendPct', shown('blendPct')) + mark('blendPct'),
  ].join(' | ');
  li.append(addr, meta);

  li.addEventListener('click', () => {
    const ip = li.dataset.ip;
    // A device that stopped answering cannot be worked with until it is back.
    if (ip && !isOffline(ip)) selectDevice(ip);
  });
  return li;
}

// How a value the console set but no scan has confirmed reads beside it.
const SENT_MARK = '（已发送）';

// Asks the wall record what this console set on the listed devices since a scan last saw them,
// and draws the list again with it. A list replaced meanwhile asks for itself.
export async function refreshUnconfirmed() {
  const list = page.deviceList;
  if (list.length === 0) return;
  let answered;
  try {
    answered = await bridge.invoke('unconfirmed_settings', { devices: list });
  } catch (err) {
    return;
  }
  if (page.deviceList !== list) return;
  page.unconfirmed = new Map(answered.filter((d) => Object.keys(d.sent).length > 0).map((d) => [d.ip, d.sent]));
  renderDeviceList();
}

// A scan by hand lists what answered: on a page that has listed devices before, those already
// listed keep their places and the new ones follow in reply order, as the automatic refresh
// does; the page's first scan lists in reply order.
function orderedLikeTheList(found) {
  if (!page.scanned) return found;
  const answered = new Map(found.map((d) => [d.ip, d]));
  const kept = page.deviceList.filter((d) => answered.has(d.ip)).map((d) => answered.get(d.ip));
  const listed = new Set(kept.map((d) => d.ip));
  return [...kept, ...found.filter((d) => !listed.has(d.ip))];
}

export function renderDeviceList() {
  const list = $('device-list');
  if (!list) return;
  list.replaceChildren();
  if (page.deviceList.length === 0) list.appendChild(emptyItem('未扫描到设备'));
  else page.deviceList.forEach((dev) => list.appendChild(deviceItem(dev)));
  renderWallMap();
}

export async function scan() {
  const btn = $('btn-scan');
  btn.disabled = true;
  btn.textContent = '📡 扫描中...';
  page.scanPending = true;
  try {
    const devices = await bridge.invoke('scan_devices', {});
    const before = page.deviceList;
    // A scan of one's own starts the comparison afresh.
    page.marks = new Map();
    page.changeTitles = new Map();
    page.deviceList = orderedLikeTheList(devices);
    page.scanned = true;
    renderDeviceList();
    refreshUnconfirmed();
    refreshWallStatus(devices);
    appendLog('扫描完成，发现 ' + devices.length + ' 台设备', 'success');
    showSelectedAfterScan(before);
  } catch (err) {
    appendLog('扫描失败：' + describe(err), 'error');
  } finally {
    page.scanPending = false;
    btn.disabled = false;
    btn.textContent = '📡 扫描设备';
  }
}

// After a scan by hand the selected device's fields show what this scan reports, never what an
// older one did: its new values if it answered, else empty and unread, which the log says once,
// by the scan that dropped it from the list.
function showSelectedAfterScan(before) {
  const ip = page.selectedIp;
  if (ip === null) return;
  showDeviceSettings(ip);
  const listed = (list) => list.some((d) => d.ip === ip);
  if (!listed(page.deviceList) && listed(before))
    appendLog('选中设备 ' + ip + ' 未响应本次扫描，其参数显示为' + UNREAD, 'warning');
}

function selectDevice(ip) {
  page.selectedIp = ip;
  onSelectionChanged(ip);
  renderDeviceList();
  showDeviceSettings(ip);
  appendLog('选中设备：' + ip, 'info');
  showUploadTarget();
  refreshFileList();
}
