// SPDX-License-Identifier: MIT
// Slicing from the tab and importing a snapshot that is then applied.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, act, message, level } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withConsole = (fn) => withPage(browser, fn);

const VIDEO = '/home/op/视频/show.mp4';
const VIDEO_FILTER = { multiple: false, filters: [{ name: 'Video Files', extensions: ['mp4', 'mov', 'avi', 'mkv'] }] };
const startDisabled = (c) => c.page.$eval('#btn-start-slice', (b) => b.disabled);

async function chooseVideo(c, path) {
  await c.dialogAnswers({ open: [path] });
  const n = (await c.logLines()).length;
  await c.page.click('#btn-select-video');
  await c.waitLog(n + 1);
}

// ---------------------------------------------------------------- slicing

test('the start and distribute buttons sit in the first slicing row after the prefix box', async () => {
  await withConsole(async (c) => {
    const row = await c.page.$$eval('#tab-video-slice > .form-row:first-child > *', (els) =>
      els.map((e) => [e.id, e.tagName, e.className, e.textContent]),
    );
    assert.deepEqual(row, [
      ['btn-select-video', 'BUTTON', 'action-btn', '选择视频文件'],
      ['slice-prefix', 'INPUT', '', ''],
      ['btn-start-slice', 'BUTTON', 'action-btn', '✂️ 开始切割'],
      ['btn-distribute', 'BUTTON', 'action-btn wall-btn', '🚀 切割并分发到墙'],
      ['distribute-target', 'SPAN', 'distribute-target', '未扫描'],
      ['btn-cancel-distribute', 'BUTTON', 'action-btn cancel-btn', '取消分发'],
    ]);
    assert.equal(await startDisabled(c), false);
  });
});

