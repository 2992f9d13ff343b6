// SPDX-License-Identifier: MIT
// Cutting and distributing to the wall from the slicing tab, the wall map, and the automatic
// refresh of the device list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, act, message, level, PREVIEW } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withConsole = (fn) => withPage(browser, fn);

const VIDEO = '/home/op/视频/show.mp4';
const dev = (ip, group, row, col, extra = {}) => ({
  ip, group, row, col, isMaster: false, blendPct: 20, gamma: 2.2, ...extra,
});
// A 2 x 2 wall of group 1 (its master at (1,1)) and a device of group 2.
const WALL = [
  dev('10.77.0.11', 1, 1, 1, { isMaster: true }),
  dev('10.77.0.12', 1, 1, 2),
  dev('10.77.0.13', 1, 2, 1),
  dev('10.77.0.14', 1, 2, 2),
  dev('10.77.0.15', 2, 1, 1),
];
// tile_plan's answer for 320 x 180 cut into 2 x 2 tiles of 1920 x 1080 with 20 % blend.
const PLAN = [
  { row: 1, col: 1, x: 0, y: 0, w: 172.8, h: 97.2 },
  { row: 1, col: 2, x: 147.2, y: 0, w: 172.8, h: 97.2 },
  { row: 2, col: 1, x: 0, y: 82.8, w: 172.8, h: 97.2 },
  { row: 2, col: 2, x: 147.2, y: 82.8, w: 172.8, h: 97.2 },
];

async function chooseVideo(c, path = VIDEO) {
  await c.dialogAnswers({ open: [path] });
  const n = (await c.logLines()).length;
  await c.page.click('#btn-select-video');
  await c.waitLog(n + 1);
  await c.settle();
}

const cells = (c) =>
  c.page.$$eval('#wall-map .wall-cell', (els) =>
    els.map((el) => ({
      row: el.dataset.row,
      col: el.dataset.col,
      ip: el.dataset.ip ?? null,
      classes: [...el.classList].filter((k) => k !== 'wall-cell'),
      text: el.querySelector('.wall-label')?.textContent ?? el.textContent,
    })),
  );
const disabled = (c, id) => c.page.$eval('#' + id, (b) => b.disabled);

// ---------------------------------------------------------------- refusals and confirmation

test('distributing without a video or without a scanned device of the group is refused', async () => {
  await withConsole(async (c) => {
    let r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r, { lines: [['请先选择视频文件', ['warning']]], calls: [] });
    await chooseVideo(c);
    r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r, { lines: [['请先扫描设备', ['warning']]], calls: [] });
    await c.scan(WALL);
    await c.page.fill('#slice-group', '7');
    r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r, { lines: [['请先扫描设备', ['warning']]], calls: [] });
    assert.deepEqual((await c.state()).dialogs.filter((d) => d.kind === 'confirm'), []);
  });
});

test('the confirmation names the wall; yes invokes distribute_video, no sends nothing', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    await c.page.fill('#slice-prefix', ' 演出 ');
    await c.page.selectOption('#slice-res', '2160');
    await c.page.fill('#slice-blend', '15');
    await c.clearRecords();
    await c.dialogAnswers({ confirm: [false] });
    await c.page.click('#btn-distribute');
    await c.settle();
    let state = await c.state();
    assert.deepEqual(state.dialogs, [
      { kind: 'confirm', message: '组 1：2×2，4 台设备，每块 3840×2160，融合 15%，帧率 25 fps（源视频）。开始？' },
    ]);
    assert.deepEqual(state.calls.filter((x) => x.command === 'distribute_video'), []);

    await c.answer('distribute_video', { hold: true });
    await c.dialogAnswers({ confirm: [true] });
    await c.page.click('#btn-distribute');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    state = await c.state();
    const call = state.calls.find((x) => x.command === 'distribute_video');
    assert.match(call.args.jobId, /\S/);
    // Members in the order the command decodes them.
    assert.equal(
      call.argsJson,
      JSON.stringify({
        jobId: call.args.jobId, inputPath: VIDEO, group: 1, prefix: '演出',
        outWidth: 3840, outHeight: 2160, blendPct: 15,
      }),
    );
    assert.equal(await disabled(c, 'btn-distribute'), true);
    assert.equal(await disabled(c, 'btn-cancel-distribute'), false);
    await c.release({ err: { error: '已取消', kind: 'cancelled' } });
    await c.settle();
  });
});

