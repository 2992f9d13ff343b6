// SPDX-License-Identifier: MIT
// Screenshots of a populated console at the default and the minimum window
// size, for a person to look at. They go to VELMORA_PAGE_SHOTS when set (the
// docs/ folder keeps the reviewed ones), else into the build tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { armKeys, launch, openConsole, TWO_DEVICES } from './harness.mjs';

const outDir =
  process.env.VELMORA_PAGE_SHOTS ||
  (process.env.VELMORA_BUILD_DIR ? path.join(process.env.VELMORA_BUILD_DIR, 'page-shots') : path.join(os.tmpdir(), 'velmora-page-shots'));

let browser;
before(async () => {
  browser = await launch();
  mkdirSync(outDir, { recursive: true });
});
after(async () => {
  await browser?.close();
});

const FILES = [
  { name: 'opening_show_group1_r1c1.mp4', size: 13107200, ip: TWO_DEVICES[0].ip },
  { name: '演出片头.mov', size: 734003200, ip: TWO_DEVICES[0].ip },
  { name: '<b>loop</b>.mkv', size: 1048576, ip: TWO_DEVICES[0].ip },
  { name: 'empty.mp4', size: 0, ip: TWO_DEVICES[0].ip },
];

// [width, height]
const SIZES = [
  [1400, 900],
  [1200, 800],
];

for (const [width, height] of SIZES) {
  test(`screenshot at ${width}x${height}`, async () => {
    const c = await openConsole(browser, { width, height });
    try {
      await c.scan(TWO_DEVICES);
      await c.select(TWO_DEVICES[0].ip, { ok: JSON.stringify(FILES) });
      await c.emit('slice-progress', { current: 3, message: '正在切割第 3/4 块', total: 4 });
      await armKeys(c);
      await c.page.keyboard.press('ArrowUp');
      await c.answer('send_tcp_command', { err: '连接超时：connection timed out' });
      await c.page.click('#btn-toggle-grid');
      await c.waitLog(8);
      await c.page.hover('#btn-refresh-files');
      const file = path.join(outDir, `page-${width}x${height}.png`);
      await c.page.screenshot({ path: file });
      const png = readFileSync(file);
      // PNG header: width and height of the IHDR chunk.
      assert.equal(png.readUInt32BE(16), width);
      assert.equal(png.readUInt32BE(20), height);
      assert.deepEqual(c.errors, []);
    } finally {
      await c.close();
    }
  });
}

// A 2 × 2 wall of group 1 whose device at (1,2) stopped answering during automatic refresh, with
// the device at (2,2) selected: the settings panel shows what the scan read and what was never
// read; the wall map shows the silent device's place as offline, apart from a hole.
test('screenshots of the filled settings panel and of a wall with an offline device', async () => {
  const dev = (ip, row, col, extra = {}) => ({ ip, group: 1, row, col, isMaster: false, blendPct: 20, gamma: 2.2, ...extra });
  const wall = [
    dev('10.77.0.11', 1, 1, { isMaster: true }), dev('10.77.0.12', 1, 2), dev('10.77.0.13', 2, 1), dev('10.77.0.14', 2, 2, { gamma: 1.8 }),
  ];
  const c = await openConsole(browser, { width: 1400, height: 900 });
  try {
    // The wall record as the backend would judge this wall: the silent device's place is its
    // problem, the others are ready.
    const ready = (ip, row, col) => ({
      row, col, ip, online: true, drift: [], unknown: [], issues: [], text: '就绪', replaces: null,
      missedCue: null, content: { expected: null, present: null, sizeMatches: null },
    });
    await c.setDefault('wall_status', {
      ok: {
        group: 1, ready: false, summary: '组 1：1 项问题', problems: ['(1,2) 10.77.0.12 离线'],
        cells: [ready('10.77.0.11', 1, 1), ready('10.77.0.13', 2, 1), ready('10.77.0.14', 2, 2)],
      },
    });
    await c.scan(wall);
    // Silent for two refreshes in a row: offline.
    await c.answer('scan_devices', { ok: [wall[0], wall[2], wall[3]] }, { ok: [wall[0], wall[2], wall[3]] });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.page.waitForFunction(() => document.querySelector('#wall-map .wall-cell.offline'), null, { timeout: 15000 });
    await c.page.click('label[for="chk-auto-scan"]');
    await c.select('10.77.0.14');
    await c.page.waitForFunction(() => document.getElementById('cfg-matrix-rows').value === '2');
    await c.page.click('.settings-tab-btn[data-settings-tab="blend"]');
    await c.page.mouse.move(0, 0);
    // The middle row (行列设置, 整体排布) and the settings panel below it.
    const settings = path.join(outDir, 'settings-filled.png');
    const [top, bottom] = await c.page.evaluate(() => [
      document.querySelector('.middle-section').getBoundingClientRect(),
      document.querySelector('.bottom-section').getBoundingClientRect(),
    ].map((r) => r.toJSON()));
    await c.page.screenshot({ path: settings, clip: { x: top.left, y: top.top, width: top.width, height: bottom.bottom - top.top } });
    const wallShot = path.join(outDir, 'wall-offline.png');
    await c.page.locator('.top-section').screenshot({ path: wallShot });
    for (const file of [settings, wallShot]) assert.equal(readFileSync(file).readUInt32BE(12), 0x49484452);
    assert.equal(await c.page.textContent('#wall-map .wall-cell.offline'), '离线 10.77.0.12');
    assert.deepEqual(c.errors, []);
  } finally {
    await c.close();
  }
});
