// The console page: device list, remote files, control actions and the log.
// Everything reaches the backend through window.velmora, which the shell
// installs before this script runs. Values that come from devices are always
// inserted as text, never as markup.
(function () {
  'use strict';

  const bridge = window.velmora;

  // Page state; it lives only as long as the page.
  let selectedIp = null;
  let deviceList = [];
  let remoteFileList = [];
  // The video chosen for slicing (full path), and whether a slicing job is running.
  let chosenVideo = null;
  let slicing = false;

  const $ = (id) => document.getElementById(id);

  // Failures arrive as plain strings from the bridge and as Error objects from
  // the script engine (a bad file-list reply); both end up in one log line.
  const describe = (err) => String(err);

  // A number input read the way the device commands want it: the value or
  // null when the input holds nothing readable.
  const numberOrNull = (text) => {
    const n = parseFloat(text);
    return Number.isNaN(n) ? null : n;
  };
  const leadingIntOrNull = (text) => {
    const n = parseInt(text, 10);
    return Number.isNaN(n) ? null : n;
  };
  // Log lines show a missing number as NaN, the way the operators know it.
  const logValue = (v) => (v === null ? 'NaN' : String(v));

  // ---------------------------------------------------------------- log

  function appendLog(message, level = 'info') {
    const log = $('log-content');
    if (!log) return;
    const line = document.createElement('div');
    line.className = 'log-line ' + level;
    line.textContent = '[' + new Date().toLocaleTimeString() + '] ' + message;
    log.appendChild(line);
    log.scrollTop = log.scrollHeight;
  }

  const STATUS_OF_BAR = {
    'slice-progress-bar': 'slice-status',
    'upload-progress-bar': 'upload-status',
  };

  function showProgress(barId, current, total, message) {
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

  // Subscriptions are made as soon as the script runs so that no progress
  // event of an early job is missed; they are never ended.
  // A subscription the window refuses is logged: the bar would otherwise
  // stand still without a word.
  const listenFailed = (event) => (err) =>
    appendLog('订阅进度事件 ' + event + ' 失败：' + describe(err), 'error');
  bridge.listen('slice-progress', (ev) => {
    const p = ev.payload;
    showProgress('slice-progress-bar', p.current, p.total, p.message);
  }).catch(listenFailed('slice-progress'));
  bridge.listen('upload-progress', (ev) => {
    const p = ev.payload;
    showProgress('upload-progress-bar', p.current, p.total, p.message);
  }).catch(listenFailed('upload-progress'));
  document.title = 'Velmora Console v1.1.0';

  // ---------------------------------------------------------------- tabs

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

  // ---------------------------------------------------------------- devices

  function emptyItem(text) {
    const li = document.createElement('li');
    li.className = 'empty-state';
    li.textContent = text;
    return li;
  }

  function renderDeviceList() {
    const list = $('device-list');
    if (!list) return;
    list.replaceChildren();
    if (deviceList.length === 0) {
      list.appendChild(emptyItem('未扫描到设备'));
      return;
    }
    deviceList.forEach((dev) => {
      const li = document.createElement('li');
      li.className = 'device-item';
      if (dev.ip !== undefined && dev.ip !== null) li.dataset.ip = String(dev.ip);
      if (dev.ip === selectedIp && selectedIp !== null) li.classList.add('selected');

      const addr = document.createElement('span');
      addr.className = 'device-ip';
      addr.textContent = (dev.isMaster === true ? '👑' : '') + dev.ip;
      const meta = document.createElement('small');
      meta.className = 'device-meta';
      meta.textContent =
        '组' + dev.group + ' | 位置 (' + dev.row + ',' + dev.col + ') | 融合' + dev.blendPct + '%';
      li.append(addr, meta);

      li.addEventListener('click', () => {
        const ip = li.dataset.ip;
        if (ip) selectDevice(ip);
      });
      list.appendChild(li);
    });
  }

  async function scan() {
    const btn = $('btn-scan');
    btn.disabled = true;
    btn.textContent = '📡 扫描中...';
    try {
      const devices = await bridge.invoke('scan_devices', {});
      deviceList = devices;
      renderDeviceList();
      appendLog('扫描完成，发现 ' + devices.length + ' 台设备', 'success');
    } catch (err) {
      appendLog('扫描失败：' + describe(err), 'error');
    } finally {
      btn.disabled = false;
      btn.textContent = '📡 扫描设备';
    }
  }

  function selectDevice(ip) {
    selectedIp = ip;
    renderDeviceList();
    appendLog('选中设备：' + ip, 'info');
    refreshFileList();
  }

  // ---------------------------------------------------------------- files

  const MAX_FILE_ITEMS = 2000;

  function moreItem(text) {
    const li = document.createElement('li');
    li.className = 'file-more';
    li.textContent = text;
    return li;
  }

  function renderFileList() {
    const list = $('remote-file-list');
    if (!list) return;
    if (!Array.isArray(remoteFileList)) {
      throw new TypeError('文件列表不是数组');
    }
    // Build every item first so that a bad entry leaves the old list intact
    // until the failure path redraws it. A device with a huge store would
    // otherwise stall the page with hundreds of thousands of items: only the
    // first entries are drawn, and one item says how many were left out.
    const items = remoteFileList.slice(0, MAX_FILE_ITEMS).map((file) => {
      const name = String(file.name);
      const li = document.createElement('li');
      li.className = 'file-item';
      li.dataset.ip = String(file.ip);
      li.dataset.name = name;

      const label = document.createElement('span');
      label.className = 'file-name';
      label.textContent = '📄 ' + name;
      const size = document.createElement('span');
      size.className = 'file-size';
      size.textContent = (file.size / 1024 / 1024).toFixed(2) + ' MB';
      const del = document.createElement('button');
      del.className = 'del-btn';
      del.textContent = '删除';
      del.addEventListener('click', (ev) => deleteFile(ev, li));

      li.append(label, size, del);
      return li;
    });
    const hidden = remoteFileList.length - items.length;
    if (hidden > 0) items.push(moreItem('… 另有 ' + hidden + ' 个文件未显示'));
    list.replaceChildren(...(items.length === 0 ? [emptyItem('无文件')] : items));
  }

  async function refreshFileList() {
    if (selectedIp === null) {
      appendLog('请先选择设备', 'warning');
      return;
    }
    try {
      const reply = await bridge.invoke('send_tcp_query', {
        ip: selectedIp,
        cmdJson: JSON.stringify({ cmd: 'LIST_FILES' }),
      });
      remoteFileList = JSON.parse(reply);
      renderFileList();
      appendLog('获取文件列表成功：' + remoteFileList.length + ' 个文件', 'success');
    } catch (err) {
      appendLog('获取文件列表失败：' + describe(err), 'error');
      remoteFileList = [];
      renderFileList();
    }
  }

  async function deleteFile(ev, item) {
    ev.stopPropagation();
    const ip = item.dataset.ip;
    const name = item.dataset.name;
    try {
      // A confirmation the window cannot show (a name it cannot carry whole)
      // fails like the delete itself: nothing is sent, and the log says why.
      const ok = await bridge.dialog.confirm('确定删除 ' + name + '？');
      if (!ok) return;
      await bridge.invoke('send_tcp_command', {
        ip,
        cmdJson: JSON.stringify({ cmd: 'DELETE_FILE', name }),
      });
      appendLog('文件删除成功：' + name, 'success');
      refreshFileList();
    } catch (err) {
      appendLog('文件删除失败：' + describe(err), 'error');
    }
  }

  // ---------------------------------------------------------------- actions

  function sendToSelected(command) {
    return bridge.invoke('send_tcp_command', {
      ip: selectedIp,
      cmdJson: JSON.stringify(command),
    });
  }

  // Asks for one file. Resolves with its path, or null when the operator
  // cancels or the dialog fails; a failure (for one, a path the window cannot
  // carry as text) is logged as the action's failure line, so the page never
  // goes quiet.
  async function chooseFile(filter, failureLine, extraOptions = {}) {
    let path;
    try {
      path = await bridge.dialog.open({ multiple: false, filters: [filter], ...extraOptions });
    } catch (err) {
      appendLog(failureLine + describe(err), 'error');
      return null;
    }
    if (path === null || path === undefined) return null;
    if (typeof path !== 'string' || path === '') {
      appendLog(failureLine + '文件对话框没有给出可用的文件路径', 'error');
      return null;
    }
    return path;
  }

  async function selectVideo() {
    const path = await chooseFile(
      { name: 'Video Files', extensions: ['mp4', 'mov', 'avi', 'mkv'] },
      '选择视频失败：',
    );
    if (path === null) return;
    chosenVideo = path;
    const fileName = path.slice(path.lastIndexOf('/') + 1);
    $('slice-status').textContent = '已选择：' + fileName;
    appendLog('选择视频：' + path, 'success');
  }

  async function uploadFile() {
    if (selectedIp === null) {
      appendLog('请先选择目标设备', 'warning');
      return;
    }
    const path = await chooseFile({ name: 'All Files', extensions: ['*'] }, '文件上传失败：');
    if (path === null) return;
    try {
      const result = await bridge.invoke('send_file_to_device', { ip: selectedIp, filePath: path });
      appendLog('文件上传成功：' + result, 'success');
      refreshFileList();
    } catch (err) {
      appendLog('文件上传失败：' + describe(err), 'error');
    }
  }

  async function globalCommand(name) {
    try {
      const result = await bridge.invoke('broadcast_global_command', { cmd: name, prefix: 'GLOBAL' });
      appendLog('广播指令：' + name + ' - ' + result, 'info');
    } catch (err) {
      appendLog('广播失败：' + describe(err), 'error');
    }
  }

  async function selectPoint(direction) {
    if (selectedIp === null) {
      appendLog('请先选择设备', 'warning');
      return;
    }
    try {
      const result = await sendToSelected({ cmd: 'SELECT_POINT', direction });
      appendLog('选点指令 (' + direction + '): ' + result, 'success');
    } catch (err) {
      appendLog('选点失败：' + describe(err), 'error');
    }
  }

  async function movePoint(direction) {
    if (selectedIp === null) {
      appendLog('请先选择设备', 'warning');
      return;
    }
    const input = $('move-speed');
    const speed = leadingIntOrNull(input ? input.value : '');
    try {
      const result = await sendToSelected({ cmd: 'MOVE_POINT', direction, speed });
      appendLog('移动指令 (' + direction + ', 速度' + logValue(speed) + '): ' + result, 'success');
    } catch (err) {
      appendLog('移动失败：' + describe(err), 'error');
    }
  }

  const SIMPLE_SUCCESS = {
    TOGGLE_GRID: '网格切换：',
    SHOW_INFO: '信息显示：',
    GRID_INC: '网格加密: ',
    GRID_DEC: '网格稀疏: ',
  };

  // Grid and overlay commands are quiet when no device is selected.
  async function simpleCommand(cmd) {
    if (selectedIp === null) return;
    try {
      const result = await sendToSelected({ cmd });
      appendLog(SIMPLE_SUCCESS[cmd] + result, 'success');
    } catch (err) {
      appendLog('操作失败：' + describe(err), 'error');
    }
  }

  // Label text (trimmed) → device command, member name and value kind.
  const SETTINGS = {
    '矩阵总行数:': ['SET_MATRIX_ROWS', 'rows', 'number'],
    '矩阵总列数:': ['SET_MATRIX_COLS', 'cols', 'number'],
    '本机所在行:': ['SET_SELF_ROW', 'row', 'number'],
    '本机所在列:': ['SET_SELF_COL', 'col', 'number'],
    '边缘融合带宽:': ['SET_BLEND_PCT', 'blendPct', 'number'],
    '融合带羽化 (渐隐):': ['SET_ENABLE_FEATHER', 'enableFeather', 'boolean'],
    '红色融合区提示:': ['SET_SHOW_RED_ZONE', 'showRedZone', 'boolean'],
    'Red 通道:': ['SET_COLOR_R', 'colorR', 'number'],
    'Green 通道:': ['SET_COLOR_G', 'colorG', 'number'],
    'Blue 通道:': ['SET_COLOR_B', 'colorB', 'number'],
    '整体亮度:': ['SET_BRIGHTNESS', 'brightness', 'number'],
    'Gamma 曲线:': ['SET_GAMMA', 'gamma', 'number'],
    '独立通讯组 (Group ID):': ['SET_GROUP_ID', 'groupId', 'number'],
    '播放模式:': ['SET_PLAY_MODE', 'playMode', 'integer'],
    '开机自启:': ['SET_AUTO_START', 'autoStart', 'boolean'],
  };

  function convertSetting(kind, text) {
    if (kind === 'boolean') return text === 'true';
    if (kind === 'integer') return leadingIntOrNull(text);
    return numberOrNull(text);
  }

  async function applySetting(button) {
    if (selectedIp === null) {
      appendLog('请先选择设备', 'warning');
      return;
    }
    const item = button.closest('.setting-item');
    if (!item) return;
    const labelEl = item.querySelector('label');
    const control = item.querySelector('input, select');
    if (!labelEl || !control) return;
    const label = labelEl.textContent.trim();
    const row = SETTINGS[label];
    if (!row) return;
    const [cmd, key, kind] = row;
    const value = convertSetting(kind, control.value);
    try {
      const result = await sendToSelected({ cmd, [key]: value });
      appendLog('参数设置 [' + label + ']=' + logValue(value) + ': ' + result, 'success');
    } catch (err) {
      appendLog('设置失败：' + describe(err), 'error');
    }
  }

  async function saveSnapshot() {
    const read = (id) => {
      const el = $(id);
      return leadingIntOrNull(el ? el.value : '');
    };
    const devices = deviceList.map((dev) => ({
      ip: dev.ip,
      row: dev.row,
      col: dev.col,
      blend_pct: dev.blendPct,
      enable_feather: true,
      show_red_zone: false,
      color_r: 1,
      color_g: 1,
      color_b: 1,
      brightness: 1,
      gamma: 2.2,
    }));
    try {
      const result = await bridge.invoke('save_snapshot', {
        groupId: read('group-id'),
        matrixRows: read('total-rows'),
        matrixCols: read('total-cols'),
        devices,
      });
      appendLog('快照保存：' + result, 'success');
    } catch (err) {
      appendLog('快照保存失败：' + describe(err), 'error');
    }
  }

  // Output size of every tile for each choice of `slice-res`.
  const TILE_SIZES = {
    1080: [1920, 1080],
    2160: [3840, 2160],
  };

  // The slicing inputs as typed: the bridge, not the page, judges the numbers.
  function sliceArguments(inputPath) {
    const value = (id) => {
      const el = $(id);
      return el ? el.value : '';
    };
    const [outWidth, outHeight] = TILE_SIZES[value('slice-res')] || [null, null];
    return {
      inputPath,
      prefix: value('slice-prefix').trim(),
      group: numberOrNull(value('slice-group')),
      rows: numberOrNull(value('slice-rows')),
      cols: numberOrNull(value('slice-cols')),
      blendPct: numberOrNull(value('slice-blend')),
      outWidth,
      outHeight,
    };
  }

  async function startSlice() {
    // One job at a time from this page: its progress events carry no job of their own.
    if (slicing) return;
    if (chosenVideo === null) {
      appendLog('请先选择视频文件', 'warning');
      return;
    }
    const btn = $('btn-start-slice');
    slicing = true;
    if (btn) btn.disabled = true;
    try {
      const files = await bridge.invoke('slice_video', sliceArguments(chosenVideo));
      appendLog('切割完成：' + files.length + ' 个文件', 'success');
      files.forEach((file) => appendLog(String(file), 'info'));
    } catch (err) {
      appendLog('切割失败：' + describe(err), 'error');
    } finally {
      slicing = false;
      if (btn) btn.disabled = false;
    }
  }

  // "组 1 · 1×2 · 2 台设备 · 2024-05-01T08:30:15+00:00"
  function snapshotSummary(record, deviceCount) {
    return (
      '组 ' + record.group_id + ' · ' + record.matrix_rows + '×' + record.matrix_cols + ' · ' +
      deviceCount + ' 台设备 · ' + record.timestamp
    );
  }

  async function loadSnapshot() {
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
    const count = Array.isArray(record.devices) ? record.devices.length : 0;
    $('snapshot-status').textContent = snapshotSummary(record, count);
    const accepted = await bridge.dialog.confirm('将快照应用到 ' + count + ' 台设备？');
    if (!accepted) {
      appendLog('已取消快照应用', 'info');
      return;
    }
    await applySnapshot(record);
  }

  async function applySnapshot(record) {
    let results;
    try {
      results = await bridge.invoke('apply_snapshot', { snapshot: record, dryRun: false });
    } catch (err) {
      appendLog('快照应用失败：' + describe(err), 'error');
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
    appendLog(
      '快照应用完成：' + applied + '/' + results.length + ' 台设备',
      applied === results.length ? 'success' : 'warning',
    );
  }

  const KEY_ACTIONS = {
    ArrowUp: () => selectPoint('UP'),
    ArrowDown: () => selectPoint('DOWN'),
    ArrowLeft: () => selectPoint('LEFT'),
    ArrowRight: () => selectPoint('RIGHT'),
    w: () => movePoint('UP'),
    W: () => movePoint('UP'),
    s: () => movePoint('DOWN'),
    S: () => movePoint('DOWN'),
    a: () => movePoint('LEFT'),
    A: () => movePoint('LEFT'),
    d: () => movePoint('RIGHT'),
    D: () => movePoint('RIGHT'),
  };

  // ---------------------------------------------------------------- wiring

  function on(id, event, handler) {
    const el = $(id);
    if (el) el.addEventListener(event, handler);
  }

  function wire() {
    wireTabGroup('tab-btn', 'tab-content', 'tab', 'tab-');
    wireTabGroup('settings-tab-btn', 'settings-content', 'settingsTab', 'settings-');

    on('btn-scan', 'click', scan);
    on('btn-refresh-files', 'click', refreshFileList);
    on('btn-clear-log', 'click', () => $('log-content').replaceChildren());

    on('btn-select-video', 'click', selectVideo);
    on('btn-start-slice', 'click', startSlice);
    on('slice-res', 'change', () => {});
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
    // Grid reset and save have no device command yet; the buttons stay inert.
    on('btn-grid-reset', 'click', () => {});
    on('btn-grid-save', 'click', () => {});

    document.querySelectorAll('.apply-btn').forEach((btn) => {
      btn.addEventListener('click', () => applySetting(btn));
    });

    on('btn-save-snapshot', 'click', saveSnapshot);
    on('btn-load-snapshot', 'click', loadSnapshot);

    // Shortcuts work from any focused element and keep the key's own effect,
    // so a held key repeats the command with every key-down.
    document.addEventListener('keydown', (ev) => {
      const action = KEY_ACTIONS[ev.key];
      if (action) action();
    });

    appendLog('Velmora Console 前端加载完成', 'success');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', wire);
  } else {
    wire();
  }
})();
