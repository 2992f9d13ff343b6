// SPDX-License-Identifier: MIT
// The device list (scan, rendering, selection) and the remote file panel.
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

async function withConsole(fn, opts = {}) {
  const c = await openConsole(browser, opts);
  try {
    await fn(c);
    assert.deepEqual(c.errors, [], 'page errors');
    assert.deepEqual((await c.state()).violations, [], 'content security policy violations');
  } finally {
    await c.close();
  }
}

const tail = async (c, n) => (await c.logLines()).slice(-n).map((l) => [message(l), level(l)]);
const LIST_FILES = JSON.stringify({ cmd: 'LIST_FILES' });

function deviceItems(c) {
  return c.page.$$eval('#device-list > li', (els) =>
    els.map((li) => ({
      cls: li.className,
      ip: li.dataset.ip ?? null,
      first: li.firstElementChild?.textContent ?? null,
      text: li.textContent,
      bold: li.querySelectorAll('b').length,
    })),
  );
}

function fileItems(c) {
  return c.page.$$eval('#remote-file-list > li', (els) =>
    els.map((li) => ({
      cls: li.className,
      ip: li.dataset.ip ?? null,
      name: li.dataset.name ?? null,
      text: li.textContent,
      size: li.querySelector('.file-size')?.textContent ?? null,
      del: li.querySelector('.del-btn')?.textContent ?? null,
      bold: li.querySelectorAll('b').length,
    })),
  );
}

test('scan: button busy while the scan runs, restored afterwards; the count is logged', async () => {
  await withConsole(async (c) => {
    await c.answer('scan_devices', { hold: true });
    await c.page.click('#btn-scan');
    await c.page.waitForFunction(() => window.__fake.held.length === 1);
    assert.deepEqual(
      await c.page.$eval('#btn-scan', (b) => [b.disabled, b.textContent]),
      [true, '📡 扫描中...'],
    );
    const calls = await c.calls();
    assert.deepEqual(calls, [{ command: 'scan_devices', argsJson: '{}', args: {} }]);
    await c.release({ ok: TWO_DEVICES });
    await c.waitLog(3);
    assert.deepEqual(
      await c.page.$eval('#btn-scan', (b) => [b.disabled, b.textContent]),
      [false, '📡 扫描设备'],
    );
    assert.deepEqual(await tail(c, 1), [['扫描完成，发现 2 台设备', ['success']]]);
    assert.equal((await deviceItems(c)).length, 2);
  });
});

// [case, device, text of the first part, small print]
const DEVICE_RENDER = [
  ['master shows the crown right before the address',
    { ip: '192.168.1.21', group: 2, row: 1, col: 2, isMaster: true, blendPct: 15, gamma: 2.0 },
    '👑192.168.1.21', '组2 | 位置 (1,2) | 融合15%'],
  ['non-master has no crown and no leading space',
    { ip: '192.168.1.22', group: 7, row: 3, col: 4, isMaster: false, blendPct: 0, gamma: 2.2 },
    '192.168.1.22', '组7 | 位置 (3,4) | 融合0%'],
  ['markup in device values is shown literally',
    { ip: '<b>10.0.0.1</b>', group: '<b>g</b>', row: '<i>1</i>', col: 2, isMaster: false, blendPct: '<b>5</b>', gamma: 1 },
    '<b>10.0.0.1</b>', '组<b>g</b> | 位置 (<i>1</i>,2) | 融合<b>5</b>%'],
];

test('device list rendering', async () => {
  await withConsole(async (c) => {
    await c.scan(DEVICE_RENDER.map((r) => r[1]));
    const items = await deviceItems(c);
    assert.equal(items.length, DEVICE_RENDER.length);
    DEVICE_RENDER.forEach(([name, dev, first, small], i) => {
      assert.equal(items[i].cls, 'device-item', name);
      assert.equal(items[i].ip, dev.ip, name);
      assert.equal(items[i].first, first, name);
      assert.equal(items[i].text, first + small, name);
      assert.equal(items[i].bold, 0, name);
    });
    const markupTags = await c.page.$$eval('#device-list i, #device-list b', (els) => els.length);
    assert.equal(markupTags, 0);
  });
});

test('a scan that finds nobody shows the empty text and logs 0', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.scan([]);
    assert.deepEqual(await deviceItems(c), [
      { cls: 'empty-state', ip: null, first: null, text: '未扫描到设备', bold: 0 },
    ]);
    assert.deepEqual(await tail(c, 1), [['扫描完成，发现 0 台设备', ['success']]]);
  });
});

