// The console page: device list, remote files, control actions and the log.
// Everything reaches the backend through window.velmora, which the shell
// installs before this script runs. Values that come from devices are always
// inserted as text, never as markup.
(function () {
  'use strict';

  // The shell's bridge, with a command's failure handed on as {error, kind} when the bridge
  // knows its kind, so that the page tells a cancellation from a failure by kind, never by text.
  const bridge = Object.freeze({
    ...window.velmora,
    invoke(command, args) {
      const call = window.velmora.invoke(command, args);
      return call.catch((err) => {
        const kind = typeof window.velmora.kindOf === 'function' ? window.velmora.kindOf(call) : null;
        throw kind ? { error: String(err), kind } : err;
      });
    },
  });

  // Page state; it lives only as long as the page.
  let selectedIp = null;
  let deviceList = [];
  let remoteFileList = [];
  // The video chosen for slicing (full path), and whether a slicing job is running.
  let chosenVideo = null;
  let slicing = false;
  // Whether a scan has answered since the page loaded (the wall needs one).
  let scanned = false;
  // A request of scan_devices is under way (the button's or the automatic refresh's).
  let scanPending = false;
  // Automatic refresh: its timer, and the marks of the last comparison by address:
  // 'new', 'changed' (with `changeTitles`) or 'gone' (the device is kept in the list).
  let autoScanTimer = null;
  let autoScanFailing = false;
  let marks = new Map();
  let changeTitles = new Map();
  // The chosen video's preview ({width, height, durationMs, image}) and for which path.
  let preview = null;
  let previewPath = null;
  // The distribution under way: its job id, and the state of each device's cell by address.
  let distributionJob = null;
  let confirmingDistribution = false;
  let cellStates = new Map();

  const $ = (id) => document.getElementById(id);

  // Failures arrive as plain strings from the bridge, possibly as an object that carries the
  // failure's kind beside its text, and as Error objects from the script engine (a bad file-list
  // reply); each ends up as its text in one log line.
  const hasKind = (err) => err !== null && typeof err === 'object' && typeof err.kind === 'string';
  const describe = (err) => {
    if (hasKind(err)) return String(err.error ?? err.message ?? err.kind);
    return String(err);
  };
  const failureKind = (err) => (hasKind(err) ? err.kind : null);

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

  // ---------------------------------------------------------------- jobs

  // Every background job this page starts (slicing, distribution, upload, snapshot apply) ends
  // in exactly one final state, shown once in its status line, its bar, the wall's cells and one
  // last log line. The backend announces the end with a final event on the job's progress event
  // ({jobId, stage, message}, no "ip"); the command's answer carries the details. Whichever comes
  // first, nothing of the job is shown after its end.
  // stages begin: how a job ends, by the names the backend declares (event-types, "stages")
  const FINAL_STAGES = ['done', 'failed', 'cancelled'];
  // stages end
  const CANCELLED_TEXT = '已取消';
  let jobCount = 0;
  // The running jobs by id, with the final stage their final event announced (null until then).
  const runningJobs = new Map();

  function startJob(kind, barId) {
    jobCount += 1;
    const job = { id: kind + '-' + Date.now() + '-' + jobCount, finalStage: null };
    runningJobs.set(job.id, job);
    const bar = barId ? $(barId) : null;
    if (bar) {
      bar.classList.remove('job-done', 'job-failed', 'job-cancelled');
      bar.value = 0;
    }
    return job;
  }

  const isFinalEvent = (p) => !('ip' in p) && FINAL_STAGES.includes(p.stage);

  // Whether a progress event is to be shown. An event without a job id belongs to no job of
  // this page's; one of a job of ours is shown until the job's end is known, and the final
  // event itself only records how the job ended.
  function takesProgress(p) {
    if (!p || typeof p !== 'object') return false;
    if (p.jobId === undefined || p.jobId === null) return true;
    const job = runningJobs.get(p.jobId);
    if (!job || job.finalStage !== null) return false;
    if (isFinalEvent(p)) {
      job.finalStage = p.stage;
      return false;
    }
    return true;
  }

  // How a job ended: its final event says so; else the answer's kind.
  function finalState(job, err) {
    if (err === undefined) return 'done';
    if (job.finalStage === 'cancelled' || job.finalStage === 'failed') return job.finalStage;
    const kind = failureKind(err);
    if (kind === 'cancelled') return 'cancelled';
    return 'failed';
  }

  // Ends a job: the status line and the log say `text`, the bar shows the final state.
  function endJob(job, state, { statusId, barId, text, level, statusText = text }) {
    runningJobs.delete(job.id);
    const status = statusId ? $(statusId) : null;
    if (status) status.textContent = statusText;
    const bar = barId ? $(barId) : null;
    if (bar) {
      bar.classList.remove('job-done', 'job-failed', 'job-cancelled');
      bar.classList.add('job-' + state);
      if (state === 'done') bar.value = 100;
      bar.hidden = false;
    }
    appendLog(text, level);
  }

  // Subscriptions are made as soon as the script runs so that no progress
  // event of an early job is missed; they are never ended.
  // A subscription the window refuses is logged: the bar would otherwise
  // stand still without a word.
  const listenFailed = (event) => (err) =>
    appendLog('订阅进度事件 ' + event + ' 失败：' + describe(err), 'error');
  bridge.listen('slice-progress', (ev) => {
    const p = ev.payload;
    if (takesProgress(p)) showProgress('slice-progress-bar', p.current, p.total, p.message);
  }).catch(listenFailed('slice-progress'));
  bridge.listen('upload-progress', (ev) => {
    const p = ev.payload;
    if (takesProgress(p)) showProgress('upload-progress-bar', p.current, p.total, p.message);
  }).catch(listenFailed('upload-progress'));
  bridge.listen('apply-progress', (ev) => {
    const p = ev.payload;
    if (takesProgress(p)) $('snapshot-status').textContent = p.message;
  }).catch(listenFailed('apply-progress'));
  bridge
    .listen('distribute-progress', (ev) => {
      if (takesProgress(ev.payload)) onDistributeProgress(ev.payload);
    })
    .catch(listenFailed('distribute-progress'));
  document.title = 'Velmora Console v' + window.VELMORA_VERSION;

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
      renderWallMap();
      return;
    }
    deviceList.forEach((dev) => {
      const li = document.createElement('li');
      li.className = 'device-item';
      if (dev.ip !== undefined && dev.ip !== null) li.dataset.ip = String(dev.ip);
      if (dev.ip === selectedIp && selectedIp !== null) li.classList.add('selected');
      const mark = marks.get(dev.ip);
      if (mark) li.classList.add('device-' + mark);
      if (mark === 'changed') li.title = changeTitles.get(dev.ip) || '';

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
        // A device that stopped answering cannot be worked with until it is back.
        if (ip && marks.get(ip) !== 'gone') selectDevice(ip);
      });
      list.appendChild(li);
    });
    renderWallMap();
  }

  async function scan() {
    const btn = $('btn-scan');
    btn.disabled = true;
    btn.textContent = '📡 扫描中...';
    scanPending = true;
    try {
      const devices = await bridge.invoke('scan_devices', {});
      // A scan of one's own starts the comparison afresh.
      marks = new Map();
      changeTitles = new Map();
      setDeviceList(devices);
      scanned = true;
      renderDeviceList();
      appendLog('扫描完成，发现 ' + devices.length + ' 台设备', 'success');
    } catch (err) {
      appendLog('扫描失败：' + describe(err), 'error');
    } finally {
      scanPending = false;
      btn.disabled = false;
      btn.textContent = '📡 扫描设备';
    }
  }

  // ---------------------------------------------------------------- automatic refresh

  const AUTO_SCAN_PERIOD_MS = 5000;

  // How a change the backend found reads in the log: row and column together as the position.
  const CHANGE_TEXT = [
    ['组', ['group'], (d) => String(d.group)],
    ['位置', ['row', 'col'], (d) => '(' + d.row + ',' + d.col + ')'],
    ['主控', ['isMaster'], (d) => (d.isMaster === true ? '是' : '否')],
    ['融合', ['blendPct'], (d) => d.blendPct + '%'],
    ['Gamma', ['gamma'], (d) => String(d.gamma)],
  ];

  function changeTexts(change) {
    return CHANGE_TEXT.filter(([, fields]) => fields.some((f) => change.fields.includes(f))).map(
      ([name, , text]) => name + ' ' + text(change.before) + '→' + text(change.after),
    );
  }

  // The devices that answered, compared by the backend with those on screen that answered
  // before. Every device keeps its place in the list, so that a click during a show lands on
  // the device it aims at: a known one takes its new values, a silent one stays, marked offline
  // until the operator scans by hand, and a new one is added at the end.
  async function mergeAutoScan(found) {
    const base = deviceList;
    let diff;
    try {
      diff = await bridge.invoke('compare_scans', { before: base.filter((d) => !isOffline(d.ip)), after: found });
    } catch (err) {
      appendLog('比较扫描结果失败：' + describe(err), 'error');
      return;
    }
    // A scan by hand replaced the list meanwhile: it is the newer picture.
    if (deviceList !== base) return;
    const appeared = new Set(diff.new.map((d) => d.ip));
    const changed = new Map(diff.changed.map((ch) => [ch.ip, ch]));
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
      const texts = changeTexts(change);
      texts.forEach((text) => appendLog('设备变化：' + dev.ip + ' ' + text, 'info'));
      nextMarks.set(dev.ip, 'changed');
      nextTitles.set(dev.ip, texts.join('；'));
    });
    diff.gone.forEach((dev) => appendLog('设备离线：' + dev.ip, 'warning'));

    const answered = new Map(found.map((d) => [d.ip, d]));
    const listed = new Set(base.map((d) => d.ip));
    const list = base.map((dev) => answered.get(dev.ip) || dev);
    list.forEach((dev) => {
      if (!answered.has(dev.ip)) nextMarks.set(dev.ip, 'gone');
    });
    found.forEach((dev) => {
      if (!listed.has(dev.ip)) list.push(dev);
    });
    marks = nextMarks;
    changeTitles = nextTitles;
    setDeviceList(list);
    renderDeviceList();
  }

  async function autoScan() {
    if (scanPending) return;
    scanPending = true;
    try {
      const found = await bridge.invoke('scan_devices', {});
      // Switched off while the scan ran: its answer no longer matters.
      if (autoScanTimer === null) return;
      scanned = true;
      autoScanFailing = false;
      await mergeAutoScan(found);
    } catch (err) {
      // Said once, not every five seconds, until a scan works again.
      if (!autoScanFailing) appendLog('扫描失败：' + describe(err), 'error');
      autoScanFailing = true;
    } finally {
      scanPending = false;
    }
  }

  function setAutoScan(on) {
    if (on && autoScanTimer === null) {
      autoScanTimer = setInterval(autoScan, AUTO_SCAN_PERIOD_MS);
      autoScan();
    } else if (!on && autoScanTimer !== null) {
      clearInterval(autoScanTimer);
      autoScanTimer = null;
      // The comparison's marks go; a silent device stays offline until a scan by hand.
      marks = new Map([...marks].filter(([, mark]) => mark === 'gone'));
      changeTitles = new Map();
      renderDeviceList();
    }
  }

  function selectDevice(ip) {
    selectedIp = ip;
    renderDeviceList();
    showDeviceSettings(ip);
    appendLog('选中设备：' + ip, 'info');
    refreshFileList();
  }

  // ---------------------------------------------------------------- the selected device's values

  // The wall_plan answers for the device list on screen, by their arguments: the wall map, the
  // settings of the selected device and the distribution all ask about the same groups.
  let wallPlans = new Map();

  function planOfGroup(group) {
    const args = { devices: deviceList, group };
    const key = JSON.stringify(args);
    if (!wallPlans.has(key)) {
      const asked = bridge.invoke('wall_plan', args);
      wallPlans.set(key, asked);
      asked.catch(() => wallPlans.delete(key));
    }
    return wallPlans.get(key);
  }

  function setDeviceList(devices) {
    deviceList = devices;
    wallPlans = new Map();
  }

  // What this console sent to each device since it started, by address and control id: the
  // settings no scan reports show the last of these, never a default that would pass for the
  // device's own value.
  const sentSettings = new Map();

  // The fields a scan reports: control ids and the device's member.
  const SCANNED_FIELDS = [
    [['cfg-group-id', 'group-id'], 'group'],
    [['cfg-self-row', 'matrix-row'], 'row'],
    [['cfg-self-col', 'matrix-col'], 'col'],
    [['cfg-blend-pct'], 'blendPct'],
    [['cfg-gamma'], 'gamma'],
  ];
  // The matrix of the device's group, as its devices report it: control ids and wall_plan's member.
  const GROUP_FIELDS = [
    [['cfg-matrix-rows', 'total-rows'], 'rows'],
    [['cfg-matrix-cols', 'total-cols'], 'cols'],
  ];
  const UNREAD = '未读取';

  // Shows a value in a field, or leaves it empty with "未读取" when nothing is known.
  function showValue(id, value) {
    const el = $(id);
    if (!el) return;
    const text = value === null || value === undefined ? '' : String(value);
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

  function showDeviceSettings(ip) {
    const dev = deviceList.find((d) => d.ip === ip);
    const sent = sentSettings.get(ip) || {};
    const filled = new Set();
    SCANNED_FIELDS.forEach(([ids, member]) =>
      ids.forEach((id) => {
        showValue(id, dev ? dev[member] : null);
        filled.add(id);
      }),
    );
    GROUP_FIELDS.forEach(([ids]) =>
      ids.forEach((id) => {
        showValue(id, null);
        filled.add(id);
      }),
    );
    Object.keys(SETTINGS).forEach((id) => {
      if (!filled.has(id)) showValue(id, sent[id]);
    });
    if (!dev) return;
    planOfGroup(dev.group).then(
      (plan) => {
        // Another device may have been chosen meanwhile; its own answer fills the fields.
        if (selectedIp !== ip) return;
        GROUP_FIELDS.forEach(([ids, member]) => ids.forEach((id) => showValue(id, plan[member] || null)));
      },
      (err) => appendLog('读取组 ' + dev.group + ' 的排布失败：' + describe(err), 'error'),
    );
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
    preview = null;
    previewPath = null;
    const fileName = path.slice(path.lastIndexOf('/') + 1);
    $('slice-status').textContent = '已选择：' + fileName;
    appendLog('选择视频：' + path, 'success');
    loadPreview(path);
  }

  async function uploadFile() {
    if (selectedIp === null) {
      appendLog('请先选择目标设备', 'warning');
      return;
    }
    const path = await chooseFile({ name: 'All Files', extensions: ['*'] }, '文件上传失败：');
    if (path === null) return;
    const job = startJob('upload', 'upload-progress-bar');
    const where = { statusId: 'upload-status', barId: 'upload-progress-bar' };
    try {
      const result = await bridge.invoke('send_file_to_device', { ip: selectedIp, filePath: path, jobId: job.id });
      endJob(job, 'done', { ...where, text: '文件上传成功：' + result, level: 'success' });
    } catch (err) {
      const state = finalState(job, err);
      const text = state === 'cancelled' ? '文件上传已取消' : '文件上传失败：' + describe(err);
      endJob(job, state, { ...where, text, level: state === 'cancelled' ? 'warning' : 'error' });
      return;
    }
    refreshFileList();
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

  // Each setting's input id → its label, device command, member name and value kind. The block
  // between the markers is plain JSON: a test holds it against the backend's table of settings
  // and against the ids and labels of index.html, so a setting renamed or added on one side only
  // fails there instead of silently disabling its button.
  const SETTINGS = /* settings-table begin */ {
    "cfg-matrix-rows": ["矩阵总行数:", "SET_MATRIX_ROWS", "rows", "number"],
    "cfg-matrix-cols": ["矩阵总列数:", "SET_MATRIX_COLS", "cols", "number"],
    "cfg-self-row": ["本机所在行:", "SET_SELF_ROW", "row", "number"],
    "cfg-self-col": ["本机所在列:", "SET_SELF_COL", "col", "number"],
    "cfg-blend-pct": ["边缘融合带宽:", "SET_BLEND_PCT", "blendPct", "number"],
    "cfg-enable-feather": ["融合带羽化 (渐隐):", "SET_ENABLE_FEATHER", "enableFeather", "boolean"],
    "cfg-show-red-zone": ["红色融合区提示:", "SET_SHOW_RED_ZONE", "showRedZone", "boolean"],
    "cfg-color-r": ["Red 通道:", "SET_COLOR_R", "colorR", "number"],
    "cfg-color-g": ["Green 通道:", "SET_COLOR_G", "colorG", "number"],
    "cfg-color-b": ["Blue 通道:", "SET_COLOR_B", "colorB", "number"],
    "cfg-brightness": ["整体亮度:", "SET_BRIGHTNESS", "brightness", "number"],
    "cfg-gamma": ["Gamma 曲线:", "SET_GAMMA", "gamma", "number"],
    "cfg-group-id": ["独立通讯组 (Group ID):", "SET_GROUP_ID", "groupId", "number"],
    "cfg-play-mode": ["播放模式:", "SET_PLAY_MODE", "playMode", "integer"],
    "cfg-auto-start": ["开机自启:", "SET_AUTO_START", "autoStart", "boolean"]
  } /* settings-table end */;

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
    if (!Object.prototype.hasOwnProperty.call(SETTINGS, control.id)) return;
    const [label, cmd, key, kind] = SETTINGS[control.id];
    // The log names the setting by its label; an item showing another label is not the setting
    // the table describes.
    if (labelEl.textContent.trim() !== label) return;
    // An empty field (nothing read from the device, nothing typed) would reach the device as null.
    if (control.value === '') {
      appendLog(label + ' ' + UNREAD + '：请先输入数值', 'warning');
      return;
    }
    const text = control.value;
    const value = convertSetting(kind, text);
    const ip = selectedIp;
    try {
      const result = await sendToSelected({ cmd, [key]: value });
      if (!sentSettings.has(ip)) sentSettings.set(ip, {});
      sentSettings.get(ip)[control.id] = text;
      appendLog('参数设置 [' + label + ']=' + logValue(value) + ': ' + result, 'success');
    } catch (err) {
      appendLog('设置失败：' + describe(err), 'error');
    }
  }

  // The members of a snapshot's device entry that a scan reports, as the save records them.
  const CAPTURED = ['ip', 'row', 'col', 'blend_pct', 'gamma'];

  async function saveSnapshot() {
    const read = (id) => {
      const el = $(id);
      return leadingIntOrNull(el ? el.value : '');
    };
    // Without a scan there is nothing to take a snapshot of: the file would hold no device.
    if (!scanned) {
      appendLog('快照保存失败：尚未扫描设备，请先扫描', 'warning');
      return;
    }
    const group = read('group-id');
    const answering = deviceList.filter((dev) => marks.get(dev.ip) !== 'gone');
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
    const devices = members.map((dev) => ({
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
      gamma: dev.gamma,
    }));
    try {
      const result = await bridge.invoke('save_snapshot', {
        groupId: group,
        matrixRows: read('total-rows'),
        matrixCols: read('total-cols'),
        devices,
        captured: CAPTURED,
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
    // One slicing job at a time from this page.
    if (slicing) return;
    if (chosenVideo === null) {
      appendLog('请先选择视频文件', 'warning');
      return;
    }
    const btn = $('btn-start-slice');
    slicing = true;
    if (btn) btn.disabled = true;
    const job = startJob('slice', 'slice-progress-bar');
    const where = { statusId: 'slice-status', barId: 'slice-progress-bar' };
    try {
      const files = await bridge.invoke('slice_video', { ...sliceArguments(chosenVideo), jobId: job.id });
      // The files first: the job's last line is its final state.
      files.forEach((file) => appendLog(String(file), 'info'));
      endJob(job, 'done', { ...where, text: '切割完成：' + files.length + ' 个文件', level: 'success' });
    } catch (err) {
      const state = finalState(job, err);
      const text = state === 'cancelled' ? '切割已取消' : '切割失败：' + describe(err);
      endJob(job, state, { ...where, text, level: state === 'cancelled' ? 'warning' : 'error' });
    } finally {
      slicing = false;
      if (btn) btn.disabled = false;
    }
  }

  // ---------------------------------------------------------------- the wall

  const inputValue = (id) => {
    const el = $(id);
    return el ? el.value : '';
  };

  // The wall of `slice-group` as the backend plans it from the device list on screen (a device
  // that stopped answering keeps its place there), or null before a scan or for no group.
  // The backend's refusal of the last plan asked for, shown beside the distribute button.
  let wallRefusal = null;

  async function currentWall() {
    const group = numberOrNull(inputValue('slice-group'));
    wallRefusal = null;
    if (!scanned || deviceList.length === 0 || group === null) return null;
    try {
      return await planOfGroup(group);
    } catch (err) {
      wallRefusal = describe(err);
      return null;
    }
  }

  // The devices a cell names: the one that claims it, or every claimant of a disputed place.
  const cellDevices = (cell) => cell.claimants || (cell.ip === null || cell.ip === undefined ? [] : [cell.ip]);
  const isOffline = (ip) => marks.get(ip) === 'gone';

  // The answering devices that have a place on the wall.
  function wallMembers(wall) {
    return wall.cells.flatMap(cellDevices).filter((ip) => !isOffline(ip));
  }

  function deviceLabel(ip) {
    const dev = deviceList.find((d) => d.ip === ip);
    return (dev && dev.isMaster === true ? '👑' : '') + ip;
  }

  // tile-stages begin: one entry per stage the backend declares for a tile, keyed by its name
  const STAGE_TEXT = {
    planned: '等待',
    cutting: '切割中',
    cut: '已切割',
    uploading: '上传中',
    verifying: '核对中',
    done: '完成',
    failed: '失败',
    cancelled: '已取消',
    not_sent: '未发送',
  };
  // tile-stages end

  // The preview frame cut to one tile's rectangle: the image is scaled so the rectangle fills
  // the cell, and shifted so the rectangle's corner is the cell's corner.
  function cropImage(rect) {
    const img = document.createElement('img');
    img.className = 'wall-crop';
    img.alt = '';
    img.src = preview.image;
    img.style.width = (preview.width / rect.w) * 100 + '%';
    img.style.height = (preview.height / rect.h) * 100 + '%';
    img.style.left = (-rect.x / rect.w) * 100 + '%';
    img.style.top = (-rect.y / rect.h) * 100 + '%';
    return img;
  }

  // Bands over the parts of a tile its neighbours show as well: what the projectors blend.
  function blendBands(rect, plan) {
    const bands = [];
    const at = (r, c) => plan.find((t) => t.row === r && t.col === c);
    const band = (side, fraction) => {
      if (!(fraction > 0)) return;
      const el = document.createElement('div');
      el.className = 'blend-band ' + side;
      el.style[side === 'left' || side === 'right' ? 'width' : 'height'] = fraction * 100 + '%';
      bands.push(el);
    };
    const right = at(rect.row, rect.col + 1);
    const below = at(rect.row + 1, rect.col);
    const left = at(rect.row, rect.col - 1);
    const above = at(rect.row - 1, rect.col);
    if (right) band('right', (rect.x + rect.w - right.x) / rect.w);
    if (left) band('left', (left.x + left.w - rect.x) / rect.w);
    if (below) band('bottom', (rect.y + rect.h - below.y) / rect.h);
    if (above) band('top', (above.y + above.h - rect.y) / rect.h);
    return bands;
  }

  function cellStatus(cell, state) {
    ['failed', 'cancelled', 'not_sent'].forEach((k) => cell.classList.toggle(k, state.stage === k));
    const stage = document.createElement('div');
    stage.className = 'wall-stage';
    stage.textContent = (STAGE_TEXT[state.stage] || state.stage) + (state.stage === 'failed' ? '：' + state.message : '');
    stage.title = state.message;
    const bar = document.createElement('progress');
    bar.className = 'wall-progress';
    bar.max = 100;
    const pct = state.stage === 'done' ? 100 : (state.current / state.total) * 100;
    bar.value = Number.isFinite(pct) ? pct : 0;
    cell.append(stage, bar);
  }

  function wallCell(place, plan) {
    const { row: r, col: c } = place;
    const claimants = cellDevices(place);
    const cell = document.createElement('div');
    cell.className = 'wall-cell';
    cell.dataset.row = String(r);
    cell.dataset.col = String(c);
    if (claimants.length === 0) {
      cell.classList.add('hole');
      cell.textContent = '空缺';
      return cell;
    }
    cell.dataset.ip = claimants.map(String).join(' ');
    const label = document.createElement('div');
    label.className = 'wall-label';
    // A device that stopped answering keeps its place, named, so that it is not taken for a hole.
    if (claimants.length === 1 && isOffline(claimants[0])) {
      cell.classList.add('offline');
      label.textContent = '离线 ' + claimants[0];
      cell.append(label);
      return cell;
    }
    const rect = plan && plan.find((t) => t.row === r && t.col === c);
    if (rect && preview) cell.append(cropImage(rect), ...blendBands(rect, plan));
    label.textContent = claimants.map(deviceLabel).join(' / ');
    cell.append(label);
    if (claimants.length > 1) {
      cell.classList.add('conflict');
      return cell;
    }
    const state = cellStates.get(claimants[0]);
    if (state) cellStatus(cell, state);
    return cell;
  }

  // The plan last drawn, so that redraws keep crops without asking again.
  let wallPlan = null;
  let wallPlanKey = null;

  function drawWall(wall, plan) {
    const map = $('wall-map');
    if (!map) return;
    const [w, h] = TILE_SIZES[inputValue('slice-res')] || [16, 9];
    map.style.setProperty('--wall-cols', String(wall.cols));
    map.style.setProperty('--tile-aspect', w + ' / ' + h);
    map.replaceChildren(...wall.cells.map((place) => wallCell(place, plan)));
    map.hidden = false;
  }

  // Beside the distribute button, the wall it would fill: "组 1 · 2×2 · 4 台" (the tab's 行数 and
  // 列数 are the local cut's only). What would refuse the distribution is its tooltip.
  function showWallTarget(wall) {
    const target = $('distribute-target');
    if (!target) return;
    const problems = wall ? wall.problems || [] : [];
    if (!scanned) target.textContent = '未扫描';
    else if (deviceList.length === 0) target.textContent = '未发现设备';
    else if (!wall) target.textContent = wallRefusal === null ? '组号无效' : '无法规划墙面';
    else if (wall.cells.length === 0) target.textContent = '组 ' + wall.group + ' · 无设备';
    else {
      target.textContent =
        '组 ' + wall.group + ' · ' + wall.rows + '×' + wall.cols + ' · ' + wallMembers(wall).length + ' 台' +
        (problems.length > 0 ? ' ⚠' : '');
    }
    const why = wallRefusal !== null ? [wallRefusal] : problems;
    target.classList.toggle('has-problems', why.length > 0);
    target.title = why.length > 0 ? why.join('\n') : '分发会填满的墙';
  }

  // Draws the wall of `slice-group`; once a video is chosen, each cell shows its tile of the
  // preview frame, cut by the slicer's own plan. Only the latest of overlapping redraws draws.
  let wallDraws = 0;

  async function renderWallMap() {
    const map = $('wall-map');
    if (!map) return;
    const draw = ++wallDraws;
    const wall = await currentWall();
    if (draw !== wallDraws) return;
    showWallTarget(wall);
    if (!wall || wall.cells.length === 0) {
      map.replaceChildren();
      map.hidden = true;
      return;
    }
    const plan = await planFor(wall);
    if (draw !== wallDraws) return;
    drawWall(wall, plan);
  }

  async function planFor(wall) {
    if (!preview) return null;
    const [outWidth, outHeight] = TILE_SIZES[inputValue('slice-res')] || [null, null];
    const args = {
      width: preview.width,
      height: preview.height,
      rows: wall.rows,
      cols: wall.cols,
      blendPct: leadingIntOrNull(inputValue('slice-blend')) ?? wall.blendPct,
      outWidth,
      outHeight,
    };
    const key = JSON.stringify(args) + previewPath;
    if (key === wallPlanKey) return wallPlan;
    try {
      wallPlan = await bridge.invoke('tile_plan', args);
    } catch (err) {
      wallPlan = null;
    }
    wallPlanKey = key;
    return wallPlan;
  }

  async function loadPreview(path) {
    try {
      const shown = await bridge.invoke('video_preview', { path, width: 480 });
      if (chosenVideo !== path) return;
      preview = shown;
      previewPath = path;
    } catch (err) {
      appendLog('预览失败：' + describe(err), 'warning');
    }
    renderWallMap();
  }

  // ---------------------------------------------------------------- distribution

  function onDistributeProgress(p) {
    if (distributionJob === null || p.jobId !== distributionJob.id || !('ip' in p)) return;
    showCellState(p.ip, p);
  }

  function showCellState(ip, state) {
    cellStates.set(ip, state);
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
  function finalCellState(st, jobState) {
    const cancelled = jobState === 'cancelled';
    if (['done', 'failed', 'cancelled', 'not_sent'].includes(st.stage)) return st;
    if (st.stage === 'uploading' || st.stage === 'verifying') {
      return { ...st, stage: cancelled ? 'cancelled' : 'failed', message: cancelled ? CANCELLED_TEXT : '未完成' };
    }
    return { ...st, stage: 'not_sent', message: '未发送' };
  }

  function endDistribution(job, state, text, level) {
    // Each planned cell keeps its last real state; none stays 等待 or 切割中.
    [...cellStates.entries()].forEach(([ip, st]) => showCellState(ip, finalCellState(st, state)));
    endJob(job, state, { statusId: 'slice-status', barId: 'slice-progress-bar', text, level });
  }

  // "2/4 台设备已存好分块", from the cells the job's events drew.
  function storedText(stored, total) {
    return stored + '/' + total + ' 台设备已存好分块';
  }

  async function distribute() {
    // One distribution at a time, counting the one whose confirmation is still open.
    if (distributionJob !== null || confirmingDistribution) return;
    if (chosenVideo === null) {
      appendLog('请先选择视频文件', 'warning');
      return;
    }
    confirmingDistribution = true;
    const wall = await currentWall();
    const members = wall ? wallMembers(wall) : [];
    if (members.length === 0) {
      confirmingDistribution = false;
      if (wallRefusal !== null) appendLog('无法规划墙面：' + wallRefusal, 'error');
      else appendLog('请先扫描设备', 'warning');
      return;
    }
    const [outWidth, outHeight] = TILE_SIZES[inputValue('slice-res')] || [null, null];
    const blendPct = numberOrNull(inputValue('slice-blend'));
    const shownBlendPct = blendPct ?? wall.blendPct;
    const question =
      '组 ' + wall.group + '：' + wall.rows + '×' + wall.cols + '，' + members.length +
      ' 台设备，每块 ' + outWidth + '×' + outHeight + '，融合 ' + logValue(shownBlendPct) + '%。开始？';
    let accepted = false;
    try {
      accepted = await bridge.dialog.confirm(question);
    } catch (err) {
      appendLog('分发失败：' + describe(err), 'error');
    } finally {
      confirmingDistribution = false;
    }
    if (!accepted) return;

    const job = startJob('distribute', 'slice-progress-bar');
    distributionJob = job;
    cellStates = new Map();
    setDistributing(true);
    renderWallMap();
    try {
      const results = await bridge.invoke('distribute_video', {
        jobId: job.id,
        inputPath: chosenVideo,
        group: wall.group,
        prefix: inputValue('slice-prefix').trim(),
        outWidth,
        outHeight,
        blendPct,
      });
      const stored = results.filter((r) => r.result === 'ok').length;
      const all = stored === results.length;
      endDistribution(job, all ? 'done' : 'failed', '分发完成：' + storedText(stored, results.length), all ? 'success' : 'error');
    } catch (err) {
      const state = finalState(job, err);
      if (state === 'cancelled') {
        const stored = [...cellStates.values()].filter((st) => st.stage === 'done').length;
        const text = '分发已取消' + (cellStates.size > 0 ? '：' + storedText(stored, cellStates.size) : '');
        endDistribution(job, state, text, 'warning');
      } else {
        endDistribution(job, state, '分发失败：' + describe(err), 'error');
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

  async function cancelDistribution() {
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
  const settingName = (member) => SETTINGS[SNAPSHOT_SETTINGS[member]][0].replace(/:$/, '');

  // What applying the record would change, device by device, against the latest scan (the
  // backend compares), which of its devices did not answer that scan, and which settings it
  // sends that were never read from a device.
  async function snapshotDifferences(record) {
    const entries = Array.isArray(record.devices) ? record.devices : [];
    const lines = [];
    if (!scanned) {
      lines.push('尚未扫描设备：无法与设备现状比较');
    } else {
      const answering = deviceList.filter((dev) => marks.get(dev.ip) !== 'gone');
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
      if (unread.length > 0) lines.push('从未读取、将按快照发送：' + unread.map(settingName).join('、'));
    } else {
      lines.push('此快照未记录哪些设置读自设备');
    }
    return lines;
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

  // A key typed into a field belongs to the field: a letter of a file prefix or an arrow that
  // steps a number must never move a warp point on the wall.
  function isEditable(el) {
    if (!el || el.nodeType !== Node.ELEMENT_NODE) return false;
    if (el.isContentEditable) return true;
    return el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA';
  }

  // Shortcuts act only on keys that are not typed into a field and carry no Ctrl, Alt or Meta
  // (those are the browser's and the desktop's). Escape leaves a field, so that the shortcuts
  // work again. A held key repeats the command with every key-down.
  function onShortcutKey(ev) {
    if (ev.isComposing || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    const target = ev.composedPath()[0] || ev.target;
    if (isEditable(target)) {
      if (ev.key === 'Escape') target.blur();
      return;
    }
    const action = KEY_ACTIONS[ev.key];
    if (action) action();
  }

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
    // Grid reset and save have no device command yet; the buttons stay inert.
    on('btn-grid-reset', 'click', () => {});
    on('btn-grid-save', 'click', () => {});

    document.querySelectorAll('.apply-btn').forEach((btn) => {
      btn.addEventListener('click', () => applySetting(btn));
    });

    on('btn-save-snapshot', 'click', saveSnapshot);
    on('btn-load-snapshot', 'click', loadSnapshot);

    document.addEventListener('keydown', onShortcutKey);

    appendLog('Velmora Console 前端加载完成', 'success');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', wire);
  } else {
    wire();
  }
})();
