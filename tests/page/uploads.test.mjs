// SPDX-License-Identifier: MIT
// Uploads: one row per upload with its file, device, bar, speed, time left and a cancel of its
// own; each outcome line names its file and device; two uploads at once never share a row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, message, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const [A, B] = TWO_DEVICES.map((d) => d.ip);
const MIB = 1024 * 1024;

const rows = (c) =>
  c.page.$$eval('#upload-list .upload-row', (els) =>
    els.map((r) => ({
      jobId: r.dataset.jobId,
      file: r.querySelector('.upload-file').textContent,
      device: r.querySelector('.upload-device').textContent,
      bar: Math.round(r.querySelector('.upload-bar').value),
      pct: r.querySelector('.upload-pct').textContent,
      speed: r.querySelector('.upload-speed').textContent,
      left: r.querySelector('.upload-left').textContent,
      state: r.querySelector('.upload-state').textContent,
      cancel: r.querySelector('.upload-cancel') ? r.querySelector('.upload-cancel').textContent : null,
      classes: [...r.classList].filter((k) => k !== 'upload-row'),
    })),
  );

// Starts an upload of `path` to the selected device `ip`, held until released; its job id.
async function startUpload(c, ip, path) {
  const n = (await c.logLines()).length;
  await c.page.click(`#device-list li[data-ip="${ip}"]`);
  await c.waitLog(n + 2);
  await c.answer('send_file_to_device', { hold: true });
  await c.dialogAnswers({ open: [path] });
  const held = await c.page.evaluate(() => window.__fake.held.length);
  await c.page.click('#btn-upload-file');
  await c.page.waitForFunction((k) => window.__fake.held.length === k + 1, held);
  const calls = (await c.calls()).filter((x) => x.command === 'send_file_to_device');
  return calls.at(-1).args.jobId;
}

// Releases the held call of one job: the fake settles held calls in the order they were made.
const releaseNth = (c, index, outcome) =>
  c.page.evaluate(([i, o]) => {
    const [h] = window.__fake.held.splice(i, 1);
    if ('err' in o) h.reject(o.err);
    else h.resolve(o.ok);
  }, [index, outcome]);

const lastLines = async (c, n) => (await c.logLines()).slice(-n).map(message);

test('two uploads at once: a row each, their own figures, outcomes naming file and device', async () => {
  await withPage(browser, async (c) => {
    // Date.now() is what the speed is measured by: fixed here, and moved by hand.
    const T0 = new Date('2027-01-03T10:00:00Z').getTime();
    await c.page.clock.setFixedTime(T0);
    await c.scan(TWO_DEVICES);
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    const big = await startUpload(c, A, '/data/big1g.bin');
    const small = await startUpload(c, B, '/data/片头.mp4');
    assert.notEqual(big, small);

    // One second apart, 10 MiB of 1 GiB on the first, 100 of 200 MiB on the second.
    await c.emit('upload-progress', { jobId: big, ip: A, current: 0, total: 1024 * MIB, message: '正在发送 big1g.bin...' });
    await c.emit('upload-progress', { jobId: small, ip: B, current: 0, total: 200 * MIB, message: '正在发送 片头.mp4...' });
    await c.page.clock.setFixedTime(T0 + 1000);
    await c.emit('upload-progress', { jobId: big, ip: A, current: 10 * MIB, total: 1024 * MIB, message: '正在发送 big1g.bin...' });
    await c.emit('upload-progress', { jobId: small, ip: B, current: 100 * MIB, total: 200 * MIB, message: '正在发送 片头.mp4...' });
    assert.deepEqual(await rows(c), [
      { jobId: big, file: 'big1g.bin', device: '→ ' + A, bar: 1, pct: '0%', speed: '10 MB/s', left: '剩余 1 分 42 秒',
        state: '正在发送 big1g.bin...', cancel: '取消', classes: [] },
      { jobId: small, file: '片头.mp4', device: '→ ' + B, bar: 50, pct: '50%', speed: '100 MB/s', left: '剩余 1 秒',
        state: '正在发送 片头.mp4...', cancel: '取消', classes: [] },
    ]);

    // The small one ends first: its own row and line; the big one's row is untouched.
    const n = (await c.logLines()).length;
    await releaseNth(c, 1, { ok: '文件发送成功并已安全存入板子！' });
    await c.waitLog(n + 2);
    assert.deepEqual((await lastLines(c, 2))[0], '文件上传成功：片头.mp4 → ' + B + '（文件发送成功并已安全存入板子！）');
    assert.equal(await c.page.textContent('#upload-status'), '文件上传成功：片头.mp4 → ' + B + '（文件发送成功并已安全存入板子！）');
    const [running, ended] = await rows(c);
    assert.deepEqual([running.jobId, running.state, running.cancel, running.classes], [big, '正在发送 big1g.bin...', '取消', []]);
    assert.deepEqual([ended.jobId, ended.bar, ended.state, ended.left, ended.cancel, ended.classes],
      [small, 100, '完成', '', null, ['ended', 'job-done']]);
    // The rows' columns line up, whatever their texts.
    const columns = await c.page.$$eval('#upload-list .upload-row', (els) =>
      els.map((r) => [...r.children].slice(0, 7).map((k) => Math.round(k.getBoundingClientRect().left))));
    assert.deepEqual(columns[0], columns[1]);
    // A late event of the ended upload changes nothing.
    await c.emit('upload-progress', { jobId: small, ip: B, current: 10, total: 200 * MIB, message: '迟到' });
    assert.equal((await rows(c))[1].state, '完成');

    // A stalled upload: after three quiet seconds the speed falls with the next event.
    await c.page.clock.setFixedTime(T0 + 4000);
    await c.emit('upload-progress', { jobId: big, ip: A, current: 11 * MIB, total: 1024 * MIB, message: '正在发送 big1g.bin...' });
    const slow = (await rows(c))[0];
    assert.deepEqual([slow.speed, slow.left], ['0.3 MB/s', '剩余 50 分 39 秒']);

    const m = (await c.logLines()).length;
    await releaseNth(c, 0, { err: { error: '无法连接目标设备：connection reset', kind: 'unreachable' } });
    await c.waitLog(m + 1);
    assert.deepEqual(await lastLines(c, 1), ['文件上传失败：big1g.bin → ' + A + '：无法连接目标设备：connection reset']);
    const failed = (await rows(c))[0];
    assert.deepEqual([failed.jobId, failed.state, failed.speed, failed.left, failed.cancel, failed.classes],
      [big, '失败：无法连接目标设备：connection reset', '', '', null, ['ended', 'job-failed']]);
  });
});