test('a failed scan keeps the list on screen and restores the button', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.select(TWO_DEVICES[1].ip);
    const before = await deviceItems(c);
    const n = (await c.logLines()).length;
    await c.answer('scan_devices', { err: '绑定端口失败：Address already in use (os error 98)' });
    await c.page.click('#btn-scan');
    await c.waitLog(n + 1);
    assert.deepEqual(await tail(c, 1), [['扫描失败：绑定端口失败：Address already in use (os error 98)', ['error']]]);
    assert.deepEqual(await deviceItems(c), before);
    assert.deepEqual(await c.page.$eval('#btn-scan', (b) => [b.disabled, b.textContent]), [false, '📡 扫描设备']);
    assert.equal(await c.page.$eval('#device-list .selected', (li) => li.dataset.ip), TWO_DEVICES[1].ip);
  });
});

test('selecting a device highlights it, logs it and reads its file list', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.clearRecords();
    const files = [{ name: 'a.mp4', size: 1048576, ip: TWO_DEVICES[1].ip }];
    await c.select(TWO_DEVICES[1].ip, { ok: JSON.stringify(files) });
    const items = await deviceItems(c);
    assert.deepEqual(items.map((i) => i.cls), ['device-item', 'device-item selected']);
    assert.deepEqual(await tail(c, 2), [
      ['选中设备：10.77.0.22', ['info']],
      ['获取文件列表成功：1 个文件', ['success']],
    ]);
    // Besides the file list, the plan of the device's group (its matrix fills the settings) and
    // the wall record of the device (where each setting came from).
    const planArgs = { devices: TWO_DEVICES, group: 2 };
    assert.deepEqual(await c.calls(), [
      { command: 'wall_plan', argsJson: JSON.stringify(planArgs), args: planArgs },
      { command: 'wall_record', argsJson: JSON.stringify({ ip: '10.77.0.22' }), args: { ip: '10.77.0.22' } },
      { command: 'send_tcp_query', argsJson: JSON.stringify({ ip: '10.77.0.22', cmdJson: LIST_FILES }), args: { ip: '10.77.0.22', cmdJson: LIST_FILES } },
    ]);
    // Selecting the same device again repeats every step.
    await c.select(TWO_DEVICES[1].ip);
    assert.deepEqual(await tail(c, 2), [
      ['选中设备：10.77.0.22', ['info']],
      ['获取文件列表成功：0 个文件', ['success']],
    ]);
    assert.equal((await c.calls()).filter((x) => x.command === 'send_tcp_query').length, 2);
    // A later scan without the device keeps it as the target.
    await c.scan([TWO_DEVICES[0]]);
    assert.deepEqual((await deviceItems(c)).map((i) => i.cls), ['device-item']);
    await c.clearRecords();
    await c.page.click('#btn-refresh-files');
    await c.settle();
    assert.equal((await c.calls())[0].args.ip, '10.77.0.22');
  });
});

test('refreshing without a selected device warns and calls nothing', async () => {
  await withConsole(async (c) => {
    await c.page.click('#btn-refresh-files');
    await c.waitLog(3);
    assert.deepEqual(await tail(c, 1), [['请先选择设备', ['warning']]]);
    assert.deepEqual(await c.calls(), []);
  });
});

// [bytes, shown]
const SIZES = [
  [13107200, '12.50 MB'],
  [1048576, '1.00 MB'],
  [0, '0.00 MB'],
  [1572864, '1.50 MB'],
  [5000, '0.00 MB'],
  [10737418240, '10240.00 MB'],
];