// The rate and the runs at once go to the command only when chosen; the confirmation names the
// rate the tiles will have.
const CUT_CHOICES = [
  ['a fixed rate', { 'slice-fps': '50' }, { frameRate: 50 }, '50 fps'],
  ['the source\'s rate, cut automatically', { 'slice-fps': 'source', 'slice-jobs': '0' }, { cutJobs: 0, frameRate: 'source' },
    '25 fps（源视频）'],
  ['one tile after another', { 'slice-jobs': '1' }, { cutJobs: 1 }, '25 fps（源视频）'],
];

test('the frame rate and the runs at once reach distribute_video and its confirmation', async () => {
  for (const [name, inputs, sent, rate] of CUT_CHOICES) {
    await withConsole(async (c) => {
      await c.scan(WALL);
      await chooseVideo(c);
      for (const [id, value] of Object.entries(inputs)) await c.page.selectOption('#' + id, value);
      await c.clearRecords();
      await c.answer('distribute_video', { ok: [] });
      await c.dialogAnswers({ confirm: [true] });
      await act(c, () => c.page.click('#btn-distribute'), 1);
      const state = await c.state();
      assert.equal(state.dialogs[0].message, '组 1：2×2，4 台设备，每块 1920×1080，融合 20%，帧率 ' + rate + '。开始？', name);
      const call = state.calls.find((x) => x.command === 'distribute_video');
      assert.equal(
        call.argsJson,
        JSON.stringify({
          jobId: call.args.jobId, inputPath: VIDEO, group: 1, prefix: '',
          outWidth: 1920, outHeight: 1080, blendPct: 20, ...sent,
        }),
        name,
      );
    });
  }
});

test('a second click while the confirmation is open starts nothing more', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    await c.clearRecords();
    await c.dialogAnswers({ confirm: ['hold'] });
    await c.page.click('#btn-distribute');
    await c.page.waitForFunction(() => window.__fake.heldConfirms.length === 1);
    await c.page.click('#btn-distribute');
    await c.settle();
    await c.answer('distribute_video', { ok: [] });
    await c.page.evaluate(() => window.__fake.heldConfirms.shift()(true));
    await c.settle();
    const state = await c.state();
    assert.equal(state.dialogs.length, 1);
    assert.equal(state.calls.filter((x) => x.command === 'distribute_video').length, 1);
  });
});

test('an empty blend input sends null and the confirmation shows the devices\' common width', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    await c.page.fill('#slice-blend', '');
    await c.clearRecords();
    await c.answer('distribute_video', { ok: [] });
    await c.dialogAnswers({ confirm: [true] });
    await act(c, () => c.page.click('#btn-distribute'), 1);
    const state = await c.state();
    assert.equal(state.dialogs[0].message, '组 1：2×2，4 台设备，每块 1920×1080，融合 20%，帧率 25 fps（源视频）。开始？');
    assert.equal(state.calls.find((x) => x.command === 'distribute_video').args.blendPct, null);
  });
});

test('a plan the backend refuses is logged once and the buttons are restored', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    const refusal = 'the 2 x 2 wall of group 1 has no device at (2,2)';
    await c.answer('distribute_video', { err: refusal });
    await c.dialogAnswers({ confirm: [true] });
    const r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r.lines, [[`分发失败：${refusal}`, ['error']]]);
    assert.equal(await disabled(c, 'btn-distribute'), false);
    assert.equal(await disabled(c, 'btn-cancel-distribute'), true);
  });
});

// ---------------------------------------------------------------- the wall map

