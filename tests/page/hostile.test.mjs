// SPDX-License-Identifier: MIT
// Device-supplied text is hostile input: addresses, groups and positions from discovery replies,
// file names and addresses from a device's file list, and the reasons a device gives for refusing
// an upload all reach the page. They must show as literal text (markup inert, quotes intact in
// attributes and in the commands built from them) without pushing anything out of its panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openConsole, message, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const IP = `"><img src=x onerror="window.__pwned='ip'">`;
const GROUP = `<script>window.__pwned='group'</script>`;
const ROW = `' onmouseover='window.__pwned="row"`;
const FILE = `<img src=x onerror=window.__pwned='file'>\u202e4pm.exe`;
const FILE_IP = `"><svg onload=window.__pwned='fileip'>`;
const REASON = `<iframe srcdoc="<script>parent.__pwned='log'</script>"></iframe>` + 'W'.repeat(600);

// Elements the page never draws itself inside these areas: any of them is injected markup.
const INJECTED = '#device-list :is(img,script,svg,iframe), #remote-file-list :is(img,script,svg,iframe), #log-content :is(img,script,svg,iframe)';

async function inspect(c) {
  return c.page.evaluate((sel) => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const se = document.scrollingElement;
    return {
      pwned: window.__pwned ?? null,
      injected: document.querySelectorAll(sel).length,
      left: box('.left-panel').width,
      files: box('.video-manager-panel').width,
      log: box('.log-panel').height,
      logRight: box('.log-panel').right,
      lastLineRight: box('#log-content > :last-child').right,
      scroll: [se.scrollWidth <= innerWidth, se.scrollHeight <= innerHeight],
    };
  }, INJECTED);
}

test('hostile device texts stay text, keep their quotes and stay inside their panels', async () => {
  const c = await openConsole(browser);
  try {
    const before = await inspect(c);
    await c.scan([{ ip: IP, group: GROUP, row: ROW, col: 1, isMaster: true, blendPct: GROUP, gamma: 2.2 }, ...TWO_DEVICES]);

    // Selecting the device sends its address exactly as the device gave it.
    await c.answer('send_tcp_query', { ok: JSON.stringify([{ name: FILE, size: 5, ip: FILE_IP }]) });
    const n = (await c.logLines()).length;
    await c.page.click('#device-list > li:first-child');
    await c.waitLog(n + 2);
    const query = (await c.calls()).find((x) => x.command === 'send_tcp_query');
    assert.equal(query.args.ip, IP);
    const shown = await c.page.$eval('#device-list > li:first-child', (li) => ({
      ip: li.dataset.ip, text: li.textContent, selected: li.classList.contains('selected'),
    }));
    assert.deepEqual(shown, {
      ip: IP,
      text: '👑' + IP + '组' + GROUP + ' | 位置 (' + ROW + ',1) | 融合' + GROUP + '%',
      selected: true,
    });
    assert.equal(await c.page.$eval('#remote-file-list > li', (li) => li.dataset.ip), FILE_IP);
    assert.equal(await c.page.textContent('#remote-file-list .file-name'), '📄 ' + FILE);

    // Deleting the file puts its name into the device command as a JSON string, unchanged.
    await c.clearRecords();
    await c.dialogAnswers({ confirm: [true] });
    const m = (await c.logLines()).length;
    await c.page.click('#remote-file-list .del-btn');
    await c.waitLog(m + 1);
    await c.settle();
    const del = (await c.calls()).find((x) => x.command === 'send_tcp_command');
    assert.equal(JSON.parse(del.args.cmdJson).name, FILE);

    // A device's refusal reason, long and full of markup, is one literal log line.
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    await c.dialogAnswers({ open: ['/tmp/clip.mp4'] });
    await c.answer('send_file_to_device', { err: '板子拒绝接收，原因：' + REASON });
    const k = (await c.logLines()).length;
    await c.page.click('#btn-upload-file');
    await c.waitLog(k + 1);
    await c.settle();
    const lines = (await c.logLines()).slice(k).map(message);
    assert.ok(lines.includes('文件上传失败：clip.mp4 → ' + IP + '：板子拒绝接收，原因：' + REASON), 'reason logged literally');
    assert.equal(await c.page.textContent('#upload-list .upload-state'), '失败：板子拒绝接收，原因：' + REASON);

    const after = await inspect(c);
    assert.equal(after.pwned, null, 'no device text ran as script');
    assert.equal(after.injected, 0, 'no device text became an element');
    assert.deepEqual([after.left, after.files, after.log], [before.left, before.files, before.log]);
    assert.ok(after.lastLineRight <= after.logRight + 0.5, `log line inside the log panel: ${after.lastLineRight} > ${after.logRight}`);
    assert.deepEqual(after.scroll, [true, true], 'no page scroll');
    assert.deepEqual(c.errors, [], 'page errors');
    assert.deepEqual((await c.state()).violations, [], 'content security policy violations');
  } finally {
    await c.close();
  }
});
