// SPDX-License-Identifier: MIT
// The wall record on the page: each cell's status on the wall map and the summary beside the
// group (wall_status after every scan), putting the wall back (restore_wall, its dry run listed in
// the confirmation), named snapshots, and where the selected device's settings came from.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, act } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withConsole = (fn) => withPage(browser, fn);

const dev = (ip, row, col, gamma = 2.2) => ({ ip, group: 1, row, col, isMaster: false, blendPct: 20, gamma });
// A 2 x 2 wall whose device at (2,1) is off the network: the scan does not find it.
const SCAN = [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2, 1.8), dev('10.77.0.14', 2, 2)];
const NO_CONTENT = { expected: null, present: null, sizeMatches: null };
const cell = (row, col, ip, more) => ({
  row, col, ip, online: true, drift: [], unknown: [], content: NO_CONTENT, missedCue: null, replaces: null, issues: [], text: '就绪', ...more,
});
// wall_status's answer for group 1, as the contract words it.
const STATUS = {
  group: 1,
  ready: false,
  problems: ['(1,2) 10.77.0.12 偏差：伽马 2.2→1.8', '(2,1) 10.77.0.13 离线', '(2,2) 已更换：原 10.77.0.24'],
  summary: '组 1：3 项问题',
  cells: [
    cell(1, 1, '10.77.0.11'),
    cell(1, 2, '10.77.0.12', {
      drift: [{ field: 'gamma', intended: 2.2, observed: 1.8 }], unknown: ['brightness'], issues: ['drift', 'unknown'], text: '偏差：伽马 2.2→1.8',
    }),
    cell(2, 1, '10.77.0.13', {
      online: false, missedCue: { cmd: 'STOP', prefix: 'GLOBAL', at: '2027-01-03T20:05:00Z', face: 'osc' }, issues: ['offline', 'missed_cue'], text: '离线',
    }),
    cell(2, 2, '10.77.0.14', {
      replaces: '10.77.0.24', content: { expected: 'show_(2,2)_组1_04.mp4', present: false, sizeMatches: null },
      issues: ['replaced', 'missing_tile'], text: '已更换：原 10.77.0.24',
    }),
  ],
};
const READY = {
  group: 1, ready: true, problems: [], summary: '组 1 就绪',
  cells: [cell(1, 1, '10.77.0.11'), cell(1, 2, '10.77.0.12'), cell(2, 1, '10.77.0.13'), cell(2, 2, '10.77.0.14')],
};

const cells = (c) =>
  c.page.$$eval('#wall-map .wall-cell', (els) =>
    els.map((el) => ({
      at: el.dataset.row + ',' + el.dataset.col,
      status: el.dataset.status ?? null,
      issues: el.dataset.issues ?? null,
      text: el.querySelector('.wall-status')?.textContent ?? null,
      border: getComputedStyle(el).borderTopColor,
    })),
  );
const summary = (c) =>
  c.page.$eval('#wall-summary', (el) => ({ text: el.textContent, classes: [...el.classList], title: el.title, hidden: el.hidden }));
const statusCalls = async (c) => (await c.calls()).filter((x) => x.command === 'wall_status').map((x) => x.args);