test('the wall map draws the group in its shape, with holes and conflicts', async () => {
  await withConsole(async (c) => {
    assert.equal(await c.page.$eval('#wall-map', (m) => m.hidden), true);
    const odd = [
      dev('10.77.0.11', 1, 1, 1, { isMaster: true }),
      dev('10.77.0.12', 1, 1, 3),
      dev('10.77.0.13', 1, 1, 3),
      dev('10.77.0.14', 1, 2, 1),
      dev('10.77.0.15', 2, 1, 1),
    ];
    await c.scan(odd);
    assert.deepEqual(await cells(c), [
      { row: '1', col: '1', ip: '10.77.0.11', classes: [], text: '👑10.77.0.11' },
      { row: '1', col: '2', ip: null, classes: ['hole'], text: '空缺' },
      { row: '1', col: '3', ip: '10.77.0.12 10.77.0.13', classes: ['conflict'], text: '10.77.0.12 / 10.77.0.13' },
      { row: '2', col: '1', ip: '10.77.0.14', classes: [], text: '10.77.0.14' },
      { row: '2', col: '2', ip: null, classes: ['hole'], text: '空缺' },
      { row: '2', col: '3', ip: null, classes: ['hole'], text: '空缺' },
    ]);
    // The grid has three columns: the third cell of the first row sits right of the second.
    const [a, b] = await c.page.$$eval('#wall-map .wall-cell', (els) =>
      els.slice(0, 4).map((el) => el.getBoundingClientRect().top),
    );
    assert.equal(a, b);

    await c.page.fill('#slice-group', '2');
    await c.settle();
    assert.deepEqual((await cells(c)).map((x) => x.ip), ['10.77.0.15']);
    await c.page.fill('#slice-group', '5');
    await c.settle();
    assert.equal(await c.page.$eval('#wall-map', (m) => m.hidden), true);
  });
});

test('with a chosen video each cell shows its crop of the preview, blend overlaps marked', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await c.setDefault('tile_plan', { ok: PLAN });
    await c.clearRecords();
    await chooseVideo(c);
    await c.page.waitForFunction(() => document.querySelectorAll('#wall-map .wall-crop').length === 4);
    const calls = await c.calls();
    assert.deepEqual(calls.find((x) => x.command === 'video_preview').args, { path: VIDEO, width: 480 });
    assert.equal(
      calls.find((x) => x.command === 'tile_plan').argsJson,
      JSON.stringify({ width: 320, height: 180, rows: 2, cols: 2, blendPct: 20, outWidth: 1920, outHeight: 1080 }),
    );
    const crops = await c.page.$$eval('#wall-map .wall-cell', (els) =>
      els.map((el) => {
        const img = el.querySelector('.wall-crop');
        const box = el.getBoundingClientRect();
        const pic = img.getBoundingClientRect();
        // Measured from the inside of the cell's border, where the picture is placed.
        const left = box.left + el.clientLeft;
        const top = box.top + el.clientTop;
        return {
          src: img.src.slice(0, 23),
          // Where the picture's corner lies and how large it is, in cell widths and heights.
          left: (pic.left - left) / el.clientWidth,
          top: (pic.top - top) / el.clientHeight,
          width: pic.width / el.clientWidth,
          bands: [...el.querySelectorAll('.blend-band')].map((b) => b.className).sort(),
        };
      }),
    );
    const near = (a, b) => Math.abs(a - b) < 0.02;
    const expected = [[0, 0], [-147.2 / 172.8, 0], [0, -82.8 / 97.2], [-147.2 / 172.8, -82.8 / 97.2]];
    crops.forEach((crop, i) => {
      assert.equal(crop.src, 'data:image/jpeg;base64,');
      assert.ok(near(crop.left, expected[i][0]) && near(crop.top, expected[i][1]), JSON.stringify(crop));
      assert.ok(near(crop.width, 320 / 172.8), JSON.stringify(crop));
    });
    assert.deepEqual(crops.map((x) => x.bands), [
      ['blend-band bottom', 'blend-band right'],
      ['blend-band bottom', 'blend-band left'],
      ['blend-band right', 'blend-band top'],
      ['blend-band left', 'blend-band top'],
    ]);
    assert.equal(PREVIEW.width, 320);
  });
});

// ---------------------------------------------------------------- a running distribution