test('distribution looks unlike the local cut and names the wall it will fill', async () => {
  await withConsole(async (c) => {
    const look = (sel) => c.page.$eval(sel, (el) => getComputedStyle(el).backgroundColor);
    const [cut, wall, select] = [await look('#btn-start-slice'), await look('#btn-distribute'), await look('#btn-select-video')];
    assert.equal(cut, select, 'the local actions share their colour');
    assert.notEqual(wall, cut, 'distribution has a colour of its own');
    assert.equal(wall, 'rgb(255, 127, 17)');
    // Side by side in the row, the wall named right after the button.
    const [b, t] = await c.page.$$eval('#btn-distribute, #distribute-target', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    assert.ok(t.left >= b.right && t.left - b.right < 20 && Math.abs(t.top + t.height / 2 - (b.top + b.height / 2)) < 4, JSON.stringify([b, t]));

    const target = () => c.page.$eval('#distribute-target', (el) => [el.textContent, el.className, el.title]);
    const dev = (ip, group, row, col) => ({ ip, group, row, col, isMaster: false, blendPct: 20, gamma: 2.2 });
    const wallDevices = [dev('10.77.0.11', 1, 1, 1), dev('10.77.0.12', 1, 1, 2), dev('10.77.0.13', 1, 2, 1), dev('10.77.0.14', 1, 2, 2), dev('10.77.0.15', 2, 1, 3)];
    await c.scan([]);
    assert.deepEqual(await target(), ['未发现设备', 'distribute-target', '分发会填满的墙']);
    await c.scan(wallDevices);
    assert.deepEqual(await target(), ['组 1 · 2×2 · 4 台', 'distribute-target', '分发会填满的墙']);
    // The tab's rows and columns are the local cut's: they do not change the wall.
    await c.page.fill('#slice-rows', '3');
    await c.page.fill('#slice-cols', '5');
    await c.settle();
    assert.deepEqual((await target())[0], '组 1 · 2×2 · 4 台');
    await c.page.fill('#slice-group', '2');
    await c.settle();
    assert.deepEqual(await target(), [
      '组 2 · 1×3 · 1 台 ⚠', 'distribute-target has-problems', '(1,1)、(1,2) 无设备',
    ]);
    await c.page.fill('#slice-group', '9');
    await c.settle();
    assert.deepEqual((await target())[0], '组 9 · 无设备');
  });
});

test('slicing without a chosen video warns and calls nothing, also after a cancelled choice', async () => {
  await withConsole(async (c) => {
    let r = await act(c, () => c.page.click('#btn-start-slice'), 1);
    assert.deepEqual(r, { lines: [['请先选择视频文件', ['warning']]], calls: [] });
    await c.dialogAnswers({ open: [null] });
    await c.page.click('#btn-select-video');
    await c.settle();
    assert.deepEqual((await c.state()).dialogs, [{ kind: 'open', options: VIDEO_FILTER }]);
    r = await act(c, () => c.page.click('#btn-start-slice'), 1);
    assert.deepEqual(r, { lines: [['请先选择视频文件', ['warning']]], calls: [] });
    assert.equal(await startDisabled(c), false);
  });
});

const DEFAULT_ARGS = {
  inputPath: VIDEO, prefix: '', group: 1, rows: 1, cols: 2, blendPct: 20, outWidth: 1920, outHeight: 1080,
};

// [case, values to put into the inputs, members that differ from the defaults]
const SLICE_ARGS = [
  ['the defaults', {}, {}],
  ['a prefix trimmed of white space, ideographic space included', { 'slice-prefix': ' \u3000演出 A\u3000 ' }, { prefix: '演出 A' }],
  ['3840×2160 with a bigger matrix', { 'slice-res': '2160', 'slice-group': '3', 'slice-rows': '2', 'slice-cols': '3', 'slice-blend': '0' },
    { group: 3, rows: 2, cols: 3, blendPct: 0, outWidth: 3840, outHeight: 2160 }],
  // The page sets no limits of its own: what is typed goes to the bridge, which judges it.
  ['values outside the input hints', { 'slice-rows': '40', 'slice-blend': '90', 'slice-group': '0' }, { rows: 40, blendPct: 90, group: 0 }],
  ['a fraction', { 'slice-cols': '2.5' }, { cols: 2.5 }],
  ['empty inputs become null', { 'slice-rows': '', 'slice-blend': '' }, { rows: null, blendPct: null }],
  // The two choices after the eight: sent only when chosen.
  ['the source\'s rate, cut automatically', { 'slice-fps': 'source', 'slice-jobs': '0' }, { jobs: 0, frameRate: 'source' }],
  ['60 fps, four at once', { 'slice-jobs': '4', 'slice-fps': '60' }, { jobs: 4, frameRate: 60 }],
];

test('slice_video gets the chosen path and the tab\'s values', async () => {
  for (const [name, inputs, changes] of SLICE_ARGS) {
    await withConsole(async (c) => {
      await chooseVideo(c, VIDEO);
      for (const [id, value] of Object.entries(inputs)) {
        if (['slice-res', 'slice-fps', 'slice-jobs'].includes(id)) await c.page.selectOption('#' + id, value);
        else await c.page.fill('#' + id, value);
      }
      await c.answer('slice_video', { ok: [] });
      const r = await act(c, () => c.page.click('#btn-start-slice'), 1);
      const calls = await c.calls();
      assert.deepEqual(calls.map((x) => x.command), ['new_job_id', 'slice_video'], name);
      // Members in the order the command decodes them, then the job id the registry gave.
      assert.match(calls[1].args.jobId, /^j-fake00-\d+$/, name);
      assert.equal(calls[1].argsJson, JSON.stringify({ ...DEFAULT_ARGS, ...changes, jobId: calls[1].args.jobId }), name);
      assert.deepEqual(r.lines, [['切割完成：0 个文件', ['success']]], name);
    });
  }
});

test('a running slice disables the button, shows progress, then logs every file', async () => {
  await withConsole(async (c) => {
    await chooseVideo(c, VIDEO);
    await c.answer('slice_video', { hold: true });
    await c.clearRecords();
    await c.page.click('#btn-start-slice');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    assert.equal(await startDisabled(c), true);

    // Neither a click on the disabled button nor one that gets past it starts a second job.
    await c.page.click('#btn-start-slice', { force: true });
    await c.page.evaluate(() => {
      const b = document.getElementById('btn-start-slice');
      b.disabled = false;
      b.click();
      b.disabled = true;
    });
    await c.settle();
    assert.deepEqual((await c.calls()).map((x) => x.command), ['new_job_id', 'slice_video']);

    await c.emit('slice-progress', { current: 0, message: '正在切割：show_(1,1)_组1_01.mp4 (1/2)', total: 2 });
    await c.emit('slice-progress', { current: 1, message: '✅ show_(1,1)_组1_01.mp4 完成', total: 2 });
    const progress = await c.page.evaluate(() => [
      document.getElementById('slice-progress-bar').value,
      document.getElementById('slice-status').textContent,
    ]);
    assert.deepEqual(progress, [50, '✅ show_(1,1)_组1_01.mp4 完成']);

    const files = ['/home/op/视频/show_(1,1)_组1_01.mp4', '/home/op/视频/show_(1,2)_组1_02.mp4'];
    const n = (await c.logLines()).length;
    await c.release({ ok: files });
    await c.waitLog(n + 3);
    const lines = (await c.logLines()).slice(n).map((l) => [message(l), level(l)]);
    // The files, then the final line; the status line and the bar say the job is done.
    assert.deepEqual(lines, [
      [files[0], ['info']],
      [files[1], ['info']],
      ['切割完成：2 个文件', ['success']],
    ]);
    assert.equal(await c.page.textContent('#slice-status'), '切割完成：2 个文件');
    assert.deepEqual(await c.page.$eval('#slice-progress-bar', (b) => [b.value, b.className]), [100, 'job-done']);
    assert.equal(await startDisabled(c), false);
  });
});

// [case, failure text]
const SLICE_FAILURES = [
  ['FFmpeg fails on a tile', '切割 show_(1,2)_组1_02.mp4 时发生错误。'],
  ['the bridge refuses an empty input', 'invalid args `rows` for command `slice_video`: invalid type: null, expected i32'],
];

test('a failed slice logs the failure text and enables the button again', async () => {
  await withConsole(async (c) => {
    await chooseVideo(c, VIDEO);
    for (const [name, why] of SLICE_FAILURES) {
      await c.answer('slice_video', { hold: true });
      await c.page.click('#btn-start-slice');
      await c.page.waitForFunction(() => window.__fake.held.length === 1);
      assert.equal(await startDisabled(c), true, name);
      const n = (await c.logLines()).length;
      await c.release({ err: why });
      await c.waitLog(n + 1);
      const lines = (await c.logLines()).slice(n).map((l) => [message(l), level(l)]);
      assert.deepEqual(lines, [[`切割失败：${why}`, ['error']]], name);
      assert.equal(await startDisabled(c), false, name);
    }
  });
});

test('the latest chosen video is sliced; a cancelled choice keeps the previous one', async () => {
  await withConsole(async (c) => {
    await chooseVideo(c, '/a/first.mp4');
    await chooseVideo(c, '/b/second.mov');
    await c.dialogAnswers({ open: [null] });
    await c.page.click('#btn-select-video');
    await c.settle();
    await c.answer('slice_video', { ok: [] });
    const r = await act(c, () => c.page.click('#btn-start-slice'), 1);
    assert.deepEqual(r.calls.map((x) => x[0]), ['new_job_id', 'slice_video']);
    assert.equal(r.calls[1][1].inputPath, '/b/second.mov');
  });
});

// ---------------------------------------------------------------- snapshot import

const SNAPSHOT_FILTER = {
  multiple: false,
  filters: [{ name: 'Snapshot Files', extensions: ['json'] }],
  startIn: 'snapshots',
};
const device = (ip, row, col) => ({
  ip, row, col, blend_pct: 20, enable_feather: true, show_red_zone: false,
  color_r: 1.0, color_g: 1.0, color_b: 1.0, brightness: 1.0, gamma: 2.2,
});
const RECORD = {
  version: '1.1.0',
  timestamp: '2024-05-01T08:30:15+00:00',
  group_id: 3,
  matrix_rows: 1,
  matrix_cols: 2,
  devices: [device('10.77.0.11', 1, 1), device('10.77.0.12', 1, 2)],
};
const PATH = '/home/op/.local/share/com.velmora.console/snapshots/snapshot_20240501_083015.json';

async function openSnapshotTab(c) {
  await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
}
const status = (c) => c.page.textContent('#snapshot-status');

test('snapshot import: cancelling the dialog does nothing', async () => {
  await withConsole(async (c) => {
    await openSnapshotTab(c);
    await c.dialogAnswers({ open: [null] });
    const r = await act(c, () => c.page.click('#btn-load-snapshot'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    assert.deepEqual((await c.state()).dialogs, [{ kind: 'open', options: SNAPSHOT_FILTER }]);
    assert.equal(await status(c), '快照操作区域');
  });
});

// [case, failure text of import_snapshot]
const IMPORT_FAILURES = [
  ['not a snapshot', '解析失败：missing field `group_id` at line 1 column 2'],
  ['a FIFO', '读取文件失败：not a regular file'],
  ['not UTF-8', '读取文件失败：stream did not contain valid UTF-8'],
  ['gone', '快照文件不存在：/home/op/gone.json'],
];

test('a snapshot that cannot be read logs why and applies nothing', async () => {
  await withConsole(async (c) => {
    await openSnapshotTab(c);
    for (const [name, why] of IMPORT_FAILURES) {
      await c.dialogAnswers({ open: [PATH] });
      await c.answer('import_snapshot', { err: why });
      const r = await act(c, () => c.page.click('#btn-load-snapshot'), 1);
      assert.deepEqual(r.calls, [['import_snapshot', { path: PATH }]], name);
      assert.deepEqual(r.lines, [[`快照读取失败：${why}`, ['error']]], name);
      assert.deepEqual((await c.state()).dialogs.map((d) => d.kind), ['open'], `${name}: no confirmation`);
      assert.equal(await status(c), '快照操作区域', name);
    }
  });
});

test('a read snapshot is summarised; declining the confirmation applies nothing', async () => {
  await withConsole(async (c) => {
    await openSnapshotTab(c);
    await c.dialogAnswers({ open: [PATH], confirm: [false] });
    await c.answer('import_snapshot', { ok: RECORD });
    const r = await act(c, () => c.page.click('#btn-load-snapshot'), 1);
    // The confirmation asks the apply's dry run, under a job id no job of the page's holds.
    assert.deepEqual(r.calls.map(([command]) => command), ['import_snapshot', 'new_job_id', 'apply_snapshot']);
    assert.deepEqual(r.calls[2][1], { snapshot: RECORD, dryRun: true, jobId: 'j-fake00-1' });
    assert.deepEqual(r.lines, [['已取消快照应用', ['info']]]);
    assert.equal(await status(c), '组 3 · 1×2 · 2 台设备 · 2024-05-01T08:30:15+00:00');
    // A snapshot that does not say what was read sends every setting of its entries unread.
    const sent = (ip, col) =>
      ip + ' 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=1 SET_SELF_COL=' + col +
      ' SET_BLEND_PCT=20 SET_ENABLE_FEATHER=true SET_SHOW_RED_ZONE=false SET_COLOR_R=1 SET_COLOR_G=1 SET_COLOR_B=1' +
      ' SET_BRIGHTNESS=1 SET_GAMMA=2.2';
    const unread = '  从未读取、将按快照发送：本机所在行、本机所在列、边缘融合带宽、融合带羽化 (渐隐)、红色融合区提示、Red 通道、Green 通道、Blue 通道、整体亮度、Gamma 曲线';
    assert.deepEqual((await c.state()).dialogs, [
      { kind: 'open', options: SNAPSHOT_FILTER },
      { kind: 'confirm', message: ['将快照应用到 2 台设备？', '尚未扫描设备：无法与设备现状比较',
        sent('10.77.0.11', 1), unread, sent('10.77.0.12', 2), unread].join('\n') },
    ]);
  });
});

const scanned = (ip, row, col, gamma, extra = {}) => ({
  ip, group: 3, row, col, isMaster: false, blendPct: 20, gamma, ...extra,
});

// [case, devices of the latest scan, record, lines of the confirmation after its first]
const CONFIRMATIONS = [
  ['changes against the scan, a device that did not answer, settings never read',
    [scanned('10.77.0.11', 1, 1, 2.2, { isMaster: true }), scanned('10.77.0.12', 1, 1, 1.8), scanned('10.77.0.99', 1, 3, 2.2)],
    { ...RECORD, captured: ['ip', 'row', 'col', 'blend_pct', 'gamma'],
      devices: [device('10.77.0.11', 1, 1), device('10.77.0.12', 1, 2), device('10.77.0.13', 2, 1)] },
    ['10.77.0.12：列 1→2，Gamma 1.8→2.2',
      '10.77.0.13：未应答',
      // Only what the apply sends is named, and nothing it sends was unread.
      '10.77.0.11 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=1 SET_SELF_COL=1 SET_BLEND_PCT=20 SET_GAMMA=2.2',
      '10.77.0.12 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=1 SET_SELF_COL=2 SET_BLEND_PCT=20 SET_GAMMA=2.2',
      '10.77.0.13 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=2 SET_SELF_COL=1 SET_BLEND_PCT=20 SET_GAMMA=2.2']],
  ['another group and blend; everything captured',
    [scanned('10.77.0.11', 1, 1, 2.2, { group: 4, blendPct: 15 }), scanned('10.77.0.12', 1, 2, 2.2)],
    { ...RECORD, captured: ['ip', 'row', 'col', 'blend_pct', 'enable_feather', 'show_red_zone', 'color_r', 'color_g', 'color_b', 'brightness', 'gamma'] },
    ['10.77.0.11：组 4→3，融合 15%→20%',
      // A setting no scan reports, captured because this console sent it, is still unread.
      '10.77.0.11 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=1 SET_SELF_COL=1 SET_BLEND_PCT=20' +
        ' SET_ENABLE_FEATHER=true SET_SHOW_RED_ZONE=false SET_COLOR_R=1 SET_COLOR_G=1 SET_COLOR_B=1 SET_BRIGHTNESS=1 SET_GAMMA=2.2',
      '  从未读取、将按快照发送：融合带羽化 (渐隐)、红色融合区提示、Red 通道、Green 通道、Blue 通道、整体亮度',
      '10.77.0.12 将收到：SET_GROUP_ID=3 SET_MATRIX_ROWS=1 SET_MATRIX_COLS=2 SET_SELF_ROW=1 SET_SELF_COL=2 SET_BLEND_PCT=20' +
        ' SET_ENABLE_FEATHER=true SET_SHOW_RED_ZONE=false SET_COLOR_R=1 SET_COLOR_G=1 SET_COLOR_B=1 SET_BRIGHTNESS=1 SET_GAMMA=2.2',
      '  从未读取、将按快照发送：融合带羽化 (渐隐)、红色融合区提示、Red 通道、Green 通道、Blue 通道、整体亮度']],
];

test('the confirmation shows what the snapshot changes against the latest scan', async () => {
  for (const [name, devices, record, lines] of CONFIRMATIONS) {
    await withConsole(async (c) => {
      await c.scan(devices);
      await openSnapshotTab(c);
      await c.dialogAnswers({ open: [PATH], confirm: [false] });
      await c.answer('import_snapshot', { ok: record });
      await c.clearRecords();
      await act(c, () => c.page.click('#btn-load-snapshot'), 1);
      const confirms = (await c.state()).dialogs.filter((d) => d.kind === 'confirm');
      assert.deepEqual(confirms.map((d) => d.message.split('\n')), [
        [`将快照应用到 ${record.devices.length} 台设备？`, ...lines],
      ], name);
      // The backend compared: the page sent the scan and the snapshot's devices.
      const compared = (await c.calls()).filter((x) => x.command === 'compare_scans');
      assert.equal(compared.length, 1, name);
      assert.deepEqual(compared[0].args.before.map((d) => d.ip), devices.map((d) => d.ip), name);
      assert.deepEqual(compared[0].args.after.map((d) => d.ip), record.devices.map((d) => d.ip), name);
    });
  }
});

// The single-parameter commands apply_snapshot reports per device (the page does not show them).
const SENT = ['{"cmd":"SET_SELF_ROW","row":1}', '{"cmd":"SET_GAMMA","gamma":2.2}'];

// [case, apply_snapshot results, device lines, final line]
const APPLY_RESULTS = [
  ['every device applied',
    [{ ip: '10.77.0.11', commands: SENT, result: 'ok' }, { ip: '10.77.0.12', commands: SENT, result: 'ok' }],
    [['快照应用：10.77.0.11 成功', ['success']], ['快照应用：10.77.0.12 成功', ['success']]],
    ['快照应用完成：2/2 台设备', ['success']]],
  ['one device unreachable, the other still applied',
    [{ ip: '10.77.0.11', commands: SENT.slice(0, 1), result: '连接超时：connection timed out' }, { ip: '10.77.0.12', commands: SENT, result: 'ok' }],
    [['快照应用失败：10.77.0.11：连接超时：connection timed out', ['error']], ['快照应用：10.77.0.12 成功', ['success']]],
    ['快照应用完成：1/2 台设备', ['warning']]],
];

test('accepting applies the record as read and reports every device', async () => {
  for (const [name, results, deviceLines, finalLine] of APPLY_RESULTS) {
    await withConsole(async (c) => {
      await openSnapshotTab(c);
      await c.dialogAnswers({ open: [PATH], confirm: [true] });
      await c.answer('import_snapshot', { ok: RECORD });
      await c.answer('apply_snapshot', { ok: results });
      const r = await act(c, () => c.page.click('#btn-load-snapshot'), 3);
      const calls = (await c.calls()).filter((x) => !(x.command === 'apply_snapshot' && x.args.dryRun) && x.command !== 'unconfirmed_settings');
      // The confirmation's dry run took a job id of its own first.
      assert.deepEqual(calls.map((x) => x.command), ['import_snapshot', 'new_job_id', 'new_job_id', 'apply_snapshot'], name);
      assert.match(calls[3].args.jobId, /^j-fake00-\d+$/, name);
      assert.equal(calls[3].argsJson, JSON.stringify({ snapshot: RECORD, dryRun: false, jobId: calls[3].args.jobId }), name);
      assert.deepEqual(r.lines, [...deviceLines, finalLine], name);
      assert.equal(await status(c), '组 3 · 1×2 · 2 台设备 · 2024-05-01T08:30:15+00:00 · ' + finalLine[0], name);
    });
  }
});

test('apply failing as a whole logs its text; an empty snapshot applies to nobody', async () => {
  await withConsole(async (c) => {
    await openSnapshotTab(c);
    const why = 'invalid args `snapshot` for command `apply_snapshot`: missing field `devices`';
    await c.dialogAnswers({ open: [PATH], confirm: [true] });
    await c.answer('import_snapshot', { ok: RECORD });
    await c.answer('apply_snapshot', { err: why });
    let r = await act(c, () => c.page.click('#btn-load-snapshot'), 1);
    assert.deepEqual(r.lines, [[`快照应用失败：${why}`, ['error']]]);

    const empty = { ...RECORD, group_id: 7, matrix_rows: 2, matrix_cols: 4, devices: [] };
    await c.dialogAnswers({ open: [PATH], confirm: [true] });
    await c.answer('import_snapshot', { ok: empty });
    await c.answer('apply_snapshot', { ok: [] });
    r = await act(c, () => c.page.click('#btn-load-snapshot'), 1);
    assert.deepEqual(r.lines, [['快照应用完成：0/0 台设备', ['success']]]);
    assert.equal(await status(c), '组 7 · 2×4 · 0 台设备 · 2024-05-01T08:30:15+00:00 · 快照应用完成：0/0 台设备');
    const confirms = (await c.state()).dialogs.filter((d) => d.kind === 'confirm');
    assert.deepEqual(confirms.map((d) => d.message.split('\n')[0]), ['将快照应用到 0 台设备？']);
  });
});

test('texts from a snapshot file stay text', async () => {
  await withConsole(async (c) => {
    await openSnapshotTab(c);
    const hostile = { ...RECORD, timestamp: '<b>now</b>', devices: [device('<img src=x>', 1, 1)] };
    await c.dialogAnswers({ open: [PATH], confirm: [true] });
    await c.answer('import_snapshot', { ok: hostile });
    await c.answer('apply_snapshot', { ok: [{ ip: '<img src=x>', commands: [], result: '<b>bad</b>' }] });
    const r = await act(c, () => c.page.click('#btn-load-snapshot'), 2);
    assert.equal(await status(c), '组 3 · 1×2 · 1 台设备 · <b>now</b> · 快照应用完成：0/1 台设备');
    assert.deepEqual(r.lines[0], ['快照应用失败：<img src=x>：<b>bad</b>', ['error']]);
    const markup = await c.page.evaluate(() => document.querySelectorAll('#snapshot-status b, #log-content b, #log-content img').length);
    assert.equal(markup, 0);
  });
});