test('the wall map shows each cell\'s status in colour and the backend\'s words, the summary beside the group', async () => {
  await withConsole(async (c) => {
    assert.equal((await summary(c)).hidden, true, 'nothing to sum up before a scan');
    await c.answer('wall_status', { ok: STATUS });
    await c.scan(SCAN);
    await c.page.waitForFunction(() => document.querySelectorAll('#wall-map .wall-status').length === 4);
    assert.deepEqual(await statusCalls(c), [{ group: 1, devices: SCAN }], 'asked once, with the scan');
    const shown = await cells(c);
    assert.deepEqual(shown.map(({ border, ...rest }) => rest), [
      { at: '1,1', status: 'ready', issues: '', text: '就绪' },
      { at: '1,2', status: 'drift', issues: 'drift unknown', text: '偏差：伽马 2.2→1.8' },
      // The device the scan missed: its place on the map is a hole, which the record knows better.
      { at: '2,1', status: 'offline', issues: 'offline missed_cue', text: '离线' },
      { at: '2,2', status: 'replaced', issues: 'replaced missing_tile', text: '已更换：原 10.77.0.24' },
    ]);
    // Each weightiest issue has a colour of its own.
    assert.equal(new Set(shown.map((s) => s.border)).size, 4, JSON.stringify(shown));
    assert.equal(shown[0].border, 'rgb(46, 213, 115)');
    assert.deepEqual(await summary(c), {
      text: '组 1：3 项问题', classes: ['wall-summary', 'not-ready'], title: STATUS.problems.join('\n'), hidden: false,
    });
    // Another group on the map: its own status, never group 1's cells.
    await c.answer('wall_status', { err: { error: '墙面记录损坏：/home/op/.local/share/com.velmora.console/walls.json', kind: 'io' } });
    await c.page.fill('#slice-group', '2');
    await c.page.waitForFunction(() => document.getElementById('wall-summary').textContent === '无法读取墙面状态');
    assert.deepEqual(await summary(c), {
      text: '无法读取墙面状态', classes: ['wall-summary', 'unavailable'],
      title: '墙面记录损坏：/home/op/.local/share/com.velmora.console/walls.json', hidden: false,
    });
    assert.deepEqual(await statusCalls(c), [{ group: 1, devices: SCAN }, { group: 2, devices: SCAN }]);
    // Back to group 1: this scan's answer is known, nothing is asked again.
    await c.page.fill('#slice-group', '1');
    await c.page.waitForFunction(() => document.getElementById('wall-summary').textContent === '组 1：3 项问题');
    assert.equal((await statusCalls(c)).length, 2);
  });
});

test('the automatic refresh asks the status again with each scan it makes', async () => {
  await withConsole(async (c) => {
    await c.answer('wall_status', { ok: STATUS }, { ok: READY });
    await c.scan(SCAN);
    await c.page.waitForFunction(() => document.getElementById('wall-summary').textContent === '组 1：3 项问题');
    const back = [...SCAN, dev('10.77.0.13', 2, 1)];
    await c.answer('scan_devices', { ok: back });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.page.waitForFunction(() => document.getElementById('wall-summary').textContent === '组 1 就绪');
    await c.page.click('label[for="chk-auto-scan"]');
    assert.deepEqual(await statusCalls(c), [{ group: 1, devices: SCAN }, { group: 1, devices: back }]);
    assert.deepEqual((await cells(c)).map((s) => [s.at, s.status, s.text]), [
      ['1,1', 'ready', '就绪'], ['1,2', 'ready', '就绪'], ['2,1', 'ready', '就绪'], ['2,2', 'ready', '就绪'],
    ]);
    assert.deepEqual((await summary(c)).classes, ['wall-summary', 'ready']);
  });
});

// restore_wall's dry run: what would go to each device.
const DRY = {
  group: 1,
  dryRun: true,
  summary: '将向 3 台设备发送',
  devices: [
    { ip: '10.77.0.11', row: 1, col: 1, adopted: false, messages: [], uploads: [], cue: null, result: 'nothing' },
    { ip: '10.77.0.12', row: 1, col: 2, adopted: false, messages: [{ cmd: 'SET_GAMMA', gamma: 2.2 }], uploads: [], cue: null, result: 'would_send' },
    { ip: '10.77.0.13', row: 2, col: 1, adopted: false, messages: [], uploads: [], cue: { cmd: 'STOP', prefix: 'GLOBAL' }, result: 'would_send' },
    {
      ip: '10.77.0.14', row: 2, col: 2, adopted: true,
      messages: [{ cmd: 'SET_CONFIG', config: { matrix_rows: 2, matrix_cols: 2, self_row: 2, self_col: 2 } }],
      uploads: [{ name: 'show_(2,2)_组1_04.mp4', bytes: 52431 }], cue: null, result: 'would_send',
    },
  ],
};
const CONFIRMATION = [
  '恢复组 1 的墙面？',
  '将向 3 台设备发送',
  '10.77.0.12 (1,2)',
  '  {"cmd":"SET_GAMMA","gamma":2.2}',
  '10.77.0.13 (2,1)',
  '  补发 {"cmd":"STOP","prefix":"GLOBAL"}',
  '10.77.0.14 (2,2) · 接管此位置',
  '  {"cmd":"SET_CONFIG","config":{"matrix_rows":2,"matrix_cols":2,"self_row":2,"self_col":2}}',
  '  上传 show_(2,2)_组1_04.mp4（52431 字节）',
].join('\n');
const restoreCalls = async (c) => (await c.calls()).filter((x) => x.command === 'restore_wall').map((x) => x.args);

