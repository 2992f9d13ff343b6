// SPDX-License-Identifier: MIT
// The console page's entry module: it subscribes to the backend's progress events, names the
// page and wires every control to the module that acts on it. Everything reaches the backend
// through bridge.js (window.velmora, which the shell installs before any page script runs); the
// state the panels share lives in state.js.
import { setAutoScan } from './autoscan.js';
import { bridge, describe } from './bridge.js';
import { globalCommand, gridLocalOnly, movePoint, selectPoint, simpleCommand } from './controls.js';
import { refreshUnconfirmed, scan } from './devices.js';
import { cancelDistribution, distribute, onDistributeProgress } from './distribute.js';
import { $, listen, on, refuseLetters } from './dom.js';
import { APPLY_PROGRESS, DISTRIBUTE_PROGRESS, SLICE_PROGRESS, UPLOAD_PROGRESS, WALL_RECORD_PROBLEM } from './events.js';
import { refreshFileList } from './files.js';
import { showProgress, takesProgress } from './jobs.js';
import { onArmClick, onFocusIn, onShortcutKey } from './keyboard.js';
import { appendLog, clearLog } from './log.js';
import { applySetting, readSettingLabels } from './settings.js';
import { selectVideo, startSlice } from './slicing.js';
import { onUploadProgress, uploadFile } from './uploads.js';
import { refreshSnapshotList } from './snapshotnames.js';
import { applyStoredSnapshot, layoutTyped, loadSnapshot, saveSnapshot } from './snapshots.js';
import { onWallMapClick, renderWallMap, shrinkWallMap } from './wall.js';
import * as wallStatus from './wallstatus.js';

// Panels that declare their own progress handlers and controls (`progressHandlers`, `controls`).
const PANELS = [wallStatus];

// Subscriptions are made as soon as the page's modules run so that no progress event of an
// early job is missed; they are never ended. A subscription the window refuses is logged: the
// bar would otherwise stand still without a word. The names are the events the commands declare
// (events.js is generated from them), never spelled here.
function subscribe() {
  const listenFailed = (event) => (err) =>
    appendLog('订阅进度事件 ' + event + ' 失败：' + describe(err), 'error');
  const shows = {
    [SLICE_PROGRESS]: (p) => showProgress('slice-progress-bar', p.current, p.total, p.message),
    [UPLOAD_PROGRESS]: onUploadProgress,
    [APPLY_PROGRESS]: (p) => {
      $('snapshot-status').textContent = p.message;
    },
    [DISTRIBUTE_PROGRESS]: onDistributeProgress,
    // The console could not keep its wall record; the command itself went as its own line says.
    [WALL_RECORD_PROBLEM]: (p) => appendLog('墙面记录：' + p.message, 'warning'),
  };
  PANELS.forEach((panel) => Object.assign(shows, panel.progressHandlers));
  Object.entries(shows).forEach(([event, show]) => {
    bridge
      .listen(event, (ev) => {
        if (takesProgress(ev.payload)) show(ev.payload);
      })
      .catch(listenFailed(event));
  });
}

function wireTabGroup(buttonClass, bodyClass, dataKey, bodyPrefix) {
  const buttons = document.querySelectorAll('.' + buttonClass);
  buttons.forEach((btn) => {
    btn.addEventListener('click', () => {
      document.querySelectorAll('.' + buttonClass).forEach((b) => b.classList.remove('active'));
      document.querySelectorAll('.' + bodyClass).forEach((b) => b.classList.remove('active'));
      btn.classList.add('active');
      const body = $(bodyPrefix + btn.dataset[dataKey]);
      if (body) body.classList.add('active');
    });
  });
}

