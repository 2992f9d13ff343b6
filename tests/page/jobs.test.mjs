// SPDX-License-Identifier: MIT
// Every background job of the page ends in one final state, shown once: in its status line, its
// bar and one last log line, with nothing of the job shown after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, message, level } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const VIDEO = '/home/op/视频/show.mp4';
const dev = (ip, row, col) => ({ ip, group: 1, row, col, isMaster: false, blendPct: 20, gamma: 2.2 });
const WALL = [dev('10.77.0.11', 1, 1), dev('10.77.0.12', 1, 2)];
const RECORD = {
  version: '1.1.0', timestamp: '2024-05-01T08:30:15+00:00', group_id: 1, matrix_rows: 1, matrix_cols: 2,
  devices: [{ ip: '10.77.0.11', row: 1, col: 1, blend_pct: 20, enable_feather: true, show_red_zone: false,
    color_r: 1, color_g: 1, color_b: 1, brightness: 1, gamma: 2.2 }],
};

// How each job is started and where it shows: its command, its progress event, its status line
// and bar, the answer of a success and the lines that success logs.
const JOBS = {
  slice: {
    command: 'slice_video', event: 'slice-progress', status: 'slice-status', bar: 'slice-progress-bar',
    async start(c) {
      await chooseVideo(c);
      await c.page.click('#btn-start-slice');
    },
    ok: [], done: [['切割完成：0 个文件', ['success']]], failed: '切割失败：', cancelled: '切割已取消',
  },
  distribute: {
    command: 'distribute_video', event: 'distribute-progress', status: 'slice-status', bar: 'slice-progress-bar',
    async start(c) {
      await c.scan(WALL);
      await chooseVideo(c);
      await c.dialogAnswers({ confirm: [true] });
      await c.page.click('#btn-distribute');
    },
    ok: WALL.map((d) => ({ ip: d.ip, row: d.row, col: d.col, file: 'f.mp4', bytes: 1, result: 'ok' })),
    done: [['分发完成：2/2 台设备已存好分块', ['success']]], failed: '分发失败：', cancelled: '分发已取消',
  },
  upload: {
    command: 'send_file_to_device', event: 'upload-progress', status: 'upload-status', bar: null,
    async start(c) {
      await c.scan(WALL);
      await c.select(WALL[0].ip);
      await c.page.click('.tab-btn[data-tab="file-transfer"]');
      await c.dialogAnswers({ open: ['/tmp/clip.mp4'] });
      await c.page.click('#btn-upload-file');
    },
    ok: '文件发送成功并已安全存入板子！',
    // The file list is read again afterwards: an action of its own.
    done: [['文件上传成功：clip.mp4 → 10.77.0.11（文件发送成功并已安全存入板子！）', ['success']], ['获取文件列表成功：0 个文件', ['success']]],
    failed: '文件上传失败：clip.mp4 → 10.77.0.11：', cancelled: '文件上传已取消：clip.mp4 → 10.77.0.11',
  },
  apply: {
    command: 'apply_snapshot', event: 'apply-progress', status: 'snapshot-status', bar: null,
    async start(c) {
      await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
      await c.dialogAnswers({ open: ['/tmp/s.json'], confirm: [true] });
      await c.answer('import_snapshot', { ok: RECORD });
      await c.page.click('#btn-load-snapshot');
    },
    ok: [{ ip: '10.77.0.11', commands: [], result: 'ok' }],
    done: [['快照应用：10.77.0.11 成功', ['success']], ['快照应用完成：1/1 台设备', ['success']]],
    failed: '快照应用失败：', cancelled: '快照应用已取消',
  },
};

async function chooseVideo(c) {
  await c.dialogAnswers({ open: [VIDEO] });
  const n = (await c.logLines()).length;
  await c.page.click('#btn-select-video');
  await c.waitLog(n + 1);
}

// [ending, final event stage to send before the answer or null, answer, final state]
const ENDINGS = [
  ['success', null, 'ok', 'done'],
  ['failure', null, { err: '连接超时：connection timed out' }, 'failed'],
  ['cancel with its kind', null, { err: { error: '任务已停止', kind: 'cancelled' } }, 'cancelled'],
  ['cancel told by the final event', 'cancelled', { err: '任务已停止' }, 'cancelled'],
  ['the cancelled text without its kind is a failure', null, { err: '已取消' }, 'failed'],
  ['failure told by the final event', 'failed', { err: '连接超时：connection timed out' }, 'failed'],
];