test('restoring the wall confirms exactly what the dry run would send, then runs it as a job', async () => {
  await withConsole(async (c) => {
    await c.answer('wall_status', { ok: STATUS });
    await c.scan(SCAN);
    // Declined: the dry run alone, nothing sent.
    await c.answer('restore_wall', { ok: DRY });
    await c.dialogAnswers({ confirm: [false] });
    let r = await act(c, () => c.page.click('#btn-restore-wall'), 1);
    assert.deepEqual(r.lines, [['已取消恢复墙面', ['info']]]);
    assert.deepEqual(r.calls, [['restore_wall', { group: 1, dryRun: true, adopt: true, content: true, cue: true }]]);
    const dialogs = (await c.state()).dialogs.filter((d) => d.kind === 'confirm');
    assert.deepEqual(dialogs.map((d) => d.message), [CONFIRMATION]);

    // Accepted, with the cue turned off: the same options go to the real run, with a job id.
    await c.page.click('#restore-cue');
    const done = { ...DRY, dryRun: false, summary: '已向 2 台设备发送' };
    await c.answer('restore_wall', { ok: DRY }, { hold: true });
    await c.answer('wall_status', { ok: READY });
    await c.dialogAnswers({ confirm: [true] });
    await c.clearRecords();
    await c.page.click('#btn-restore-wall');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    assert.equal(await c.page.$eval('#btn-restore-wall', (b) => b.disabled), true, 'one restore at a time');
    const [plan, run] = await restoreCalls(c);
    assert.deepEqual(plan, { group: 1, dryRun: true, adopt: true, content: true, cue: false });
    assert.match(run.jobId, /^j-/, 'named by the registry');
    assert.deepEqual(run, { group: 1, dryRun: false, adopt: true, content: true, cue: false, jobId: run.jobId });
    await c.emit('restore-progress', { jobId: run.jobId, current: 1, total: 2, message: '10.77.0.12：已发送 1 条', ip: '10.77.0.12', stage: 'sent' });
    assert.equal(await c.page.textContent('#restore-status'), '10.77.0.12：已发送 1 条');
    // Another job's progress is not this one's.
    await c.emit('restore-progress', { jobId: 'other', current: 2, total: 2, message: 'x', ip: '10.77.0.1', stage: 'sent' });
    assert.equal(await c.page.textContent('#restore-status'), '10.77.0.12：已发送 1 条');
    const n = (await c.logLines()).length;
    await c.release({ ok: done });
    await c.waitLog(n + 1);
    await c.page.waitForFunction(() => document.getElementById('wall-summary').textContent === '组 1 就绪');
    assert.equal(await c.page.textContent('#restore-status'), '恢复墙面：已向 2 台设备发送');
    assert.equal(await c.page.$eval('#btn-restore-wall', (b) => b.disabled), false);
    // The status afterwards is the devices' own: the backend scans again.
    assert.deepEqual((await statusCalls(c)).at(-1), { group: 1 });
  });
});

test('a restore with nothing to send, or whose dry run or run fails, says so and sends nothing more', async () => {
  await withConsole(async (c) => {
    await c.scan(SCAN);
    const nothing = { ...DRY, summary: '墙面无需恢复', devices: DRY.devices.map((d) => ({ ...d, messages: [], uploads: [], cue: null, result: 'nothing' })) };
    await c.answer('restore_wall', { ok: nothing });
    let r = await act(c, () => c.page.click('#btn-restore-wall'), 1);
    assert.deepEqual(r.lines, [['恢复墙面：墙面无需恢复', ['info']]]);
    assert.equal(r.calls.length, 1);
    assert.deepEqual((await c.state()).dialogs, []);

    await c.answer('restore_wall', { err: { error: '墙面记录损坏：walls.json', kind: 'io' } });
    r = await act(c, () => c.page.click('#btn-restore-wall'), 1);
    assert.deepEqual(r.lines, [['恢复墙面失败：墙面记录损坏：walls.json', ['error']]]);
    assert.deepEqual((await c.state()).dialogs, []);

    // The run fails for one device: the whole restore has failed, naming it.
    await c.answer('restore_wall', { ok: DRY }, { err: { error: '10.77.0.14：连接超时', kind: 'partial' } });
    await c.dialogAnswers({ confirm: [true] });
    r = await act(c, () => c.page.click('#btn-restore-wall'), 1);
    assert.deepEqual(r.lines, [['恢复墙面失败：10.77.0.14：连接超时', ['error']]]);
    assert.equal(await c.page.textContent('#restore-status'), '恢复墙面失败：10.77.0.14：连接超时');

    await c.page.fill('#slice-group', '');
    r = await act(c, () => c.page.click('#btn-restore-wall'), 1);
    assert.deepEqual(r, { lines: [['恢复墙面失败：组号无效', ['warning']]], calls: [] });
  });
});