test('progress events drive the cells; cancel invokes cancel_job; the end is logged', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    await c.answer('distribute_video', { hold: true });
    await c.dialogAnswers({ confirm: [true] });
    await c.page.click('#btn-distribute');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    const jobId = (await c.calls()).find((x) => x.command === 'distribute_video').args.jobId;
    const event = (ip, row, col, stage, current, total, msg) =>
      c.emit('distribute-progress', { col, current, ip, jobId, message: msg, row, stage, total });

    await event('10.77.0.11', 1, 1, 'uploading', 50, 200, '正在发送 show_(1,1)_组1_01.mp4...');
    await event('10.77.0.12', 1, 2, 'done', 300, 300, '已存好：show_(1,2)_组1_02.mp4');
    await event('10.77.0.13', 2, 1, 'failed', 10, 300, 'upload: 连接超时');
    // Another job's events change nothing here.
    await c.emit('distribute-progress', {
      col: 2, current: 1, ip: '10.77.0.14', jobId: 'other', message: 'x', row: 2, stage: 'cutting', total: 1,
    });
    const shown = await c.page.$$eval('#wall-map .wall-cell', (els) =>
      els.map((el) => [
        el.querySelector('.wall-stage')?.textContent ?? null,
        el.querySelector('.wall-progress')?.value ?? null,
        el.classList.contains('failed'),
      ]),
    );
    assert.deepEqual(shown, [
      ['上传中', 25, false],
      ['完成', 100, false],
      ['失败：upload: 连接超时', (10 / 300) * 100, true],
      [null, null, false],
    ]);

    await c.answer('cancel_job', { ok: `正在取消：${jobId}` });
    let r = await act(c, () => c.page.click('#btn-cancel-distribute'), 1);
    assert.deepEqual(r.calls, [['cancel_job', { jobId }]]);
    assert.deepEqual(r.lines, [['正在取消分发', ['info']]]);

    // The cut was under way; the tile being sent stops with the cancel.
    await c.emit('slice-progress', { jobId, current: 3, total: 4, message: '正在切割…(3/4)' });
    await event('10.77.0.11', 1, 1, 'cancelled', 50, 200, '已取消');
    const n = (await c.logLines()).length;
    await c.release({ err: { error: '已取消', kind: 'cancelled' } });
    await c.waitLog(n + 1);
    // Events that arrive late change nothing.
    await c.emit('slice-progress', { jobId, current: 4, total: 4, message: '正在切割…(4/4)' });
    await event('10.77.0.12', 1, 2, 'uploading', 5, 300, '正在发送');
    await c.settle();
    r = (await c.logLines()).slice(n).map((l) => [message(l), level(l)]);
    assert.deepEqual(r, [['分发已取消：1/3 台设备已存好分块', ['warning']]]);
    assert.equal(await c.page.textContent('#slice-status'), '分发已取消：1/3 台设备已存好分块');
    assert.deepEqual(await c.page.$eval('#slice-progress-bar', (b) => [b.value, b.className]), [75, 'job-cancelled']);
    const ended = await c.page.$$eval('#wall-map .wall-cell', (els) =>
      els.map((el) => [el.querySelector('.wall-stage')?.textContent ?? null, [...el.classList].filter((k) => k !== 'wall-cell')]),
    );
    assert.deepEqual(ended, [
      ['已取消', ['cancelled']],
      ['完成', []],
      ['失败：upload: 连接超时', ['failed']],
      [null, []],
    ]);
    assert.equal(await disabled(c, 'btn-distribute'), false);
    assert.equal(await disabled(c, 'btn-cancel-distribute'), true);
  });
});

test('a distribution every device stored ends with a success line', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    const results = WALL.slice(0, 4).map((d, i) => ({
      ip: d.ip, row: d.row, col: d.col, file: `show_(${d.row},${d.col})_组1_0${i + 1}.mp4`, bytes: 100, result: 'ok',
    }));
    await c.answer('distribute_video', { ok: results });
    await c.dialogAnswers({ confirm: [true] });
    const r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r.lines, [['分发完成：4/4 台设备已存好分块', ['success']]]);
  });
});

// ---------------------------------------------------------------- automatic refresh

const items = (c) =>
  c.page.$$eval('#device-list .device-item', (els) =>
    els.map((el) => [el.dataset.ip, [...el.classList].filter((k) => k !== 'device-item').sort(), el.title]),
  );