test('file list rendering: icon, name as text, size in MB with two decimals, delete button', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    const files = SIZES.map(([size], i) => ({ name: `clip${i}.mp4`, size, ip: '10.77.0.21', extra: 1 }));
    files.push({ name: '<b>bold</b>.mp4', size: 2097152, ip: '10.77.0.21' });
    await c.select('10.77.0.21', { ok: JSON.stringify(files) });
    assert.deepEqual(await tail(c, 1), [[`获取文件列表成功：${files.length} 个文件`, ['success']]]);
    const items = await fileItems(c);
    assert.equal(items.length, files.length);
    SIZES.forEach(([, shown], i) => {
      assert.deepEqual(items[i], {
        cls: 'file-item',
        ip: '10.77.0.21',
        name: `clip${i}.mp4`,
        text: `📄 clip${i}.mp4${shown}删除`,
        size: shown,
        del: '删除',
        bold: 0,
      });
    });
    assert.equal(items.at(-1).text, '📄 <b>bold</b>.mp4' + '2.00 MB' + '删除');
    assert.equal(items.at(-1).bold, 0);

    // One row: the name at the left edge, the button at the right edge, the size between.
    const geo = await c.page.$eval('#remote-file-list > li', (li) => {
      const r = (el) => el.getBoundingClientRect();
      const [name, size, del] = [li.querySelector('.file-name'), li.querySelector('.file-size'), li.querySelector('.del-btn')];
      return { li: r(li).toJSON(), name: r(name).toJSON(), size: r(size).toJSON(), del: r(del).toJSON(), pad: parseFloat(getComputedStyle(li).paddingRight) };
    });
    assert.ok(geo.name.left - geo.li.left < 12, 'name at the left');
    assert.ok(Math.abs(geo.li.right - geo.pad - geo.del.right) < 1, 'button at the right edge');
    assert.ok(geo.name.right <= geo.size.left && geo.size.right <= geo.del.left, 'size between');
    assert.ok(Math.abs(geo.size.top - geo.del.top) < 12, 'one row');
  });
});

// [entries in the reply, file items drawn, text of the closing item or null]
const LONG_LISTS = [
  [2000, 2000, null],
  [2001, 2000, '… 另有 1 个文件未显示'],
  [30000, 2000, '… 另有 28000 个文件未显示'],
];

test('a long file list draws the first 2,000 entries and one line for the rest', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    for (const [count, drawn, more] of LONG_LISTS) {
      const files = Array.from({ length: count }, (_, i) => ({ name: `f${i}.mp4`, size: i, ip: '10.77.0.21' }));
      await c.select('10.77.0.21', { ok: JSON.stringify(files) });
      assert.deepEqual(await tail(c, 1), [[`获取文件列表成功：${count} 个文件`, ['success']]], `${count}`);
      const shown = await c.page.$$eval('#remote-file-list > li', (els) => ({
        items: els.filter((li) => li.classList.contains('file-item')).length,
        first: els[0].dataset.name,
        lastItem: els.filter((li) => li.classList.contains('file-item')).at(-1).dataset.name,
        closing: els.at(-1).classList.contains('file-item') ? null : [els.at(-1).className, els.at(-1).textContent],
        total: els.length,
      }));
      assert.deepEqual(shown, {
        items: drawn,
        first: 'f0.mp4',
        lastItem: `f${drawn - 1}.mp4`,
        closing: more === null ? null : ['file-more', more],
        total: drawn + (more === null ? 0 : 1),
      }, `${count}`);
    }
  });
});

// [case, answer of send_tcp_query, expected line prefix, exact text or null]
const FILE_LIST_FAILURES = [
  ['link failure', { err: '连接超时：connection timed out' }, '获取文件列表失败：连接超时：connection timed out'],
  ['empty reply line', { ok: '' }, null],
  ['not JSON', { ok: 'garbage' }, null],
  ['an object, not an array', { ok: '{"name":"a.mp4"}' }, null],
  ['null', { ok: 'null' }, null],
];

test('file-list failures log the reason and empty the list', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    for (const [name, answer, exact] of FILE_LIST_FAILURES) {
      await c.select('10.77.0.21', { ok: '[{"name":"x.mp4","size":1,"ip":"10.77.0.21"}]' });
      assert.equal((await fileItems(c))[0].name, 'x.mp4', name);
      await c.answer('send_tcp_query', answer);
      const n = (await c.logLines()).length;
      await c.page.click('#btn-refresh-files');
      await c.waitLog(n + 1);
      const [[text, lvl]] = await tail(c, 1);
      assert.deepEqual(lvl, ['error'], name);
      assert.ok(text.startsWith('获取文件列表失败：') && text.length > '获取文件列表失败：'.length, `${name}: ${text}`);
      if (exact) assert.equal(text, exact, name);
      assert.deepEqual(await fileItems(c), [
        { cls: 'empty-state', ip: null, name: null, text: '无文件', size: null, del: null, bold: 0 },
      ], name);
    }
    // An empty array is a success with the empty text.
    await c.select('10.77.0.21', { ok: '[]' });
    assert.deepEqual(await tail(c, 1), [['获取文件列表成功：0 个文件', ['success']]]);
    assert.equal((await fileItems(c))[0].text, '无文件');
  });
});