function wire() {
  readSettingLabels();
  wireTabGroup('tab-btn', 'tab-content', 'tab', 'tab-');
  wireTabGroup('settings-tab-btn', 'settings-content', 'settingsTab', 'settings-');

  on('btn-scan', 'click', scan);
  on('btn-refresh-files', 'click', refreshFileList);
  on('btn-clear-log', 'click', clearLog);

  on('btn-select-video', 'click', selectVideo);
  on('btn-start-slice', 'click', startSlice);
  on('slice-res', 'change', renderWallMap);
  on('slice-group', 'input', renderWallMap);
  on('slice-blend', 'input', renderWallMap);
  on('btn-distribute', 'click', distribute);
  on('btn-cancel-distribute', 'click', cancelDistribution);
  on('chk-auto-scan', 'change', (ev) => setAutoScan(ev.target.checked));
  on('btn-upload-file', 'click', uploadFile);

  on('btn-global-play', 'click', () => globalCommand('PLAY'));
  on('btn-global-pause', 'click', () => globalCommand('PAUSE'));
  on('btn-global-stop', 'click', () => globalCommand('STOP'));
  on('btn-global-blackout', 'click', () => globalCommand('BLACKOUT'));

  on('btn-dir-up', 'click', () => selectPoint('UP'));
  on('btn-dir-down', 'click', () => selectPoint('DOWN'));
  on('btn-dir-left', 'click', () => selectPoint('LEFT'));
  on('btn-dir-right', 'click', () => selectPoint('RIGHT'));

  on('btn-mov-up', 'click', () => movePoint('UP'));
  on('btn-mov-down', 'click', () => movePoint('DOWN'));
  on('btn-mov-left', 'click', () => movePoint('LEFT'));
  on('btn-mov-right', 'click', () => movePoint('RIGHT'));

  on('btn-toggle-grid', 'click', () => simpleCommand('TOGGLE_GRID'));
  on('btn-show-info', 'click', () => simpleCommand('SHOW_INFO'));
  on('btn-grid-inc', 'click', () => simpleCommand('GRID_INC'));
  on('btn-grid-dec', 'click', () => simpleCommand('GRID_DEC'));
  on('btn-grid-reset', 'click', () => gridLocalOnly('reset'));
  on('btn-grid-save', 'click', () => gridLocalOnly('save'));

  // What a setting or a snapshot set shows in the list as sent until a scan confirms it.
  document.querySelectorAll('.apply-btn').forEach((btn) => {
    listen(btn, 'click', () => applySetting(btn).then((sent) => sent && refreshUnconfirmed()));
  });

  on('total-rows', 'input', layoutTyped);
  on('total-cols', 'input', layoutTyped);
  on('btn-save-snapshot', 'click', saveSnapshot);
  on('btn-load-snapshot', 'click', loadSnapshot);
  // The stored snapshots are listed whenever the tab is opened.
  document
    .querySelectorAll('.settings-tab-btn[data-settings-tab="snapshot"]')
    .forEach((btn) => btn.addEventListener('click', refreshSnapshotList));
  on('snapshot-list', 'click', (ev) => {
    const item = ev.target.closest('li[data-filename]');
    if (item) applyStoredSnapshot(item.dataset.filename);
  });

  PANELS.forEach((panel) => {
    panel.controls.forEach(([id, event, handler]) => on(id, event, handler));
  });

  on('btn-key-arm', 'click', onArmClick);
  on('wall-map', 'click', onWallMapClick);
  document.addEventListener('click', shrinkWallMap);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') shrinkWallMap();
  });
  document.addEventListener('keydown', onShortcutKey);
  document.addEventListener('beforeinput', refuseLetters, true);
  document.addEventListener('focusin', onFocusIn);

  appendLog('Velmora Console 前端加载完成', 'success');
}

// A module script runs once the markup is parsed, so every control is there to wire.
subscribe();
document.title = 'Velmora Console v' + window.VELMORA_VERSION;
wire();
// A module runs only after every module it imports (and theirs) has loaded and run: reaching
// this line says the whole page loaded. The window's tests read this mark.
document.documentElement.dataset.modules = 'loaded';