const scansSoFar = async (c) => (await c.calls()).filter((x) => x.command === 'scan_devices').length;
// The refresh's calls of watch_scan that hand a roster back (not the one that starts a roster).
const refreshesSoFar = (c) =>
  c.page.evaluate(() => window.__fake.calls.filter((x) => x.command === 'watch_scan' && 'roster' in x.args).length);
const waitRefreshes = (c, k) =>
  c.page.waitForFunction(
    (n) => window.__fake.calls.filter((x) => x.command === 'watch_scan' && 'roster' in x.args).length >= n,
    k,
    { timeout: 15000 },
  );

test('automatic refresh marks new, changed and gone devices and keeps the selection', async () => {
  await withConsole(async (c) => {
    const a = dev('10.77.0.11', 1, 1, 1);
    const b = dev('10.77.0.12', 1, 1, 2);
    const cc = dev('10.77.0.13', 1, 2, 1);
    assert.equal(await c.page.$eval('#chk-auto-scan', (x) => x.checked), false);
    assert.equal(
      await c.page.$eval('.left-panel .panel-header label[for="chk-auto-scan"]', (l) => l.textContent.trim()),
      '自动刷新',
    );
    await c.scan([a, b]);
    await c.select('10.77.0.12');
    const scanText = await c.page.textContent('#btn-scan');

    // The first automatic scan runs at once: b moved and its blend changed, cc is new.
    await c.answer('scan_devices', { ok: [a, { ...b, row: 2, blendPct: 15 }, cc] });
    let r = await act(c, () => c.page.click('label[for="chk-auto-scan"]'), 3);
    assert.deepEqual(r.lines, [
      ['设备变化：10.77.0.12 位置 (1,2)→(2,2)', ['info']],
      ['设备变化：10.77.0.12 融合 20%→15%', ['info']],
      ['设备上线：10.77.0.13', ['success']],
    ]);
    assert.deepEqual(await items(c), [
      ['10.77.0.11', [], ''],
      ['10.77.0.12', ['device-changed', 'selected'], '位置 (1,2)→(2,2)；融合 20%→15%'],
      ['10.77.0.13', ['device-new'], ''],
    ]);
    assert.equal(await c.page.textContent('#btn-scan'), scanText);

    // Five seconds later b is silent: missed once, it stays in its place as it was, selected.
    await c.answer('scan_devices', { ok: [a, cc] }, { ok: [a, cc] });
    const n = (await c.logLines()).length;
    await waitRefreshes(c, (await refreshesSoFar(c)) + 1);
    await c.settle();
    assert.deepEqual(await items(c), [
      ['10.77.0.11', [], ''],
      ['10.77.0.12', ['selected'], ''],
      ['10.77.0.13', [], ''],
    ]);
    assert.equal((await c.logLines()).length, n);
    // Silent a second time in a row: offline, still in its place, marked gone, not selectable.
    await c.waitLog(n + 1);
    await c.settle();
    r = (await c.logLines()).slice(n).map((l) => [message(l), level(l)]);
    assert.deepEqual(r, [['设备离线：10.77.0.12', ['warning']]]);
    assert.deepEqual(await items(c), [
      ['10.77.0.11', [], ''],
      ['10.77.0.12', ['device-gone', 'selected'], ''],
      ['10.77.0.13', [], ''],
    ]);
    await c.clearRecords();
    await c.page.click('#device-list li[data-ip="10.77.0.12"]');
    await c.settle();
    assert.deepEqual(await c.calls(), []);

    // A scan that is still pending is not joined by another.
    await c.answer('scan_devices', { hold: true });
    await c.page.waitForFunction(() => window.__fake.held.length === 1, null, { timeout: 8000 });
    const pending = await scansSoFar(c);
    await c.page.waitForTimeout(5500);
    assert.equal(await scansSoFar(c), pending);
    const m = (await c.logLines()).length;
    await c.release({ ok: [a, b, cc] });
    await c.waitLog(m + 1);
    r = (await c.logLines()).slice(m).map((l) => [message(l), level(l)]);
    assert.deepEqual(r, [['设备上线：10.77.0.12', ['success']]]);

    // A scan that keeps failing is reported once, not every five seconds.
    await c.answer('scan_devices', { err: '绑定 UDP 失败：x' }, { err: '绑定 UDP 失败：x' });
    const failedFrom = (await c.logLines()).length;
    const scansBefore = await scansSoFar(c);
    await c.page.waitForFunction(
      (k) => window.__fake.calls.filter((x) => x.command === 'scan_devices').length >= k,
      scansBefore + 2,
      { timeout: 15000 },
    );
    await c.settle();
    r = (await c.logLines()).slice(failedFrom).map((l) => [message(l), level(l)]);
    assert.deepEqual(r, [['扫描失败：绑定 UDP 失败：x', ['error']]]);

    // Off: the comparison's marks go; a device still silent stays offline until a scan by hand.
    await c.answer('scan_devices', { ok: [a, cc] }, { ok: [a, cc] });
    await c.page.waitForFunction(() => document.querySelector('#device-list li[data-ip="10.77.0.12"].device-gone'), null, { timeout: 15000 });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.settle();
    assert.deepEqual((await items(c)).map((x) => x[1]), [[], ['device-gone', 'selected'], []]);
    await c.scan([a, cc]);
    assert.deepEqual((await items(c)).map((x) => [x[0], x[1]]), [['10.77.0.11', []], ['10.77.0.13', []]]);
  });
});

