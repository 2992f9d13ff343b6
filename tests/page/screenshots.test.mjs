// Screenshots of a populated console at the default and the minimum window
// size, for a person to look at. They go to VELMORA_PAGE_SHOTS when set (the
// docs/ folder keeps the reviewed ones), else into the build tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, openConsole, TWO_DEVICES } from './harness.mjs';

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
      await c.page.keyboard.press('ArrowUp');
      await c.answer('send_tcp_command', { err: '连接超时：connection timed out' });
      await c.page.click('#btn-toggle-grid');
      await c.waitLog(7);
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
