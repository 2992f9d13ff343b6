// SPDX-License-Identifier: MIT
// The keyboard's warp shortcuts act only while their switch is armed, and only for the device
// it names; everything else the operator does with the keyboard reaches no device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, withPage, act, armKeys, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const [FIRST, SECOND] = TWO_DEVICES.map((d) => d.ip);
const MOVE_UP = ['send_tcp_command', { ip: FIRST, cmdJson: '{"cmd":"MOVE_POINT","direction":"UP","speed":10}' }];

async function selected(c) {
  await c.scan(TWO_DEVICES);
  await c.select(FIRST);
}

const switchState = (c) =>
  c.page.evaluate(() => ({
    checked: document.getElementById('btn-key-arm').getAttribute('aria-checked'),
    target: document.getElementById('key-arm-target').textContent,
    visible: document.getElementById('btn-key-arm').checkVisibility(),
  }));

test('typing, Tab onto a button, then letters and arrows sends nothing while the switch is off', async () => {
  await withPage(browser, async (c) => {
    await selected(c);
    assert.deepEqual(await switchState(c), { checked: 'false', target: '', visible: true });
    // The operator's sequence: a prefix, Tab to the next control (a button), more letters.
    const r = await act(c, async () => {
      await c.page.click('#slice-prefix');
      await c.page.keyboard.type('show');
      await c.page.keyboard.press('Tab');
      await c.page.keyboard.type('_wall');
      await c.page.keyboard.type('sdwa');
      for (const key of ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']) await c.page.keyboard.press(key);
    }, 0);
    assert.equal(await c.page.evaluate(() => document.activeElement.id), 'btn-start-slice');
    assert.deepEqual(r, { lines: [], calls: [] });
    // Nothing focused at all: still nothing.
    await c.page.evaluate(() => document.activeElement?.blur());
    const r2 = await act(c, () => c.page.keyboard.type('wasd'), 0);
    assert.deepEqual(r2, { lines: [], calls: [] });
  });
});

test('a click arms the keys for the selected device and names it; the keys then move its points', async () => {
  await withPage(browser, async (c) => {
    await selected(c);
    let r = await act(c, () => c.page.click('#btn-key-arm'), 1);
    assert.deepEqual(r, {
      lines: [['键盘微调已开启：方向键选点、W/A/S/D 移动，作用于 ' + FIRST, ['info']]],
      calls: [],
    });
    assert.deepEqual(await switchState(c), { checked: 'true', target: '→ ' + FIRST, visible: true });
    // Focus on a button is no field: the armed keys act there too.
    r = await act(c, () => c.page.keyboard.press('w'), 1);
    assert.deepEqual(r.calls, [MOVE_UP]);
    // A second click turns them off.
    r = await act(c, () => c.page.click('#btn-key-arm'), 1);
    assert.deepEqual(r, { lines: [['键盘微调已关闭（手动关闭）', ['info']]], calls: [] });
    assert.deepEqual(await switchState(c), { checked: 'false', target: '', visible: true });
    r = await act(c, () => c.page.keyboard.press('w'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
  });
});

test('Space or Enter on the focused switch never arms it, only turns it off', async () => {
  await withPage(browser, async (c) => {
    await selected(c);
    await c.page.focus('#btn-key-arm');
    for (const key of ['Space', 'Enter']) {
      const r = await act(c, () => c.page.keyboard.press(key), 0);
      assert.deepEqual(r, { lines: [], calls: [] }, key);
      assert.equal((await switchState(c)).checked, 'false', key);
    }
    await armKeys(c);
    const r = await act(c, () => c.page.keyboard.press('Space'), 1);
    assert.deepEqual(r.lines, [['键盘微调已关闭（手动关闭）', ['info']]]);
  });
});

// [case, what turns the keys off, the reason logged]
const DISARMS = [
  ['Escape', (c) => c.page.keyboard.press('Escape'), 'Esc'],
  ['a number field takes the focus', (c) => c.page.focus('#move-speed'), '输入框获得焦点'],
  ['a text field takes the focus', (c) => c.page.click('#slice-prefix'), '输入框获得焦点'],
  ['a selection list takes the focus', (c) => c.page.focus('#slice-res'), '输入框获得焦点'],
  ['another device is selected', (c) => c.page.click(`#device-list li[data-ip="${SECOND}"]`), '已选择其他设备'],
];

test('the keys fall back off on Escape, on a field, on another selection', async () => {
  for (const [name, action, reason] of DISARMS) {
    await withPage(browser, async (c) => {
      await selected(c);
      await armKeys(c);
      await c.clearRecords();
      await action(c);
      await c.page.waitForFunction(() => document.getElementById('btn-key-arm').getAttribute('aria-checked') === 'false');
      const lines = (await c.logLines()).map((l) => l.text);
      assert.ok(lines.some((l) => l.endsWith('键盘微调已关闭（' + reason + '）')), name + ': ' + lines.at(-1));
      assert.equal((await switchState(c)).target, '', name);
      await c.page.evaluate(() => document.activeElement?.blur());
      await c.clearRecords();
      await c.page.keyboard.press('w');
      await c.settle();
      const sent = (await c.calls()).filter((x) => x.command === 'send_tcp_command');
      assert.deepEqual(sent, [], name);
    });
  }
});

test('a minute without a key turns the keys off; every key starts the minute again', async () => {
  await withPage(browser, async (c) => {
    await c.page.clock.install();
    await selected(c);
    await armKeys(c);
    await c.page.evaluate(() => document.activeElement?.blur());
    await c.page.clock.fastForward(50 * 1000);
    let r = await act(c, () => c.page.keyboard.press('w'), 1);
    assert.deepEqual(r.calls, [MOVE_UP]);
    // 50 s after that key: still armed (the minute counts from the last key).
    await c.page.clock.fastForward(50 * 1000);
    assert.equal((await switchState(c)).checked, 'true');
    await c.page.clock.fastForward(11 * 1000);
    assert.equal((await switchState(c)).checked, 'false');
    const lines = (await c.logLines()).map((l) => l.text);
    assert.ok(lines.at(-1).endsWith('键盘微调已关闭（60 秒无按键）'), lines.at(-1));
    r = await act(c, () => c.page.keyboard.press('w'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
  });
});