test('automatic refresh keeps every device in its place whatever order the scan answers in', async () => {
  await withConsole(async (c) => {
    const list = [1, 2, 3, 4].map((i) => dev('10.77.0.1' + i, 1, 1, i));
    await c.scan(list);
    // Four refreshes answer in other orders; one device falls silent twice, one is new, the silent one returns.
    const answers = [
      [list[3], list[2], list[1], list[0]],
      [list[2], dev('10.77.0.20', 1, 2, 1), list[0], list[3]],
      [list[3], list[0], dev('10.77.0.20', 1, 2, 1), list[2]],
      [list[1], list[3], list[0], dev('10.77.0.20', 1, 2, 1), list[2]],
    ];
    await c.answer('scan_devices', ...answers.map((ok) => ({ ok })));
    const order = [];
    await c.page.click('label[for="chk-auto-scan"]');
    for (let i = 0; i < answers.length; i += 1) {
      await waitRefreshes(c, i + 1);
      await c.settle();
      order.push((await items(c)).map((x) => [x[0], x[1].join(' ')]));
    }
    await c.page.click('label[for="chk-auto-scan"]');
    assert.deepEqual(order, [
      [['10.77.0.11', ''], ['10.77.0.12', ''], ['10.77.0.13', ''], ['10.77.0.14', '']],
      [['10.77.0.11', ''], ['10.77.0.12', ''], ['10.77.0.13', ''], ['10.77.0.14', ''], ['10.77.0.20', 'device-new']],
      [['10.77.0.11', ''], ['10.77.0.12', 'device-gone'], ['10.77.0.13', ''], ['10.77.0.14', ''], ['10.77.0.20', '']],
      [['10.77.0.11', ''], ['10.77.0.12', 'device-new'], ['10.77.0.13', ''], ['10.77.0.14', ''], ['10.77.0.20', '']],
    ]);
    // The roster starts once from the list the scan by hand drew, and each refresh hands back
    // the roster the last one answered.
    const calls = (await c.calls()).filter((x) => x.command === 'watch_scan');
    const started = calls.filter((x) => !('roster' in x.args));
    assert.equal(started.length, 1);
    assert.deepEqual(started[0].args.devices.map((d) => d.ip), list.map((d) => d.ip));
    const handedBack = calls
      .filter((x) => 'roster' in x.args)
      .slice(0, 4)
      .map((x) => x.args.roster.map((d) => d.ip + (d.online ? '' : ' offline')));
    assert.deepEqual(handedBack, [
      ['10.77.0.11', '10.77.0.12', '10.77.0.13', '10.77.0.14'],
      ['10.77.0.11', '10.77.0.12', '10.77.0.13', '10.77.0.14'],
      ['10.77.0.11', '10.77.0.12', '10.77.0.13', '10.77.0.14', '10.77.0.20'],
      ['10.77.0.11', '10.77.0.12 offline', '10.77.0.13', '10.77.0.14', '10.77.0.20'],
    ]);
  });
});

