// SPDX-License-Identifier: MIT
// What the window says is true: a distribution's cells end as their tiles did, the list shows
// what this console sent and no scan has confirmed as sent, the file panel and the list follow
// the console's own work, and the small texts read as the fields beside them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, act, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const withConsole = (fn) => withPage(browser, fn);

const VIDEO = '/home/op/视频/show.mp4';
const dev = (ip, row, col, extra = {}) => ({ ip, group: 1, row, col, isMaster: false, blendPct: 20, gamma: 2.2, ...extra });
const WALL = [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2)];

async function chooseVideo(c) {
  await c.dialogAnswers({ open: [VIDEO] });
  const n = (await c.logLines()).length;
  await c.page.click('#btn-select-video');
  await c.waitLog(n + 1);
  await c.settle();
}

const cellStages = (c) =>
  c.page.$$eval('#wall-map .wall-cell', (els) =>
    els.map((el) => [el.dataset.ip, el.querySelector('.wall-stage')?.textContent ?? null, el.classList.contains('failed')]),
  );

// ---------------------------------------------------------------- the distribution's cells

const tileEvent = (jobId, d, stage, message) => ({
  jobId, ip: d.ip, row: d.row, col: d.col, stage, state: stage, current: 1, total: 1, message,
});
const STORED = WALL.map((d) => ({ ip: d.ip, row: d.row, col: d.col, file: 'v.mp4', bytes: 1, result: 'ok' }));

// [case, what reaches the page after the answer: the last tile's done event and the job's final
// event, or nothing at all]
const LATE = [
  ['the last tile\'s events follow the answer', true],
  ['the last tile\'s events never come: the answer says it is stored', false],
];

test('a distribution that stored every tile ends with every cell stored, whenever its last events come', async () => {
  for (const [name, eventsFollow] of LATE) {
    await withConsole(async (c) => {
      await c.scan(WALL);
      await chooseVideo(c);
      await c.page.fill('#slice-group', '1');
      await c.answer('distribute_video', { hold: true });
      await c.dialogAnswers({ confirm: [true] });
      await c.page.click('#btn-distribute');
      await c.page.waitForFunction(() => window.__fake.held.length === 1);
      const jobId = (await c.calls()).find((x) => x.command === 'distribute_video').args.jobId;
      await c.emit('distribute-progress', tileEvent(jobId, WALL[0], 'done', '已存好：v.mp4'));
      await c.emit('distribute-progress', tileEvent(jobId, WALL[1], 'verifying', '正在核对设备文件列表：v.mp4'));
      // The window fetches events apart from answers: the answer may overtake the last events.
      await c.release({ ok: STORED });
      if (eventsFollow) {
        await c.emit('distribute-progress', tileEvent(jobId, WALL[1], 'done', '已存好：v.mp4'));
        await c.emit('distribute-progress', { jobId, stage: 'done', message: '完成' });
      }
      await c.page.waitForFunction(() => document.getElementById('slice-status').textContent.startsWith('分发完成'));
      assert.deepEqual(await cellStages(c), [
        ['10.77.0.11', '完成', false],
        ['10.77.0.12', '完成', false],
      ], name);
    });
  }
});

test('a failed tile keeps its failure from the events, the others their own stage', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await chooseVideo(c);
    await c.answer('distribute_video', { hold: true });
    await c.dialogAnswers({ confirm: [true] });
    await c.page.click('#btn-distribute');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    const jobId = (await c.calls()).find((x) => x.command === 'distribute_video').args.jobId;
    await c.emit('distribute-progress', tileEvent(jobId, WALL[0], 'uploading', '正在发送 v.mp4...'));
    await c.release({ err: { error: '1/2 台设备未存好分块：10.77.0.12 (1,2)：upload: 连接超时', kind: 'partial' } });
    await c.emit('distribute-progress', tileEvent(jobId, WALL[0], 'done', '已存好：v.mp4'));
    await c.emit('distribute-progress', tileEvent(jobId, WALL[1], 'failed', 'upload: 连接超时'));
    await c.emit('distribute-progress', { jobId, stage: 'failed', message: '失败' });
    await c.page.waitForFunction(() => document.getElementById('slice-status').textContent.startsWith('分发失败'));
    assert.deepEqual(await cellStages(c), [
      ['10.77.0.11', '完成', false],
      ['10.77.0.12', '失败：upload: 连接超时', true],
    ]);
  });
});