test('取消 cancels that upload by its job id through the registry; the row and line say cancelled', async () => {
  await withPage(browser, async (c) => {
    await c.scan(TWO_DEVICES);
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    const first = await startUpload(c, A, '/data/a.bin');
    const second = await startUpload(c, B, '/data/b.bin');
    await c.clearRecords();
    await c.answer('cancel_job', { ok: true });
    await c.page.click(`#upload-list .upload-row[data-job-id="${second}"] .upload-cancel`);
    await c.settle();
    assert.deepEqual((await c.calls()).map((x) => [x.command, x.args]), [['cancel_job', { jobId: second }]]);
    const r = await rows(c);
    assert.deepEqual(r.map((x) => x.cancel), ['取消', '取消中…']);

    // The backend ends the job: its final event, then its answer.
    await c.emit('upload-progress', { jobId: second, stage: 'cancelled', message: '已取消' });
    const n = (await c.logLines()).length;
    await releaseNth(c, 1, { err: { error: '已取消', kind: 'cancelled' } });
    await c.waitLog(n + 1);
    assert.deepEqual(await lastLines(c, 1), ['文件上传已取消：b.bin → ' + B]);
    const after = await rows(c);
    assert.deepEqual(after.map((x) => [x.jobId, x.state, x.cancel, x.classes]), [
      [first, '等待开始', '取消', []],
      [second, '已取消', null, ['ended', 'job-cancelled']],
    ]);

    // A cancel the registry refuses says so, and the button is offered again.
    await c.answer('cancel_job', { err: { error: '没有这个任务：' + first, kind: 'not_found' } });
    const m = (await c.logLines()).length;
    await c.page.click(`#upload-list .upload-row[data-job-id="${first}"] .upload-cancel`);
    await c.waitLog(m + 1);
    assert.deepEqual(await lastLines(c, 1), ['取消上传失败：没有这个任务：' + first]);
    assert.equal((await rows(c))[0].cancel, '取消');
    await releaseNth(c, 0, { ok: '文件发送成功并已安全存入板子！' });
    await c.settle();
  });
});

test('only the last few ended uploads stay listed; the running ones always do', async () => {
  await withPage(browser, async (c) => {
    await c.scan(TWO_DEVICES);
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    const running = await startUpload(c, A, '/data/running.bin');
    for (let i = 1; i <= 7; i += 1) {
      await startUpload(c, B, `/data/f${i}.bin`);
      await releaseNth(c, 1, { err: '板子最终保存失败：DISK_FULL' });
      await c.settle();
    }
    const r = await rows(c);
    assert.deepEqual(r.map((x) => x.file), ['running.bin', 'f7.bin', 'f6.bin', 'f5.bin', 'f4.bin', 'f3.bin']);
    assert.equal(r[0].jobId, running);
    await releaseNth(c, 0, { ok: '文件发送成功并已安全存入板子！' });
    await c.settle();
  });
});

test('an upload to a device that is not the selected one leaves the file panel alone', async () => {
  await withPage(browser, async (c) => {
    await c.scan(TWO_DEVICES);
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    await startUpload(c, A, '/data/a.bin');
    await c.select(B);
    await c.clearRecords();
    await releaseNth(c, 0, { ok: '文件发送成功并已安全存入板子！' });
    await c.settle();
    assert.deepEqual((await c.calls()).map((x) => x.command), []);
  });
});
