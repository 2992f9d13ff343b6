// SPDX-License-Identifier: MIT
// A steady layout: the wall map has a reserved place and the top tabs one height, so nothing below
// them moves under the pointer; and the map shows larger on a click.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const dev = (ip, row, col) => ({ ip, group: 1, row, col, isMaster: row === 1 && col === 1, blendPct: 20, gamma: 2.2 });
const wall = (rows, cols) => {
  const devices = [];
  for (let r = 1; r <= rows; r += 1) for (let c = 1; c <= cols; c += 1) devices.push(dev(`10.77.0.${10 + r * cols + c}`, r, c));
  return devices;
};

// Where the controls below the top section are, and the map's box.
const positions = (c) =>
  c.page.evaluate(() => {
    const top = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().top);
    const map = document.getElementById('wall-map');
    const box = map.getBoundingClientRect();
    const cell = map.querySelector('.wall-cell');
    return {
      below: [top('.middle-section'), top('.bottom-section'), top('#btn-dir-up'), top('.settings-tabs')],
      map: { hidden: map.hidden, width: Math.round(box.width), height: Math.round(box.height),
        scrolls: map.scrollHeight > map.clientHeight + 1 || map.scrollWidth > map.clientWidth + 1 },
      cell: cell ? Math.round(cell.getBoundingClientRect().width) : null,
    };
  });

for (const [width, height] of [[1400, 900], [1200, 800]]) {
  test(`at ${width}x${height} nothing below the tabs moves: map on and off, tab switches, upload rows`, async () => {
    await withPage(browser, async (c) => {
      const fresh = (await positions(c)).below;
      const seen = [];
      const look = async (what) => seen.push([what, (await positions(c)).below]);
      await c.scan(wall(3, 3));
      await c.page.waitForFunction(() => !document.getElementById('wall-map').hidden);
      await look('a 3 x 3 map');
      await c.page.fill('#slice-group', '7');
      await c.page.waitForFunction(() => document.getElementById('wall-map').hidden);
      await look('the map gone');
      await c.page.fill('#slice-group', '1');
      await c.page.waitForFunction(() => !document.getElementById('wall-map').hidden);
      await c.page.evaluate(() => {
        document.getElementById('slice-status').textContent = '正在切割第 3/9 块：'.repeat(12);
        document.getElementById('restore-status').textContent = '恢复墙面：'.repeat(30);
      });
      await look('long status lines');
      await c.page.click('.tab-btn[data-tab="file-transfer"]');
      await look('发送文件');
      await c.page.click(`#device-list li[data-ip="${wall(3, 3)[0].ip}"]`);
      for (let i = 0; i < 6; i += 1) {
        await c.answer('send_file_to_device', { hold: true });
        await c.dialogAnswers({ open: [`/data/clip${i}.mp4`] });
        await c.page.click('#btn-upload-file');
        await c.page.waitForFunction((k) => document.querySelectorAll('#upload-list .upload-row').length === k, i + 1);
      }
      await look('six upload rows');
      await c.page.click('.tab-btn[data-tab="global-control"]');
      await look('全局集群控制');
      await c.page.click('.tab-btn[data-tab="video-slice"]');
      await look('back to slicing');
      for (const [what, below] of seen) assert.deepEqual(below, fresh, what);
    }, { width, height });
  });
}

// [rows, cols]: the map fits its place whole, for square, wide and tall walls.
const WALLS = [[3, 3], [1, 2], [1, 4], [2, 2], [4, 1], [3, 6]];

test('the map fits its reserved place whole; its cells are as large as the place allows', async () => {
  await withPage(browser, async (c) => {
    for (const [rows, cols] of WALLS) {
      await c.scan(wall(rows, cols));
      await c.page.waitForFunction((n) => document.querySelectorAll('#wall-map .wall-cell').length === n, rows * cols);
      const p = await positions(c);
      assert.equal(p.map.scrolls, false, `${rows}x${cols} scrolls: ${JSON.stringify(p)}`);
      assert.ok(p.map.height <= 180 && p.map.width <= 300, `${rows}x${cols}: ${JSON.stringify(p.map)}`);
      // Bound by the place's height or its width, never by neither.
      assert.ok(p.map.height >= 170 || p.map.width >= 295, `${rows}x${cols} could be larger: ${JSON.stringify(p.map)}`);
    }
  });
});

test('a click shows the map larger over the page and nothing moves; a click or Escape puts it back', async () => {
  await withPage(browser, async (c) => {
    await c.scan(wall(3, 3));
    await c.page.waitForFunction(() => !document.getElementById('wall-map').hidden);
    const small = await positions(c);
    assert.equal(await c.page.getAttribute('#wall-map', 'title'), '点击放大');
    await c.page.click('#wall-map');
    const big = await positions(c);
    assert.ok(big.cell >= 3 * small.cell, `the cells grow: ${small.cell} -> ${big.cell}`);
    assert.equal(big.map.scrolls, false);
    assert.deepEqual(big.below, small.below, 'nothing below moved');
    assert.equal(await c.page.getAttribute('#wall-map', 'title'), '点击还原');
    await c.page.click('#wall-map');
    assert.deepEqual(await positions(c), small, 'a second click puts it back');

    await c.page.click('#wall-map');
    await c.page.keyboard.press('Escape');
    assert.deepEqual(await positions(c), small, 'Escape puts it back');

    await c.page.click('#wall-map');
    await c.page.mouse.click(5, 5);
    assert.deepEqual(await positions(c), small, 'a click elsewhere puts it back');

    // A wall that goes away takes the larger view with it; the next one starts small.
    await c.page.click('#wall-map');
    await c.page.fill('#slice-group', '7');
    await c.page.waitForFunction(() => document.getElementById('wall-map').hidden);
    await c.page.fill('#slice-group', '1');
    await c.page.waitForFunction(() => !document.getElementById('wall-map').hidden);
    assert.deepEqual(await positions(c), small);
  });
});

test('with no wall drawn a click on its place does nothing', async () => {
  await withPage(browser, async (c) => {
    await c.scan(TWO_DEVICES); // group 2: the map of group 1 has no device
    assert.equal((await positions(c)).map.hidden, true);
    await c.page.evaluate(() => document.getElementById('wall-map').click());
    assert.equal(await c.page.$eval('#wall-map', (m) => m.classList.contains('enlarged')), false);
  });
});