test('after a distribution the file panel lists the selected device\'s files again', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL);
    await c.select(WALL[1].ip);
    await chooseVideo(c);
    await c.answer('distribute_video', { ok: STORED });
    await c.answer('send_tcp_query', { ok: JSON.stringify([{ name: 'v.mp4', size: 1048576 }, { name: 'b.mp4', size: 0 }]) });
    await c.dialogAnswers({ confirm: [true] });
    await c.clearRecords();
    await c.page.click('#btn-distribute');
    await c.page.waitForFunction(() => document.querySelectorAll('#remote-file-list .file-item').length === 2, null, { timeout: 5000 });
    const asked = (await c.calls()).filter((x) => x.command === 'send_tcp_query').map((x) => x.args.ip);
    assert.deepEqual(asked, [WALL[1].ip]);
  });
});

// ---------------------------------------------------------------- the distribution's confirmation

// [case, devices, slice-blend, confirmation]
const CONFIRMATIONS = [
  ['a hole is named before it starts', [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2), dev('10.77.0.13', 2, 1)], '20',
    '组 1：2×2，3 台设备，(2,2) 无设备。仍要开始？'],
  ['the devices disagree and no width is typed', [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2, { blendPct: 15 })], '',
    '组 1：1×2，2 台设备，设备的融合带宽不一致，请在“融合带宽”中填写一个值。仍要开始？'],
  ['a typed width settles the disagreement', [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2, { blendPct: 15 })], '25',
    '组 1：1×2，2 台设备，每块 1920×1080，融合 25%，帧率 25 fps（源视频）。开始？'],
];

test('the distribution\'s confirmation names what is wrong with the wall, in Chinese, before it starts', async () => {
  for (const [name, devices, blend, question] of CONFIRMATIONS) {
    await withConsole(async (c) => {
      await c.scan(devices);
      await chooseVideo(c);
      await c.page.fill('#slice-blend', blend);
      await c.dialogAnswers({ confirm: [false] });
      await c.page.click('#btn-distribute');
      await c.page.waitForFunction(() => window.__fake.dialogs.some((d) => d.kind === 'confirm'));
      const confirm = (await c.state()).dialogs.find((d) => d.kind === 'confirm');
      assert.equal(confirm.message, question, name);
      assert.equal((await c.calls()).filter((x) => x.command === 'distribute_video').length, 0, name);
    });
  }
});

// ---------------------------------------------------------------- the list

const listed = (c) =>
  c.page.$$eval('#device-list .device-item', (els) => els.map((el) => [el.dataset.ip, el.querySelector('.device-meta').textContent]));

test('what this console sent and no scan confirmed reads as sent in the list, from the wall record', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.select(TWO_DEVICES[0].ip);
    // The record holds blend 18 as sent after the scan; the list asks it after the setting.
    await c.answer('unconfirmed_settings', {
      ok: [{ ip: '10.77.0.21', sent: { blendPct: 18 } }, { ip: '10.77.0.22', sent: {} }],
    });
    await c.page.click('.settings-tab-btn[data-settings-tab="blend"]');
    await c.page.fill('#cfg-blend-pct', '18');
    await c.clearRecords();
    await c.page.click('.setting-item:has(#cfg-blend-pct) .apply-btn');
    await c.page.waitForFunction(() => document.querySelector('#device-list .device-item .device-meta').textContent.includes('已发送'));
    assert.deepEqual(await listed(c), [
      ['10.77.0.21', '组2 | 位置 (1,2) | 融合18%（已发送）'],
      ['10.77.0.22', '组2 | 位置 (1,1) | 融合20%'],
    ]);
    const asked = (await c.calls()).filter((x) => x.command === 'unconfirmed_settings');
    assert.deepEqual(asked.map((x) => x.args), [{ devices: TWO_DEVICES }]);
    // A scan that confirms it: the record says nothing is unconfirmed, the list the scan's value.
    await c.scan([{ ...TWO_DEVICES[0], blendPct: 18 }, TWO_DEVICES[1]]);
    await c.page.waitForFunction(() => !document.querySelector('#device-list').textContent.includes('已发送'));
    assert.deepEqual((await listed(c))[0], ['10.77.0.21', '组2 | 位置 (1,2) | 融合18%']);
  });
});