const shown = (c, job) =>
  c.page.evaluate(([status, bar]) => {
    const b = bar ? document.getElementById(bar) : null;
    return {
      status: document.getElementById(status).textContent,
      bar: b ? [b.value, b.className, b.hidden] : null,
    };
  }, [job.status, job.bar]);

for (const [kind, job] of Object.entries(JOBS)) {
  test(`${kind}: every ending is one final state, and nothing of the job follows it`, async () => {
    for (const [ending, finalStage, answer, state] of ENDINGS) {
      await withPage(browser, async (c) => {
        const what = `${kind}, ${ending}`;
        await c.answer(job.command, { hold: true });
        await job.start(c);
        await c.page.waitForFunction(() => window.__fake.held.length === 1);
        // The job itself, not the dry run a snapshot's confirmation asks first.
        const call = (await c.calls()).find((x) => x.command === job.command && x.args.dryRun !== true);
        const jobId = call.args.jobId;
        // Named by the backend's registry, as the fake bridge answers new_job_id.
        assert.match(String(jobId), /^j-fake00-\d+$/, what);
        // A distribution's bar follows the cut, whose events carry the distribution's job id.
        const progress = (current, msg) =>
          c.emit(kind === 'distribute' ? 'slice-progress' : job.event, { jobId, current, total: 4, message: msg });
        await progress(2, '进行中 2/4');

        if (finalStage) await c.emit(job.event, { jobId, stage: finalStage, message: '结束' });
        const n = (await c.logLines()).length;
        const expected =
          state === 'done' ? job.done
            : state === 'cancelled' ? [[job.cancelled, ['warning']]]
              : [[job.failed + (typeof answer.err === 'string' ? answer.err : answer.err.error), ['error']]];
        await c.release(answer === 'ok' ? { ok: job.ok } : answer);
        await c.waitLog(n + expected.length);
        const end = await shown(c, job);

        // Late events of the job: progress, and the final event after the answer.
        await progress(3, '进行中 3/4');
        await c.emit(job.event, { jobId, stage: 'done', message: '完成' });
        await c.settle();
        const lines = (await c.logLines()).slice(n).map((l) => [message(l), level(l)]);
        const last = lines.at(-1 - (kind === 'upload' && state === 'done' ? 1 : 0));

        if (state === 'cancelled') {
          assert.equal(lines.length, 1, what);
          assert.ok(last[0].startsWith(job.cancelled), `${what}: ${last[0]}`);
          assert.deepEqual(last[1], ['warning'], what);
        } else {
          assert.deepEqual(lines, expected, what);
        }
        // The status line names the final state and is the job's last word.
        assert.ok(end.status.includes(last[0]), `${what}: status ${end.status}`);
        assert.ok(end.status.includes({ done: '完成', failed: '失败', cancelled: '已取消' }[state]) ||
          (state === 'done' && end.status.includes('成功')), `${what}: status ${end.status}`);
        assert.deepEqual(await shown(c, job), end, `${what}: late events change nothing`);
        if (job.bar) {
          assert.deepEqual(end.bar, [state === 'done' ? 100 : 50, 'job-' + state, false], what);
        }
      });
    }
  });
}

test('a later job starts with a clean bar and a job id of its own', async () => {
  await withPage(browser, async (c) => {
    await chooseVideo(c);
    await c.answer('slice_video', { err: '切割失败原因' }, { hold: true });
    await c.page.click('#btn-start-slice');
    await c.page.waitForFunction(() => document.getElementById('slice-progress-bar').className === 'job-failed');
    await c.page.click('#btn-start-slice');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    assert.deepEqual(await c.page.$eval('#slice-progress-bar', (b) => [b.value, b.className]), [0, '']);
    const ids = (await c.calls()).filter((x) => x.command === 'slice_video').map((x) => x.args.jobId);
    assert.equal(new Set(ids).size, 2);
    // Events of the ended job are not shown; the running job's are.
    await c.emit('slice-progress', { jobId: ids[0], current: 1, total: 2, message: '旧任务' });
    await c.emit('slice-progress', { jobId: ids[1], current: 1, total: 4, message: '新任务' });
    assert.deepEqual(await c.page.$eval('#slice-status', (s) => s.textContent), '新任务');
    await c.release({ ok: [] });
    await c.settle();
  });
});
