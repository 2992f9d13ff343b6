// SPDX-License-Identifier: MIT
// The automatic refresh: a scan every five seconds while the switch is on, recorded by the
// backend (watch_scan) in the roster of the devices on screen, and the changes marked and logged.
// Whether a silent device is offline yet is the backend's to say; the wall map's status is asked
// again with each scan.
import { bridge, describe } from './bridge.js';
import { refreshUnconfirmed, renderDeviceList } from './devices.js';
import { changeTexts } from './fields.js';
import { appendLog } from './log.js';
import { refillScannedFields } from './settings.js';
import { page } from './state.js';
import { refreshWallStatus } from './wallstatus.js';

const AUTO_SCAN_PERIOD_MS = 5000;

// The refresh's timer (null while it is off), and whether its last scan failed.
let autoScanTimer = null;
let autoScanFailing = false;
// The roster watch_scan last answered, handed back with the next scan, and the device list it was
// drawn into: a list the refresh did not draw (a scan by hand) starts a roster of its own.
let roster = null;
let rosterList = null;

// The devices that answered, recorded by the backend in the roster of those on screen. Every
// device keeps its place in the list, so that a click during a show lands on the device it aims
// at: a known one takes its new values, a silent one stays (marked offline once the backend says
// so, until the operator scans by hand), and a new one is added at the end.
async function mergeAutoScan(found) {
  const base = page.deviceList;
  let watched;
  try {
    const kept = base === rosterList ? roster : (await bridge.invoke('watch_scan', { devices: base })).roster;
    watched = await bridge.invoke('watch_scan', { roster: kept, devices: found });
  } catch (err) {
    appendLog('比较扫描结果失败：' + describe(err), 'error');
    return;
  }
  // A scan by hand replaced the list meanwhile: it is the newer picture.
  if (page.deviceList !== base) return;
  const appeared = new Set(watched.new.map((d) => d.ip));
  const changed = new Map(watched.changed.map((ch) => [ch.ip, ch]));
  const offline = new Set(watched.roster.filter((d) => !d.online).map((d) => d.ip));
  const nextMarks = new Map();
  const nextTitles = new Map();
  found.forEach((dev) => {
    if (appeared.has(dev.ip)) {
      nextMarks.set(dev.ip, 'new');
      appendLog('设备上线：' + dev.ip, 'success');
      return;
    }
    const change = changed.get(dev.ip);
    if (!change) return;
    const texts = changeTexts(change.fields, change.before, change.after);
    texts.forEach((text) => appendLog('设备变化：' + dev.ip + ' ' + text, 'info'));
    nextMarks.set(dev.ip, 'changed');
    nextTitles.set(dev.ip, texts.join('；'));
  });
  watched.offline.forEach((dev) => appendLog('设备离线：' + dev.ip, 'warning'));

  const answered = new Map(found.map((d) => [d.ip, d]));
  const listed = new Set(base.map((d) => d.ip));
  const list = base.map((dev) => answered.get(dev.ip) || dev);
  list.forEach((dev) => {
    if (offline.has(dev.ip)) nextMarks.set(dev.ip, 'gone');
  });
  found.forEach((dev) => {
    if (!listed.has(dev.ip)) list.push(dev);
  });
  roster = watched.roster;
  rosterList = list;
  page.marks = nextMarks;
  page.changeTitles = nextTitles;
  page.deviceList = list;
  renderDeviceList();
  refreshUnconfirmed();
  // The selected device's fields follow its new values; one that is back shows them all.
  const selected = page.selectedIp;
  if (appeared.has(selected)) refillScannedFields(selected, null);
  else if (changed.has(selected)) refillScannedFields(selected, changed.get(selected).fields);
}

async function autoScan() {
  if (page.scanPending) return;
  page.scanPending = true;
  try {
    const found = await bridge.invoke('scan_devices', {});
    // Switched off while the scan ran: its answer no longer matters.
    if (autoScanTimer === null) return;
    page.scanned = true;
    autoScanFailing = false;
    await mergeAutoScan(found);
    // The wall record judges the wall by this scan too.
    refreshWallStatus(found);
  } catch (err) {
    // Said once, not every five seconds, until a scan works again.
    if (!autoScanFailing) appendLog('扫描失败：' + describe(err), 'error');
    autoScanFailing = true;
  } finally {
    page.scanPending = false;
  }
}

export function setAutoScan(on) {
  if (on && autoScanTimer === null) {
    autoScanTimer = setInterval(autoScan, AUTO_SCAN_PERIOD_MS);
    autoScan();
  } else if (!on && autoScanTimer !== null) {
    clearInterval(autoScanTimer);
    autoScanTimer = null;
    // The comparison's marks go; a silent device stays offline until a scan by hand.
    page.marks = new Map([...page.marks].filter(([, mark]) => mark === 'gone'));
    page.changeTitles = new Map();
    renderDeviceList();
  }
}