test('delete asks first; cancel sends nothing, accept deletes on the entry\'s device and refreshes', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    // The entry names another device than the selected one: the delete goes there.
    const files = [
      { name: '演出 "A".mp4', size: 10, ip: '10.77.0.99' },
      { name: 'keep.mp4', size: 10, ip: '10.77.0.21' },
    ];
    await c.select('10.77.0.21', { ok: JSON.stringify(files) });
    await c.clearRecords();
    const n = (await c.logLines()).length;

    await c.dialogAnswers({ confirm: [false] });
    await c.page.click('#remote-file-list > li:first-child .del-btn');
    await c.settle();
    let st = await c.state();
    assert.deepEqual(st.dialogs, [{ kind: 'confirm', message: '确定删除 演出 "A".mp4？' }]);
    assert.deepEqual(st.calls, []);
    assert.equal((await c.logLines()).length, n, 'cancel logs nothing');

    await c.clearRecords();
    await c.dialogAnswers({ confirm: [true] });
    await c.answer('send_tcp_query', { ok: JSON.stringify(files.slice(1)) });
    await c.page.click('#remote-file-list > li:first-child .del-btn');
    await c.waitLog(n + 2);
    st = await c.state();
    const cmdJson = '{"cmd":"DELETE_FILE","name":"演出 \\"A\\".mp4"}';
    assert.deepEqual(st.calls.map((x) => [x.command, x.args]), [
      ['send_tcp_command', { ip: '10.77.0.99', cmdJson }],
      ['send_tcp_query', { ip: '10.77.0.21', cmdJson: LIST_FILES }],
    ]);
    assert.deepEqual(JSON.parse(cmdJson), { cmd: 'DELETE_FILE', name: '演出 "A".mp4' });
    assert.deepEqual(await tail(c, 2), [
      ['文件删除成功：演出 "A".mp4', ['success']],
      ['获取文件列表成功：1 个文件', ['success']],
    ]);
    assert.deepEqual((await fileItems(c)).map((f) => f.name), ['keep.mp4']);
    // The click on the button does not reach the file item or the list.
    assert.equal((await c.logLines()).length, n + 2);
  });
});

test('a failed delete logs the failure and keeps the list', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    // An entry without an address: the page sends what it stored, the link refuses it.
    await c.select('10.77.0.21', { ok: '[{"name":"a.mp4","size":5}]' });
    await c.clearRecords();
    const before = await fileItems(c);
    await c.dialogAnswers({ confirm: [true] });
    await c.answer('send_tcp_command', { err: 'IP 格式错误' });
    const n = (await c.logLines()).length;
    await c.page.click('#remote-file-list .del-btn');
    await c.waitLog(n + 1);
    await c.settle();
    assert.deepEqual(await tail(c, 1), [['文件删除失败：IP 格式错误', ['error']]]);
    const calls = await c.calls();
    assert.equal(calls.length, 1, 'no refresh after a failed delete');
    assert.equal(calls[0].command, 'send_tcp_command');
    assert.notEqual(calls[0].args.ip, '10.77.0.21');
    assert.deepEqual(await fileItems(c), before);
  });
});

test('hostile long device and file texts stay inside their panels', async () => {
  const long = 'x'.repeat(400);
  await withConsole(async (c) => {
    await c.scan([
      { ip: long, group: long, row: 1, col: 1, isMaster: true, blendPct: 20, gamma: 2.2 },
      ...TWO_DEVICES,
    ]);
    await c.select(TWO_DEVICES[0].ip, { ok: JSON.stringify([{ name: long + '.mp4', size: 1e12, ip: long }]) });
    const m = await c.page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const se = document.scrollingElement;
      return {
        left: box('.left-panel').width,
        item: box('#device-list > li').right,
        files: box('.video-manager-panel').width,
        fileItem: box('#remote-file-list > li').right,
        filePanelRight: box('.video-manager-panel').right,
        del: box('#remote-file-list .del-btn').right,
        scroll: [se.scrollWidth, se.scrollHeight, innerWidth, innerHeight],
        log: box('.log-panel').height,
      };
    });
    assert.equal(m.left, 220);
    assert.ok(m.item <= 220, `device item inside the left panel: ${m.item}`);
    assert.equal(m.files, 300);
    assert.ok(m.fileItem <= m.filePanelRight && m.del <= m.filePanelRight, 'file item inside its panel');
    assert.ok(m.scroll[0] <= m.scroll[2] && m.scroll[1] <= m.scroll[3], `no page scroll: ${m.scroll}`);
    assert.equal(m.log, 120);
  });
});