const FOLDER = {
  folder: '/home/op/.local/share/com.velmora.console/snapshots',
  snapshots: [
    { filename: 'snapshot_20270103_200105.json', timestamp: '2027-01-03T20:01:05Z', groupId: 1, matrixRows: 2, matrixCols: 2, devices: 4 },
    { filename: '开场 A.json', timestamp: '2027-01-03T20:10:00Z', groupId: 1, matrixRows: 2, matrixCols: 2, devices: 4 },
    { filename: 'broken.json', error: '解析失败：第 1 行' },
  ],
};

test('the snapshot tab lists the stored snapshots by name, saves under a name and applies one from the list', async () => {
  await withConsole(async (c) => {
    await c.scan(SCAN);
    await c.answer('snapshot_folder', { ok: FOLDER });
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    await c.page.waitForFunction(() => document.querySelectorAll('#snapshot-list .snapshot-item').length === 3);
    assert.deepEqual(
      await c.page.$$eval('#snapshot-list .snapshot-item', (els) => els.map((el) => [el.dataset.filename, el.textContent, el.className])),
      [
        ['snapshot_20270103_200105.json', 'snapshot_20270103_200105组 1 · 2×2 · 2027-01-03T20:01:05Z', 'snapshot-item'],
        ['开场 A.json', '开场 A组 1 · 2×2 · 2027-01-03T20:10:00Z', 'snapshot-item'],
        ['broken.json', 'broken解析失败：第 1 行', 'snapshot-item unreadable'],
      ],
    );
    const saves = async () => (await c.calls()).filter((x) => x.command === 'save_snapshot').map((x) => x.args);

    // A new name: saved under it, and the list read again. The entries are the backend's, with
    // what the wall record holds as sent (a brightness and its own captured list), untouched.
    const filled = {
      ip: '10.77.0.12', row: 1, col: 2, blend_pct: 20, enable_feather: true, show_red_zone: false,
      color_r: 1, color_g: 1, color_b: 1, brightness: 0.8, gamma: 1.8,
      captured: ['ip', 'row', 'col', 'blend_pct', 'gamma', 'brightness'],
    };
    await c.answer('group_snapshot', {
      ok: { captured: ['ip', 'row', 'col', 'blend_pct', 'gamma'], devices: [filled], groupId: 1, matrixCols: 2, matrixRows: 2 },
    });
    await c.page.fill('#snapshot-name', '  终场  ');
    await c.answer('snapshot_folder', { ok: FOLDER }, { ok: FOLDER });
    let r = await act(c, () => c.page.click('#btn-save-snapshot'), 1);
    assert.deepEqual(r.lines, [['快照保存：快照已保存：snapshot_20240501_083015.json', ['success']]]);
    assert.deepEqual(r.calls.find((x) => x[0] === 'group_snapshot')[1], { devices: SCAN, group: 1 });
    assert.deepEqual((await saves()).at(-1).devices, [filled]);
    assert.equal((await saves()).at(-1).name, '终场');
    assert.equal((await saves()).at(-1).replace, undefined);
    assert.deepEqual(r.calls.map((x) => x[0]), ['snapshot_folder', 'group_snapshot', 'save_snapshot', 'snapshot_folder']);

    // A stored name: replaced only on the operator's word.
    await c.page.fill('#snapshot-name', '开场 A');
    await c.answer('snapshot_folder', { ok: FOLDER });
    await c.dialogAnswers({ confirm: [false] });
    r = await act(c, () => c.page.click('#btn-save-snapshot'), 1);
    assert.deepEqual(r, { lines: [['已取消快照保存：名称 开场 A 已存在', ['info']]], calls: [['snapshot_folder', {}]] });
    await c.answer('snapshot_folder', { ok: FOLDER }, { ok: FOLDER });
    await c.dialogAnswers({ confirm: [true] });
    r = await act(c, () => c.page.click('#btn-save-snapshot'), 1);
    const replaced = (await saves()).at(-1);
    assert.deepEqual([replaced.name, replaced.replace], ['开场 A', true]);
    assert.deepEqual((await c.state()).dialogs, [{ kind: 'confirm', message: '已有名为 开场 A 的快照，替换它？' }]);
    // Without a name, the save is unnamed and asks no list.
    await c.page.fill('#snapshot-name', '');
    await c.answer('snapshot_folder', { ok: FOLDER });
    r = await act(c, () => c.page.click('#btn-save-snapshot'), 1);
    assert.equal('name' in (await saves()).at(-1), false);
    assert.deepEqual(r.calls.map((x) => x[0]), ['group_snapshot', 'save_snapshot', 'snapshot_folder']);

    // A stored snapshot from the list is read by its name and offered as an import is.
    const record = { version: '1.0', timestamp: '2027-01-03T20:10:00Z', group_id: 1, matrix_rows: 2, matrix_cols: 2, devices: [], captured: [] };
    await c.answer('load_snapshot', { ok: record });
    await c.dialogAnswers({ confirm: [false] });
    r = await act(c, () => c.page.click('#snapshot-list li[data-filename="开场 A.json"]'), 1);
    assert.deepEqual(r.calls[0], ['load_snapshot', { filename: '开场 A.json' }]);
    assert.deepEqual(r.lines, [['已取消快照应用', ['info']]]);
    assert.equal(await c.page.textContent('#snapshot-status'), '组 1 · 2×2 · 0 台设备 · 2027-01-03T20:10:00Z');
  });
});

