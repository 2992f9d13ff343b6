// SPDX-License-Identifier: MIT
// The window's facilities can fail: it refuses a path it cannot carry as text, a confirmation
// whose message it cannot carry whole, or an event subscription. Every such failure ends as a
// line in the log, and nothing is sent in the wake of a failed dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openConsole, message, level, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const NOT_TEXT = '所选文件的路径不是有效的 UTF-8 文本：/tmp/show\uFFFD.mp4。请把文件（或其所在文件夹）改成有效的 UTF-8 名称后重试。';

// [case, button, tab, dialog answer, expected failure line]
const OPEN_FAILURES = [
  ['upload, path not text', '#btn-upload-file', 'file-transfer', { err: NOT_TEXT }, '文件上传失败：' + NOT_TEXT],
  ['upload, empty path', '#btn-upload-file', 'file-transfer', '', '文件上传失败：文件对话框没有给出可用的文件路径'],
  ['video, dialog refused', '#btn-select-video', 'video-slice', { err: 'invalid dialog options: x' },
    '选择视频失败：invalid dialog options: x'],
  ['snapshot import, path not text', '#btn-load-snapshot', null, { err: NOT_TEXT }, '快照加载失败：' + NOT_TEXT],
];

test('a failing file dialog is logged by the action, and nothing is invoked', async () => {
  const c = await openConsole(browser);
  try {
    await c.scan(TWO_DEVICES);
    await c.select('10.77.0.21');
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    for (const [name, button, tab, answer, line] of OPEN_FAILURES) {
      if (tab) await c.page.click(`.tab-btn[data-tab="${tab}"]`);
      await c.clearRecords();
      await c.dialogAnswers({ open: [answer] });
      const n = (await c.logLines()).length;
      await c.page.click(button);
      const lines = await c.waitLog(n + 1);
      await c.settle();
      assert.deepEqual((await c.logLines()).slice(n).map((l) => [message(l), level(l)]),
        [[line, ['error']]], name);
      assert.equal(lines.length, n + 1, name);
      assert.deepEqual(await c.calls(), [], `${name}: nothing invoked`);
    }
    assert.equal(await c.page.textContent('#slice-status'), '就绪', 'the slicing status is unchanged');
    assert.deepEqual(c.errors, [], 'page errors');
  } finally {
    await c.close();
  }
});

test('a confirmation the window refuses logs the delete as failed and sends nothing', async () => {
  const c = await openConsole(browser);
  try {
    await c.scan(TWO_DEVICES);
    await c.select('10.77.0.21', { ok: JSON.stringify([{ name: 'keep.mp4\u0000evil', size: 1, ip: '10.77.0.21' }]) });
    await c.clearRecords();
    await c.dialogAnswers({ confirm: [{ err: 'malformed bridge request' }] });
    const n = (await c.logLines()).length;
    await c.page.click('#remote-file-list .del-btn');
    await c.waitLog(n + 1);
    await c.settle();
    const st = await c.state();
    assert.deepEqual(st.dialogs, [{ kind: 'confirm', message: '确定删除 keep.mp4\u0000evil？' }]);
    assert.deepEqual(st.calls, [], 'no delete was sent');
    assert.deepEqual((await c.logLines()).slice(n).map((l) => [message(l), level(l)]),
      [['文件删除失败：malformed bridge request', ['error']]]);
    assert.deepEqual(c.errors, [], 'page errors');
  } finally {
    await c.close();
  }
});

test('a refused event subscription is logged for each progress event', async () => {
  const c = await openConsole(browser, { listenFailure: 'malformed bridge request' });
  try {
    await c.waitLog(8);
    await c.settle();
    const lines = (await c.logLines()).slice(1).map((l) => [message(l), level(l)]);
    assert.deepEqual(lines.filter(([, lvl]) => lvl[0] === 'error').sort(), [
      ['订阅进度事件 apply-progress 失败：malformed bridge request', ['error']],
      ['订阅进度事件 distribute-progress 失败：malformed bridge request', ['error']],
      ['订阅进度事件 restore-progress 失败：malformed bridge request', ['error']],
      ['订阅进度事件 slice-progress 失败：malformed bridge request', ['error']],
      ['订阅进度事件 upload-progress 失败：malformed bridge request', ['error']],
      ['订阅进度事件 wall-record-problem 失败：malformed bridge request', ['error']],
    ]);
    assert.deepEqual(c.errors, [], 'page errors');
  } finally {
    await c.close();
  }
});