test('the wall map shows an offline device\'s place as 离线 with its address, distinct from a hole', async () => {
  await withConsole(async (c) => {
    await c.scan([WALL[0], WALL[1], WALL[2]]);
    await c.answer('scan_devices', { ok: [WALL[0], WALL[2]] }, { ok: [WALL[0], WALL[2]] });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.page.waitForFunction(() => document.querySelector('#wall-map .wall-cell.offline'), null, { timeout: 15000 });
    await c.page.click('label[for="chk-auto-scan"]');
    assert.deepEqual(await cells(c), [
      { row: '1', col: '1', ip: '10.77.0.11', classes: [], text: '👑10.77.0.11' },
      { row: '1', col: '2', ip: '10.77.0.12', classes: ['offline'], text: '离线 10.77.0.12' },
      { row: '2', col: '1', ip: '10.77.0.13', classes: [], text: '10.77.0.13' },
      { row: '2', col: '2', ip: null, classes: ['hole'], text: '空缺' },
    ]);
    // The offline device does not count towards the wall the distribution fills.
    await chooseVideo(c);
    await c.dialogAnswers({ confirm: [false] });
    await c.clearRecords();
    await c.page.click('#btn-distribute');
    await c.settle();
    // What would stop it is named before it starts.
    assert.equal((await c.state()).dialogs[0].message, '组 1：2×2，2 台设备，(2,2) 无设备。仍要开始？');
  });
});

test('the wall map draws the backend\'s plan as answered, not one of its own', async () => {
  await withConsole(async (c) => {
    // An answer no page arithmetic would give for this list: the backend's word is drawn.
    const plan = {
      group: 1, rows: 1, cols: 3, blendPct: null,
      cells: [
        { row: 1, col: 1, ip: '10.77.0.12' },
        { row: 1, col: 2, ip: null },
        { row: 1, col: 3, ip: null, claimants: ['10.77.0.11', '10.77.0.13'] },
      ],
      problems: ['tile (1,3) is claimed by 2 devices: 10.77.0.11 and 10.77.0.13'],
    };
    await c.answer('wall_plan', { ok: plan });
    await c.scan(WALL);
    const calls = (await c.calls()).filter((x) => x.command === 'wall_plan');
    assert.deepEqual(calls.map((x) => x.args), [{ devices: WALL, group: 1 }]);
    assert.deepEqual(await cells(c), [
      { row: '1', col: '1', ip: '10.77.0.12', classes: [], text: '10.77.0.12' },
      { row: '1', col: '2', ip: null, classes: ['hole'], text: '空缺' },
      { row: '1', col: '3', ip: '10.77.0.11 10.77.0.13', classes: ['conflict'], text: '👑10.77.0.11 / 10.77.0.13' },
    ]);
    assert.equal(await c.page.$eval('#wall-map', (m) => getComputedStyle(m).getPropertyValue('--wall-cols')), '3');
  });
});

test('a wall the backend cannot plan is named beside the button and refuses the distribution', async () => {
  await withConsole(async (c) => {
    const why = 'Command wall_plan not found';
    await c.setDefault('wall_plan', { err: why });
    await c.page.fill('#slice-group', '3');
    await c.scan(WALL);
    await chooseVideo(c);
    assert.deepEqual(
      await c.page.$eval('#distribute-target', (el) => [el.textContent, el.className, el.title]),
      ['无法规划墙面', 'distribute-target has-problems', why],
    );
    assert.equal(await c.page.$eval('#wall-map', (m) => m.hidden), true);
    const r = await act(c, () => c.page.click('#btn-distribute'), 1);
    assert.deepEqual(r.lines, [[`无法规划墙面：${why}`, ['error']]]);
    assert.deepEqual(r.calls.map((x) => x[0]), ['wall_plan']);
    assert.deepEqual((await c.state()).dialogs.filter((d) => d.kind === 'confirm'), []);
  });
});