test('the selected device\'s settings say where each value came from, never a sent value as read', async () => {
  await withConsole(async (c) => {
    await c.scan(SCAN);
    const at = (value, source, origin) => ({ value, source, at: '2027-01-03T20:01:05Z', face: 'window', origin });
    await c.answer('wall_record', {
      ok: {
        ip: '10.77.0.12', group: 1, row: 1, col: 2,
        settings: {
          gamma: at(2.2, 'sent', '20:01 由窗口发送'),
          brightness: at(0.9, 'sent', '20:01 由窗口发送'),
          self_row: at(1, 'scan', '扫描读取 20:01'),
        },
        content: { stored: [], listed: null },
        lastScan: null,
      },
    });
    await c.select('10.77.0.12');
    await c.page.waitForFunction(() => document.querySelectorAll('.setting-origin').length === 3);
    const origin = (id) => c.page.$eval(`.setting-item:has(#${id})`, (el) => el.querySelector('.setting-origin')?.textContent ?? null);
    assert.equal(await origin('cfg-gamma'), '2.20 · 20:01 由窗口发送');
    assert.equal(await origin('cfg-brightness'), '0.90 · 20:01 由窗口发送');
    assert.equal(await origin('cfg-self-row'), '1 · 扫描读取 20:01');
    assert.equal(await origin('cfg-color-r'), null);
    // A scanned field keeps what the scan reported; one no scan reports shows the recorded value.
    // Both with the decimals of their fields ("2.20").
    assert.equal(await c.page.inputValue('#cfg-gamma'), '1.80');
    assert.equal(await c.page.inputValue('#cfg-brightness'), '0.90');
    assert.equal(await c.page.inputValue('#cfg-color-r'), '');
    // A device the record does not hold: no origins.
    await c.answer('wall_record', { err: { error: '墙面记录中没有设备 10.77.0.14', kind: 'not_found' } });
    await c.select('10.77.0.14');
    await c.settle();
    assert.equal(await c.page.$$eval('.setting-origin', (els) => els.length), 0);
  });
});

test('a wall record the console cannot keep is said in the log, once per event, as a warning', async () => {
  await withConsole(async (c) => {
    const r = await act(c, () => c.emit('wall-record-problem', { message: '墙面记录损坏：/data/walls.json' }), 1);
    assert.deepEqual(r.lines, [['墙面记录：墙面记录损坏：/data/walls.json', ['warning']]]);
    assert.deepEqual(r.calls, [], 'nothing is asked of the backend');
  });
});