test('a snapshot apply makes the list ask what is sent and unconfirmed', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    await c.answer('import_snapshot', {
      ok: { version: '1.1.0', timestamp: '2024-05-01T08:30:15+00:00', group_id: 2, matrix_rows: 1, matrix_cols: 2, devices: [] },
    });
    await c.answer('apply_snapshot', { ok: [] });
    await c.answer('unconfirmed_settings', { ok: [{ ip: '10.77.0.21', sent: { row: 2, col: 1 } }, { ip: '10.77.0.22', sent: {} }] });
    await c.dialogAnswers({ open: ['/tmp/s.json'], confirm: [true] });
    await c.page.click('#btn-load-snapshot');
    await c.page.waitForFunction(() => document.querySelector('#device-list').textContent.includes('已发送'));
    assert.deepEqual((await listed(c))[0], ['10.77.0.21', '组2 | 位置 (2,1)（已发送） | 融合15%']);
  });
});

test('a scan by hand keeps the list\'s order; the page\'s first scan lists in reply order', async () => {
  await withConsole(async (c) => {
    const [a, b, d] = [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2), dev('10.77.0.13', 2, 1)];
    const order = async () => (await listed(c)).map(([ip]) => ip);
    await c.scan([b, a]);
    assert.deepEqual(await order(), ['10.77.0.12', '10.77.0.11']);
    // Listed ones keep their places with their new values, a new one follows, a silent one goes.
    await c.scan([d, { ...a, blendPct: 15 }, b]);
    assert.deepEqual(await order(), ['10.77.0.12', '10.77.0.11', '10.77.0.13']);
    assert.equal((await listed(c))[1][1], '组1 | 位置 (1,1) | 融合15%');
    await c.scan([d, a]);
    assert.deepEqual(await order(), ['10.77.0.11', '10.77.0.13']);
  });
});

// ---------------------------------------------------------------- the device that is gone

test('应用 on a selected device that went offline names the device and sends nothing', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.select(TWO_DEVICES[0].ip);
    await c.answer('scan_devices', { ok: [TWO_DEVICES[1]] }, { ok: [TWO_DEVICES[1]] });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.page.waitForFunction(() => document.querySelector('#device-list .device-gone'), null, { timeout: 15000 });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.page.click('.settings-tab-btn[data-settings-tab="blend"]');
    const r = await act(c, () => c.page.click('.setting-item:has(#cfg-blend-pct) .apply-btn'), 1);
    assert.deepEqual(r, { calls: [], lines: [['设置失败：设备 10.77.0.21 已离线，未发送 [边缘融合带宽:]', ['warning']]] });
  });
});

// ---------------------------------------------------------------- small texts

test('the snapshot status shows its time to the second; Gamma 2 reads 2.00 as the field does; the upload hint names the device', async () => {
  await withConsole(async (c) => {
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    await c.answer('import_snapshot', {
      ok: { version: '1.1.0', timestamp: '2027-01-03T07:28:57.204561857+00:00', group_id: 1, matrix_rows: 1, matrix_cols: 1, devices: [] },
    });
    await c.dialogAnswers({ open: ['/tmp/s.json'], confirm: [false] });
    await c.page.click('#btn-load-snapshot');
    await c.page.waitForFunction(() => document.getElementById('snapshot-status').textContent.startsWith('组 1'));
    assert.equal(await c.page.textContent('#snapshot-status'), '组 1 · 1×1 · 0 台设备 · 2027-01-03T07:28:57+00:00');

    assert.equal(await c.page.textContent('#upload-status'), '选择目标设备后上传');
    await c.scan(TWO_DEVICES);
    await c.select(TWO_DEVICES[0].ip);
    // 10.77.0.21 reports gamma 2.0.
    assert.equal(await c.page.inputValue('#cfg-gamma'), '2.00');
    assert.equal(await c.page.textContent('#upload-status'), '将上传到 10.77.0.21');
    await c.select(TWO_DEVICES[1].ip);
    assert.equal(await c.page.textContent('#upload-status'), '将上传到 10.77.0.22');
  });
});
