// SPDX-License-Identifier: MIT
// Control actions: device commands, settings mapping, keys, global commands,
// upload, video selection and snapshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openConsole, message, level, act, armKeys, TWO_DEVICES } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const IP = TWO_DEVICES[0].ip;
const OK = '指令发送成功';

async function withConsole(fn, { select = false } = {}) {
  const c = await openConsole(browser);
  try {
    if (select) {
      await c.scan(TWO_DEVICES);
      await c.select(IP);
      await c.clearRecords();
    }
    await fn(c);
    assert.deepEqual(c.errors, [], 'page errors');
    assert.deepEqual((await c.state()).violations, [], 'content security policy violations');
  } finally {
    await c.close();
  }
}

const tail = async (c, n) => (await c.logLines()).slice(-n).map((l) => [message(l), level(l)]);

const click = (c, sel) => () => c.page.click(sel);
const tcp = (cmd) => ['send_tcp_command', { ip: IP, cmdJson: cmd }];

// [control, device command text, success line]
const DEVICE_BUTTONS = [
  ['#btn-dir-up', '{"cmd":"SELECT_POINT","direction":"UP"}', `选点指令 (UP): ${OK}`],
  ['#btn-dir-down', '{"cmd":"SELECT_POINT","direction":"DOWN"}', `选点指令 (DOWN): ${OK}`],
  ['#btn-dir-left', '{"cmd":"SELECT_POINT","direction":"LEFT"}', `选点指令 (LEFT): ${OK}`],
  ['#btn-dir-right', '{"cmd":"SELECT_POINT","direction":"RIGHT"}', `选点指令 (RIGHT): ${OK}`],
  ['#btn-mov-up', '{"cmd":"MOVE_POINT","direction":"UP","speed":10}', `移动指令 (UP, 速度10): ${OK}`],
  ['#btn-mov-down', '{"cmd":"MOVE_POINT","direction":"DOWN","speed":10}', `移动指令 (DOWN, 速度10): ${OK}`],
  ['#btn-mov-left', '{"cmd":"MOVE_POINT","direction":"LEFT","speed":10}', `移动指令 (LEFT, 速度10): ${OK}`],
  ['#btn-mov-right', '{"cmd":"MOVE_POINT","direction":"RIGHT","speed":10}', `移动指令 (RIGHT, 速度10): ${OK}`],
  ['#btn-toggle-grid', '{"cmd":"TOGGLE_GRID"}', `网格切换：${OK}`],
  ['#btn-show-info', '{"cmd":"SHOW_INFO"}', `信息显示：${OK}`],
  ['#btn-grid-inc', '{"cmd":"GRID_INC"}', `网格加密: ${OK}`],
  ['#btn-grid-dec', '{"cmd":"GRID_DEC"}', `网格稀疏: ${OK}`],
];

test('per-device buttons send their command to the selected device and log success', async () => {
  await withConsole(async (c) => {
    for (const [sel, cmd, line] of DEVICE_BUTTONS) {
      const r = await act(c, click(c, sel), 1);
      assert.deepEqual(r.calls, [tcp(cmd)], sel);
      assert.deepEqual(r.lines, [[line, ['success']]], sel);
    }
  }, { select: true });
});

// [control, failure line]
const DEVICE_FAILURES = [
  ['#btn-dir-up', '选点失败：'],
  ['#btn-mov-left', '移动失败：'],
  ['#btn-toggle-grid', '操作失败：'],
  ['#btn-show-info', '操作失败：'],
  ['#btn-grid-inc', '操作失败：'],
  ['#btn-grid-dec', '操作失败：'],
  ['#settings-matrix .apply-btn', '设置失败：'],
];

test('a failing device command logs the action\'s failure line with the link\'s text', async () => {
  await withConsole(async (c) => {
    for (const [sel, prefix] of DEVICE_FAILURES) {
      const why = '连接超时：connection timed out';
      await c.answer('send_tcp_command', { err: why });
      const r = await act(c, click(c, sel), 1);
      assert.equal(r.calls.length, 1, sel);
      assert.deepEqual(r.lines, [[prefix + why, ['error']]], sel);
    }
  }, { select: true });
});

// [control, warning line or null for a silent refusal]
// The grid's reset and save have no device command; they say that nothing was sent.
const RESET_LINE = '重置网格：设备没有此指令，未向设备发送任何内容';
const SAVE_LINE = '保存网格：设备没有此指令，未向设备发送任何内容';

const NO_DEVICE = [
  ['#btn-dir-up', '请先选择设备'],
  ['#btn-dir-right', '请先选择设备'],
  ['#btn-mov-down', '请先选择设备'],
  ['#btn-mov-right', '请先选择设备'],
  ['#settings-matrix .apply-btn', '请先选择设备'],
  ['#btn-refresh-files', '请先选择设备'],
  ['#btn-upload-file', '请先选择目标设备'],
  ['#btn-toggle-grid', null],
  ['#btn-show-info', null],
  ['#btn-grid-inc', null],
  ['#btn-grid-dec', null],
  ['#btn-grid-reset', RESET_LINE],
  ['#btn-grid-save', SAVE_LINE],
];

test('without a selected device: warnings, or silence for the grid and overlay buttons', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES); // devices listed but none selected
    for (const [sel, line] of NO_DEVICE) {
      if (sel === '#btn-upload-file') await c.page.click('.tab-btn[data-tab="file-transfer"]');
      const r = await act(c, click(c, sel), line ? 1 : 0);
      assert.deepEqual(r.calls, [], sel);
      assert.deepEqual(r.lines, line ? [[line, ['warning']]] : [], sel);
      assert.deepEqual((await c.state()).dialogs, [], `${sel} opens no dialog`);
    }
  });
});

test('grid reset and grid save send nothing even with a device selected, and say so', async () => {
  await withConsole(async (c) => {
    for (const [sel, line] of [['#btn-grid-reset', RESET_LINE], ['#btn-grid-save', SAVE_LINE]]) {
      const r = await act(c, click(c, sel), 1);
      assert.deepEqual(r, { lines: [[line, ['warning']]], calls: [] }, sel);
    }
  }, { select: true });
});

// A control whose request still waits shows it is busy, until the last of its requests is
// answered (a failure too); a control with nothing waiting is not.
test('a control whose request is still waiting shows it is busy', async () => {
  await withConsole(async (c) => {
    const busy = (sel) => c.page.$eval(sel, (el) => el.getAttribute('aria-busy'));
    const controls = '.tab-btn[data-tab="global-control"]';
    const blend = '.settings-tab-btn[data-settings-tab="blend"]';
    // [control, the command it waits for, the tab that shows it]
    const CASES = [
      ['#btn-dir-up', 'send_tcp_command', controls],
      ['#btn-toggle-grid', 'send_tcp_command', controls],
      ['#btn-global-blackout', 'broadcast_global_command', controls],
      ['.setting-item:has(#cfg-blend-pct) .apply-btn', 'send_tcp_command', blend],
    ];
    for (const [sel, command, tab] of CASES) {
      await c.page.click(tab);
      assert.equal(await busy(sel), null, sel);
      await c.answer(command, { hold: true }, { hold: true });
      await c.page.click(sel);
      await c.page.click(sel);
      await c.page.waitForFunction(() => window.__fake.held.length === 2);
      assert.equal(await busy(sel), 'true', sel);
      await c.release({ ok: OK });
      await c.page.waitForFunction(() => window.__fake.held.length === 1);
      assert.equal(await busy(sel), 'true', `${sel}: one request still waits`);
      await c.release({ err: '连接超时' });
      await c.page.waitForFunction((s) => !document.querySelector(s).hasAttribute('aria-busy'), sel);
      // Another control was never marked meanwhile.
      assert.equal(await busy('#btn-dir-down'), null, sel);
    }
  }, { select: true });
});

// [key, focused element or null, device command text, success line]
const KEYS = [
  ['ArrowUp', null, '{"cmd":"SELECT_POINT","direction":"UP"}', `选点指令 (UP): ${OK}`],
  ['ArrowDown', null, '{"cmd":"SELECT_POINT","direction":"DOWN"}', `选点指令 (DOWN): ${OK}`],
  ['ArrowLeft', '#btn-dir-left', '{"cmd":"SELECT_POINT","direction":"LEFT"}', `选点指令 (LEFT): ${OK}`],
  ['ArrowRight', null, '{"cmd":"SELECT_POINT","direction":"RIGHT"}', `选点指令 (RIGHT): ${OK}`],
  ['w', null, '{"cmd":"MOVE_POINT","direction":"UP","speed":10}', `移动指令 (UP, 速度10): ${OK}`],
  ['W', '#btn-mov-up', '{"cmd":"MOVE_POINT","direction":"UP","speed":10}', `移动指令 (UP, 速度10): ${OK}`],
  ['s', null, '{"cmd":"MOVE_POINT","direction":"DOWN","speed":10}', `移动指令 (DOWN, 速度10): ${OK}`],
  ['S', null, '{"cmd":"MOVE_POINT","direction":"DOWN","speed":10}', `移动指令 (DOWN, 速度10): ${OK}`],
  ['a', '#btn-scan', '{"cmd":"MOVE_POINT","direction":"LEFT","speed":10}', `移动指令 (LEFT, 速度10): ${OK}`],
  ['A', null, '{"cmd":"MOVE_POINT","direction":"LEFT","speed":10}', `移动指令 (LEFT, 速度10): ${OK}`],
  ['d', null, '{"cmd":"MOVE_POINT","direction":"RIGHT","speed":10}', `移动指令 (RIGHT, 速度10): ${OK}`],
  ['D', '#btn-toggle-grid', '{"cmd":"MOVE_POINT","direction":"RIGHT","speed":10}', `移动指令 (RIGHT, 速度10): ${OK}`],
];

test('armed keyboard shortcuts work when no field has the focus', async () => {
  await withConsole(async (c) => {
    await armKeys(c);
    for (const [key, focus, cmd, line] of KEYS) {
      if (focus) await c.page.focus(focus);
      else await c.page.evaluate(() => document.activeElement?.blur());
      const r = await act(c, () => c.page.keyboard.press(key), 1);
      assert.deepEqual(r.calls, [tcp(cmd)], `${key} in ${focus}`);
      assert.deepEqual(r.lines, [[line, ['success']]], `${key} in ${focus}`);
    }
    // Other keys do nothing.
    await c.page.evaluate(() => document.activeElement?.blur());
    for (const key of ['q', 'Enter', 'x', '1']) {
      const r = await act(c, () => c.page.keyboard.press(key), 0);
      assert.deepEqual(r, { lines: [], calls: [] }, key);
    }
  }, { select: true });
});

// Every field the operator can type into, with the tab that shows it.
async function typingFields(c) {
  return c.page.$$eval('input, textarea, [contenteditable]', (els) =>
    els
      .filter((el) => el.tagName !== 'INPUT' || ['text', 'number', 'search', ''].includes(el.getAttribute('type') ?? ''))
      .map((el) => ({
        id: el.id,
        top: el.closest('.tab-content')?.id.replace(/^tab-/, '') ?? null,
        settings: el.closest('.settings-content')?.id.replace(/^settings-/, '') ?? null,
      })),
  );
}

test('typing into any text or number field sends no device command', async () => {
  await withConsole(async (c) => {
    const fields = await typingFields(c);
    // The slicing tab's prefix and numbers, the middle row's, and every number setting.
    assert.ok(fields.length >= 20, JSON.stringify(fields));
    for (const { id, top, settings } of fields) {
      if (top) await c.page.click(`.tab-btn[data-tab="${top}"]`);
      if (settings) await c.page.click(`.settings-tab-btn[data-settings-tab="${settings}"]`);
      await c.page.focus('#' + id);
      const r = await act(c, async () => {
        await c.page.keyboard.type('sad_show WASD');
        for (const key of ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']) await c.page.keyboard.press(key);
      }, 0);
      // The arrows move the wall map's group from 1 to 2 and back: the wall record is asked about
      // group 2 once (group 1's answer to this scan is known), and no device is sent anything.
      const calls = id === 'slice-group' ? [['wall_status', { group: 2, devices: TWO_DEVICES }]] : [];
      assert.deepEqual(r, { lines: [], calls }, id);
    }
    // The letters land in the prefix box.
    assert.equal(await c.page.inputValue('#slice-prefix'), 'sad_show WASD');
  }, { select: true });
});

test('held modifiers keep the armed shortcuts quiet; a field disarms them, Escape leaves it', async () => {
  await withConsole(async (c) => {
    await c.page.evaluate(() => document.activeElement?.blur());
    await armKeys(c);
    for (const chord of ['Control+s', 'Alt+w', 'Meta+d', 'Control+ArrowUp', 'Alt+ArrowLeft', 'Control+Shift+A']) {
      const r = await act(c, () => c.page.keyboard.press(chord), 0);
      assert.deepEqual(r, { lines: [], calls: [] }, chord);
    }
    let r = await act(c, async () => {
      await c.page.focus('#slice-prefix');
      await c.page.keyboard.press('w');
    }, 1);
    assert.deepEqual(r, { lines: [['键盘微调已关闭（输入框获得焦点）', ['info']]], calls: [] });
    // Escape leaves the field; the keys stay off until the switch is clicked again.
    r = await act(c, async () => {
      await c.page.keyboard.press('Escape');
      await c.page.keyboard.press('w');
    }, 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    assert.equal(await c.page.evaluate(() => document.activeElement === document.body), true);
    await armKeys(c);
    await c.page.evaluate(() => document.activeElement?.blur());
    r = await act(c, () => c.page.keyboard.press('w'), 1);
    assert.deepEqual(r.calls, [tcp('{"cmd":"MOVE_POINT","direction":"UP","speed":10}')]);
    // A selection list is a field too: its arrows choose an option, not a point.
    await c.page.focus('#slice-res');
    r = await act(c, () => c.page.keyboard.press('ArrowDown'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
  }, { select: true });
});

test('a held key repeats its command with every key-down', async () => {
  await withConsole(async (c) => {
    await armKeys(c);
    await c.page.evaluate(() => document.activeElement?.blur());
    const r = await act(c, async () => {
      await c.page.keyboard.down('d');
      await c.page.keyboard.down('d');
      await c.page.keyboard.down('d');
      await c.page.keyboard.up('d');
    }, 3);
    assert.equal(r.calls.length, 3);
    for (const call of r.calls) assert.deepEqual(call, tcp('{"cmd":"MOVE_POINT","direction":"RIGHT","speed":10}'));
    // An arrow in a number input steps its value and nothing else.
    await c.page.focus('#matrix-row');
    const before = Number(await c.page.inputValue('#matrix-row'));
    const r2 = await act(c, () => c.page.keyboard.press('ArrowUp'), 0);
    assert.deepEqual(r2, { lines: [], calls: [] });
    assert.equal(Number(await c.page.inputValue('#matrix-row')), before + 1);
  }, { select: true });
});

test('the switch without a selected device warns and stays off; in the prefix box W is a letter', async () => {
  await withConsole(async (c) => {
    let r = await act(c, () => c.page.click('#btn-key-arm'), 1);
    assert.deepEqual(r, { lines: [['请先选择设备', ['warning']]], calls: [] });
    assert.equal(await c.page.getAttribute('#btn-key-arm', 'aria-checked'), 'false');
    r = await act(c, () => c.page.keyboard.press('W'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    await c.page.focus('#slice-prefix');
    r = await act(c, () => c.page.keyboard.press('W'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    assert.equal(await c.page.inputValue('#slice-prefix'), 'W');
  });
});

// [move-speed value, speed member, speed in the log]
const SPEEDS = [
  ['10', 10, '10'],
  ['12.7', 12, '12'],
  ['100', 100, '100'],
  ['250', 250, '250'],
  ['', null, null],
];

// A move without a readable speed is refused, as a setting without a value is: the device would
// get null.
test('move speed: leading digits of the input; without one the move is refused with a warning', async () => {
  await withConsole(async (c) => {
    for (const [value, speed, shown] of SPEEDS) {
      await c.page.fill('#move-speed', value);
      const r = await act(c, click(c, '#btn-mov-up'), 1);
      if (speed === null) {
        assert.deepEqual(r, { calls: [], lines: [['移动指令未发送：速度不是数字，请先输入数值', ['warning']]] }, value);
      } else {
        assert.deepEqual(r.calls, [tcp(JSON.stringify({ cmd: 'MOVE_POINT', direction: 'UP', speed }))], value);
        assert.deepEqual(r.lines, [[`移动指令 (UP, 速度${shown}): ${OK}`, ['success']]], value);
      }
    }
  }, { select: true });
});

// Number fields take no letters, typed or pasted; digits, a point and a minus go in as typed.
test('number fields take no letters', async () => {
  await withConsole(async (c) => {
    for (const id of ['move-speed', 'total-rows', 'group-id']) {
      await c.page.fill(`#${id}`, '');
      await c.page.focus(`#${id}`);
      await c.page.keyboard.type('1e5x.5');
      assert.equal(await c.page.inputValue(`#${id}`), '15.5', id);
      await c.page.fill(`#${id}`, '');
      await c.page.focus(`#${id}`);
      await c.page.keyboard.insertText('2e3');
      assert.equal(await c.page.inputValue(`#${id}`), '', id);
    }
  }, { select: true });
});

// [tab, label, control id, value to set or null for what selection showed, device command text or
// null for a refusal, value in the log]. The selected device is 10.77.0.21: group 2 (one row, two
// columns), row 1, column 2, blend 15, gamma 2.0; nothing was sent to it yet.
const SETTINGS = [
  ['matrix', '矩阵总行数:', 'cfg-matrix-rows', null, '{"cmd":"SET_MATRIX_ROWS","rows":1}', '1'],
  ['matrix', '矩阵总列数:', 'cfg-matrix-cols', null, '{"cmd":"SET_MATRIX_COLS","cols":2}', '2'],
  ['matrix', '矩阵总列数:', 'cfg-matrix-cols', '4', '{"cmd":"SET_MATRIX_COLS","cols":4}', '4'],
  ['matrix', '本机所在行:', 'cfg-self-row', '2', '{"cmd":"SET_SELF_ROW","row":2}', '2'],
  ['matrix', '本机所在列:', 'cfg-self-col', null, '{"cmd":"SET_SELF_COL","col":2}', '2'],
  ['matrix', '本机所在列:', 'cfg-self-col', '', null, null],
  ['blend', '边缘融合带宽:', 'cfg-blend-pct', null, '{"cmd":"SET_BLEND_PCT","blendPct":15}', '15'],
  ['blend', '融合带羽化 (渐隐):', 'cfg-enable-feather', null, null, null],
  ['blend', '融合带羽化 (渐隐):', 'cfg-enable-feather', 'false', '{"cmd":"SET_ENABLE_FEATHER","enableFeather":false}', 'false'],
  ['blend', '融合带羽化 (渐隐):', 'cfg-enable-feather', 'true', '{"cmd":"SET_ENABLE_FEATHER","enableFeather":true}', 'true'],
  ['blend', '红色融合区提示:', 'cfg-show-red-zone', null, null, null],
  ['blend', '红色融合区提示:', 'cfg-show-red-zone', 'true', '{"cmd":"SET_SHOW_RED_ZONE","showRedZone":true}', 'true'],
  ['color', 'Red 通道:', 'cfg-color-r', null, null, null],
  ['color', 'Red 通道:', 'cfg-color-r', '1.00', '{"cmd":"SET_COLOR_R","colorR":1}', '1'],
  ['color', 'Green 通道:', 'cfg-color-g', '0.95', '{"cmd":"SET_COLOR_G","colorG":0.95}', '0.95'],
  ['color', 'Blue 通道:', 'cfg-color-b', '3.5', '{"cmd":"SET_COLOR_B","colorB":3.5}', '3.5'],
  ['color', '整体亮度:', 'cfg-brightness', '', null, null],
  ['color', 'Gamma 曲线:', 'cfg-gamma', null, '{"cmd":"SET_GAMMA","gamma":2}', '2'],
  ['color', 'Gamma 曲线:', 'cfg-gamma', '1.80', '{"cmd":"SET_GAMMA","gamma":1.8}', '1.8'],
  ['system', '独立通讯组 (Group ID):', 'cfg-group-id', null, '{"cmd":"SET_GROUP_ID","groupId":2}', '2'],
  ['system', '独立通讯组 (Group ID):', 'cfg-group-id', '300', '{"cmd":"SET_GROUP_ID","groupId":300}', '300'],
  ['system', '播放模式:', 'cfg-play-mode', null, null, null],
  ['system', '播放模式:', 'cfg-play-mode', '2', '{"cmd":"SET_PLAY_MODE","playMode":2}', '2'],
  ['system', '开机自启:', 'cfg-auto-start', null, null, null],
  ['system', '开机自启:', 'cfg-auto-start', 'false', '{"cmd":"SET_AUTO_START","autoStart":false}', 'false'],
  ['system', '开机自启:', 'cfg-auto-start', 'true', '{"cmd":"SET_AUTO_START","autoStart":true}', 'true'],
];

// Waits until the selected device's group has filled the matrix fields.
const groupShown = (c) => c.page.waitForFunction(() => document.getElementById('total-rows').value !== '');

test('apply buttons map each setting to its device command; an unread field sends nothing', async () => {
  await withConsole(async (c) => {
    await groupShown(c);
    for (const [tab, label, id, value, cmd, shown] of SETTINGS) {
      await c.page.click(`.settings-tab-btn[data-settings-tab="${tab}"]`);
      if (value !== null) {
        const isSelect = await c.page.$eval(`#${id}`, (el) => el.tagName === 'SELECT');
        if (isSelect) await c.page.selectOption(`#${id}`, value);
        else await c.page.fill(`#${id}`, value);
      }
      const r = await act(c, click(c, `.setting-item:has(#${id}) .apply-btn`), 1);
      if (cmd === null) {
        assert.deepEqual(r, { lines: [[`${label} 未读取：请先输入数值`, ['warning']]], calls: [] }, `${label} ${value}`);
        continue;
      }
      // The wall record is read again: it now holds what was sent, and where it came from.
      assert.deepEqual(r.calls, [tcp(cmd), ['wall_record', { ip: IP }]], `${label} ${value}`);
      assert.deepEqual(r.lines, [[`参数设置 [${label}]=${shown}: ${OK}`, ['success']]], `${label} ${value}`);
    }
  }, { select: true });
});

const WALL_2X2 = [
  { ip: '10.77.0.12', group: 1, row: 1, col: 2, isMaster: false, blendPct: 20, gamma: 2.2 },
  { ip: '10.77.0.11', group: 1, row: 2, col: 2, isMaster: false, blendPct: 20, gamma: 1.8 },
  { ip: '10.77.0.13', group: 1, row: 2, col: 1, isMaster: true, blendPct: 20, gamma: 2.2 },
  { ip: '10.77.0.14', group: 1, row: 1, col: 1, isMaster: false, blendPct: 20, gamma: 2.2 },
  { ip: '10.77.0.31', group: 3, row: 1, col: 3, isMaster: false, blendPct: 10, gamma: 2.4 },
];
const NUMBER_FIELDS = [
  'cfg-matrix-rows', 'cfg-matrix-cols', 'cfg-self-row', 'cfg-self-col', 'cfg-blend-pct', 'cfg-color-r', 'cfg-color-g',
  'cfg-color-b', 'cfg-brightness', 'cfg-gamma', 'cfg-group-id', 'matrix-row', 'matrix-col', 'total-rows', 'total-cols', 'group-id',
];
const SELECT_FIELDS = ['cfg-enable-feather', 'cfg-show-red-zone', 'cfg-play-mode', 'cfg-auto-start'];

function fieldsShown(c) {
  return c.page.evaluate(([numbers, selects]) => {
    const out = {};
    numbers.forEach((id) => {
      const el = document.getElementById(id);
      out[id] = el.value === '' ? '(' + el.placeholder + ')' : el.value;
    });
    selects.forEach((id) => {
      const el = document.getElementById(id);
      out[id] = el.value === '' ? '(' + el.selectedOptions[0].textContent + ')' : el.value;
    });
    return out;
  }, [NUMBER_FIELDS, SELECT_FIELDS]);
}

test('selecting a device shows its scanned values and its group\'s matrix; the rest is unread or what was sent', async () => {
  await withConsole(async (c) => {
    await c.scan(WALL_2X2);
    await c.select('10.77.0.11');
    await groupShown(c);
    const unread = '(未读取)';
    const unreadAll = Object.fromEntries(
      ['cfg-color-r', 'cfg-color-g', 'cfg-color-b', 'cfg-brightness', ...SELECT_FIELDS].map((id) => [id, unread]),
    );
    assert.deepEqual(await fieldsShown(c), {
      ...unreadAll,
      'cfg-matrix-rows': '2', 'cfg-matrix-cols': '2', 'total-rows': '2', 'total-cols': '2',
      'cfg-self-row': '2', 'cfg-self-col': '2', 'matrix-row': '2', 'matrix-col': '2',
      'cfg-blend-pct': '20', 'cfg-gamma': '1.80', 'cfg-group-id': '1', 'group-id': '1',
    });
    // The group's matrix came from the backend's wall plan of that group.
    const plans = (await c.calls()).filter((x) => x.command === 'wall_plan').map((x) => x.args);
    assert.ok(plans.some((a) => a.group === 1 && a.devices.length === WALL_2X2.length), JSON.stringify(plans));

    // Settings this console sent are shown again when the device is selected again; a failed send
    // is not remembered, and another device does not inherit them.
    await c.page.click('.settings-tab-btn[data-settings-tab="color"]');
    await c.page.fill('#cfg-brightness', '0.8');
    await act(c, click(c, '.setting-item:has(#cfg-brightness) .apply-btn'), 1);
    await c.page.fill('#cfg-color-r', '0.9');
    await c.answer('send_tcp_command', { err: '连接超时：connection timed out' });
    await act(c, click(c, '.setting-item:has(#cfg-color-r) .apply-btn'), 1);
    await c.page.click('.settings-tab-btn[data-settings-tab="system"]');
    await c.page.selectOption('#cfg-play-mode', '1');
    await act(c, click(c, '.setting-item:has(#cfg-play-mode) .apply-btn'), 1);

    await c.select('10.77.0.31');
    await c.page.waitForFunction(() => document.getElementById('total-cols').value === '3');
    assert.deepEqual(await fieldsShown(c), {
      ...unreadAll,
      'cfg-matrix-rows': '1', 'cfg-matrix-cols': '3', 'total-rows': '1', 'total-cols': '3',
      'cfg-self-row': '1', 'cfg-self-col': '3', 'matrix-row': '1', 'matrix-col': '3',
      'cfg-blend-pct': '10', 'cfg-gamma': '2.40', 'cfg-group-id': '3', 'group-id': '3',
    });
    await c.select('10.77.0.11');
    await c.page.waitForFunction(() => document.getElementById('total-cols').value === '2');
    const again = await fieldsShown(c);
    assert.equal(again['cfg-brightness'], '0.8');
    assert.equal(again['cfg-color-r'], unread);
    assert.equal(again['cfg-play-mode'], '1');
    assert.equal(again['cfg-gamma'], '1.80');
  });
});

// The fields a scan reports for 10.77.0.11 of WALL_2X2, and its group's matrix, as shown.
const scannedShown = async (c) => {
  const all = await fieldsShown(c);
  const ids = [
    'cfg-group-id', 'group-id', 'cfg-self-row', 'matrix-row', 'cfg-self-col', 'matrix-col', 'cfg-blend-pct', 'cfg-gamma',
    'cfg-matrix-rows', 'total-rows', 'cfg-matrix-cols', 'total-cols',
  ];
  return Object.fromEntries(ids.map((id) => [id, all[id]]));
};
const shownAs = (group, row, col, blend, gamma, rows, cols) => ({
  'cfg-group-id': group, 'group-id': group, 'cfg-self-row': row, 'matrix-row': row, 'cfg-self-col': col,
  'matrix-col': col, 'cfg-blend-pct': blend, 'cfg-gamma': gamma,
  'cfg-matrix-rows': rows, 'total-rows': rows, 'cfg-matrix-cols': cols, 'total-cols': cols,
});
const waitShown = (c, id, value) =>
  c.page.waitForFunction(([i, v]) => document.getElementById(i).value === v, [id, value], { timeout: 8000 });

test('a scan by hand refills the selected device\'s fields, or shows them unread once it is gone', async () => {
  await withConsole(async (c) => {
    const moved = WALL_2X2.map((d) => (d.ip === '10.77.0.11' ? { ...d, col: 3, blendPct: 10, gamma: 2.4 } : d));
    const without = WALL_2X2.filter((d) => d.ip !== '10.77.0.11');
    const u = '(未读取)';
    const steps = [
      // [scan answer, fields shown after it, log lines after the scan's own]
      [moved, shownAs('1', '2', '3', '10', '2.40', '2', '3'), []],
      [without, shownAs(u, u, u, u, u, u, u), [['选中设备 10.77.0.11 未响应本次扫描，其参数显示为未读取', ['warning']]]],
      [without, shownAs(u, u, u, u, u, u, u), []],
      [WALL_2X2, shownAs('1', '2', '2', '20', '1.80', '2', '2'), []],
    ];
    await c.scan(WALL_2X2);
    await c.select('10.77.0.11');
    await groupShown(c);
    assert.deepEqual(await scannedShown(c), shownAs('1', '2', '2', '20', '1.80', '2', '2'));
    // What this console sent is no scan's to take away.
    await c.page.click('.settings-tab-btn[data-settings-tab="color"]');
    await c.page.fill('#cfg-brightness', '0.8');
    await act(c, click(c, '.setting-item:has(#cfg-brightness) .apply-btn'), 1);
    for (const [devices, shown, lines] of steps) {
      const r = await act(c, () => c.scan(devices), 1);
      if (shown['total-cols'] !== u) await waitShown(c, 'total-cols', shown['total-cols']);
      assert.deepEqual(r.lines, [['扫描完成，发现 ' + devices.length + ' 台设备', ['success']], ...lines]);
      assert.deepEqual(await scannedShown(c), shown, JSON.stringify(devices.map((d) => d.ip)));
      assert.equal((await fieldsShown(c))['cfg-brightness'], '0.8');
    }
  });
});

test('the automatic refresh refills the selected device\'s changed fields but the one being typed into', async () => {
  await withConsole(async (c) => {
    const at = (changes) => WALL_2X2.map((d) => (d.ip === '10.77.0.11' ? { ...d, ...changes } : d));
    const compares = (k) =>
      c.page.waitForFunction(
        (n) => window.__fake.calls.filter((x) => x.command === 'watch_scan' && 'roster' in x.args).length >= n,
        k,
        { timeout: 8000 },
      );
    await c.scan(WALL_2X2);
    await c.select('10.77.0.11');
    await groupShown(c);
    await c.answer('scan_devices', { ok: WALL_2X2 });
    await c.page.click('label[for="chk-auto-scan"]');
    await compares(1);

    // The operator is typing a row when the refresh finds the device moved and re-blended.
    await c.page.fill('#cfg-self-row', '7');
    await c.answer('scan_devices', { ok: at({ row: 1, col: 3, blendPct: 15, gamma: 2.6 }) });
    await compares(2);
    await waitShown(c, 'total-cols', '3');
    assert.deepEqual(await scannedShown(c), { ...shownAs('1', '1', '3', '15', '2.60', '2', '3'), 'cfg-self-row': '7' });
    assert.equal(await c.page.evaluate(() => document.activeElement.id), 'cfg-self-row');

    // Once the field is left, the next change reaches it too; a field whose member did not change
    // keeps what the operator put there.
    await c.page.press('#cfg-self-row', 'Escape');
    assert.equal(await c.page.evaluate(() => document.activeElement.id), '');
    await c.page.$eval('#cfg-gamma', (el) => {
      el.value = '2.0';
    });
    await c.answer('scan_devices', { ok: at({ row: 2, col: 3, blendPct: 15, gamma: 2.6 }) });
    await compares(3);
    await waitShown(c, 'cfg-self-row', '2');
    await c.page.click('label[for="chk-auto-scan"]');
    assert.deepEqual(await scannedShown(c), { ...shownAs('1', '2', '3', '15', '2.60', '2', '3'), 'cfg-gamma': '2.0' });
  });
});

test('an apply button outside a known setting item stops silently', async () => {
  await withConsole(async (c) => {
    await c.page.evaluate(() => {
      const item = document.querySelector('#cfg-gamma').closest('.setting-item');
      item.querySelector('label').textContent = '未知项:';
    });
    await c.page.click('.settings-tab-btn[data-settings-tab="color"]');
    const r = await act(c, click(c, '.setting-item:has(#cfg-gamma) .apply-btn'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
  }, { select: true });
});

// [button, cmd]
const GLOBALS = [
  ['#btn-global-play', 'PLAY'],
  ['#btn-global-pause', 'PAUSE'],
  ['#btn-global-stop', 'STOP'],
  ['#btn-global-blackout', 'BLACKOUT'],
];

test('global buttons broadcast without a selected device', async () => {
  await withConsole(async (c) => {
    await c.page.click('.tab-btn[data-tab="global-control"]');
    for (const [sel, cmd] of GLOBALS) {
      const r = await act(c, click(c, sel), 1);
      assert.deepEqual(r.calls, [['broadcast_global_command', { cmd, prefix: 'GLOBAL' }]], sel);
      assert.deepEqual(r.lines, [[`广播指令：${cmd} - 广播指令已发送`, ['info']]], sel);
    }
    await c.answer('broadcast_global_command', { err: '广播发送失败：Network is unreachable (os error 101)' });
    const r = await act(c, click(c, '#btn-global-stop'), 1);
    assert.deepEqual(r.lines, [['广播失败：广播发送失败：Network is unreachable (os error 101)', ['error']]]);
  });
});

test('video selection shows the file name; cancel does nothing', async () => {
  await withConsole(async (c) => {
    const filter = { multiple: false, filters: [{ name: 'Video Files', extensions: ['mp4', 'mov', 'avi', 'mkv'] }] };
    await c.dialogAnswers({ open: [null] });
    let r = await act(c, click(c, '#btn-select-video'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    assert.deepEqual((await c.state()).dialogs, [{ kind: 'open', options: filter }]);
    assert.equal(await c.page.textContent('#slice-status'), '就绪');

    await c.dialogAnswers({ open: ['/data/clips/show.mp4'] });
    r = await act(c, click(c, '#btn-select-video'), 1);
    // The wall map's picture of the video is asked for at once; nothing else is called.
    assert.deepEqual(r, {
      lines: [['选择视频：/data/clips/show.mp4', ['success']]],
      calls: [['video_preview', { path: '/data/clips/show.mp4', width: 480 }]],
    });
    assert.equal(await c.page.textContent('#slice-status'), '已选择：show.mp4');
  });
});

test('upload: file dialog, send_file_to_device, success line and a file-list refresh', async () => {
  await withConsole(async (c) => {
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    const filter = { multiple: false, filters: [{ name: 'All Files', extensions: ['*'] }] };

    await c.dialogAnswers({ open: [null] });
    let r = await act(c, click(c, '#btn-upload-file'), 0);
    assert.deepEqual(r, { lines: [], calls: [] });
    assert.deepEqual((await c.state()).dialogs, [{ kind: 'open', options: filter }]);

    await c.dialogAnswers({ open: ['/home/op/视频/片头 1.mp4'] });
    await c.answer('send_tcp_query', { ok: '[{"name":"片头 1.mp4","size":1048576,"ip":"10.77.0.21"}]' });
    r = await act(c, click(c, '#btn-upload-file'), 2);
    // The job is named by the backend's registry before it starts.
    const jobId = r.calls[1][1].jobId;
    assert.match(jobId, /^j-fake00-\d+$/);
    assert.deepEqual(r.calls, [
      ['new_job_id', {}],
      ['send_file_to_device', { ip: IP, filePath: '/home/op/视频/片头 1.mp4', jobId }],
      ['send_tcp_query', { ip: IP, cmdJson: '{"cmd":"LIST_FILES"}' }],
    ]);
    assert.deepEqual(r.lines, [
      ['文件上传成功：片头 1.mp4 → ' + IP + '（文件发送成功并已安全存入板子！）', ['success']],
      ['获取文件列表成功：1 个文件', ['success']],
    ]);

    await c.dialogAnswers({ open: ['/tmp/x.bin'] });
    await c.answer('send_file_to_device', { err: '板子最终保存失败：DISK_FULL' });
    r = await act(c, click(c, '#btn-upload-file'), 1);
    assert.deepEqual(r.calls, [
      ['new_job_id', {}],
      ['send_file_to_device', { ip: IP, filePath: '/tmp/x.bin', jobId: r.calls[1][1].jobId }],
    ]);
    assert.notEqual(r.calls[1][1].jobId, jobId);
    assert.deepEqual(r.lines, [['文件上传失败：x.bin → ' + IP + '：板子最终保存失败：DISK_FULL', ['error']]]);
  }, { select: true });
});

const ENTRY = (d) => ({
  ip: d.ip, row: d.row, col: d.col, blend_pct: d.blendPct,
  enable_feather: true, show_red_zone: false, color_r: 1, color_g: 1, color_b: 1, brightness: 1, gamma: d.gamma,
});
const CAPTURED = ['ip', 'row', 'col', 'blend_pct', 'gamma'];
const OTHER_GROUP = { ip: '10.77.0.31', group: 5, row: 1, col: 1, isMaster: false, blendPct: 10, gamma: 2.4 };

// [case, devices scanned, device to select or null, inputs typed, the matrix group_snapshot is
// given, expected save_snapshot arguments JSON]
const SNAPSHOTS = [
  ['a fresh page: 整体排布 holds its defaults, the backend gives the wall\'s matrix', TWO_DEVICES, null,
    { 'group-id': '2' }, {},
    JSON.stringify({ groupId: 2, matrixRows: 1, matrixCols: 2, devices: TWO_DEVICES.map(ENTRY), captured: CAPTURED })],
  ['a matrix typed into 整体排布 is the snapshot\'s', TWO_DEVICES, null,
    { 'group-id': '2', 'total-rows': '3', 'total-cols': '4' }, { matrixRows: 3, matrixCols: 4 },
    JSON.stringify({ groupId: 2, matrixRows: 3, matrixCols: 4, devices: TWO_DEVICES.map(ENTRY), captured: CAPTURED })],
  ['one field typed, the other at its default', TWO_DEVICES, null,
    { 'group-id': '2', 'total-rows': '2.9' }, { matrixRows: 2 },
    JSON.stringify({ groupId: 2, matrixRows: 2, matrixCols: 2, devices: TWO_DEVICES.map(ENTRY), captured: CAPTURED })],
  ['the matrix a scan read for the selected device\'s group', TWO_DEVICES, IP,
    {}, { matrixRows: 1, matrixCols: 2 },
    JSON.stringify({ groupId: 2, matrixRows: 1, matrixCols: 2, devices: TWO_DEVICES.map(ENTRY), captured: CAPTURED })],
  ['two groups listed, 组 ID names the other one than the matrix read: the backend\'s', [...TWO_DEVICES, OTHER_GROUP], IP,
    { 'group-id': '5' }, {},
    JSON.stringify({ groupId: 5, matrixRows: 1, matrixCols: 1, devices: [ENTRY(OTHER_GROUP)], captured: CAPTURED })],
];

test('snapshot save takes the entries and, unless 整体排布 shows one read or typed, the matrix from the backend', async () => {
  for (const [name, scanned, selected, inputs, matrix, argsJson] of SNAPSHOTS) {
    await withConsole(async (c) => {
      await c.scan(scanned);
      if (selected !== null) {
        await c.select(selected);
        await groupShown(c);
      }
      await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
      for (const [id, v] of Object.entries(inputs)) await c.page.fill(`#${id}`, v);
      await c.clearRecords();
      const r = await act(c, click(c, '#btn-save-snapshot'), 1);
      const calls = (await c.calls()).filter((x) => x.command === 'save_snapshot');
      assert.equal(calls.length, 1, name);
      assert.equal(calls[0].argsJson, argsJson, name);
      // The entries are the backend's, taken from the devices on screen.
      const taken = (await c.calls()).filter((x) => x.command === 'group_snapshot');
      const group = JSON.parse(argsJson).groupId;
      assert.deepEqual(taken.map((x) => x.args), [{ devices: scanned, group, ...matrix }], name);
      assert.deepEqual(r.lines, [['快照保存：快照已保存：snapshot_20240501_083015.json', ['success']]], name);
      assert.equal(await c.page.textContent('#snapshot-status'), '快照操作区域');
    });
  }
  // The first entry's members in order, with the gamma the device reported.
  assert.equal(
    JSON.stringify(ENTRY(TWO_DEVICES[0])),
    '{"ip":"10.77.0.21","row":1,"col":2,"blend_pct":15,"enable_feather":true,"show_red_zone":false,"color_r":1,"color_g":1,"color_b":1,"brightness":1,"gamma":2}',
  );
});

// [case, devices scanned or null for no scan, 组 ID, warning]
const SNAPSHOT_REFUSALS = [
  ['before any scan', null, '1', '快照保存失败：尚未扫描设备，请先扫描'],
  ['a scan that found nobody', [], '1', '快照保存失败：没有设备应答扫描'],
  ['two groups listed, 组 ID names neither', [...TWO_DEVICES, OTHER_GROUP], '1',
    '快照保存失败：列出的设备属于 2 个组（2、5），组 ID 1 不是其中之一'],
  ['two groups listed, 组 ID empty', [...TWO_DEVICES, OTHER_GROUP], '',
    '快照保存失败：列出的设备属于 2 个组（2、5），组 ID NaN 不是其中之一'],
];

// A 组 ID none of the listed devices belongs to is refused by the backend, which says why, and
// nothing is saved (a snapshot would hold another group's devices under it).
test('snapshot save of a group nobody listed belongs to is refused with the backend\'s reason', async () => {
  await withConsole(async (c) => {
    await c.scan(TWO_DEVICES);
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    await c.page.fill('#group-id', '3');
    const r = await act(c, click(c, '#btn-save-snapshot'), 1);
    assert.deepEqual(r.calls, [['group_snapshot', { devices: TWO_DEVICES, group: 3 }]]);
    assert.deepEqual(r.lines, [['快照保存失败：列出的设备中没有组 3 的设备', ['warning']]]);
  });
});

test('snapshot save refuses without a scan, or when 组 ID names none of the listed groups', async () => {
  for (const [name, scanned, group, warning] of SNAPSHOT_REFUSALS) {
    await withConsole(async (c) => {
      if (scanned) await c.scan(scanned);
      await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
      await c.page.fill('#group-id', group);
      await c.clearRecords();
      const r = await act(c, click(c, '#btn-save-snapshot'), 1);
      assert.deepEqual(r, { lines: [[warning, ['warning']]], calls: [] }, name);
    });
  }
});

test('snapshot save failure logs the bridge\'s text', async () => {
  await withConsole(async (c) => {
    const why = 'invalid args `group` for command `group_snapshot`: invalid type: null, expected i32';
    await c.scan(TWO_DEVICES);
    await c.answer('group_snapshot', { err: why });
    await c.page.click('.settings-tab-btn[data-settings-tab="snapshot"]');
    await c.page.fill('#group-id', '');
    const r = await act(c, click(c, '#btn-save-snapshot'), 1);
    assert.deepEqual(r.lines, [[`快照保存失败：${why}`, ['error']]]);
  });
});

test('the resolution selection and the slicing inputs trigger nothing', async () => {
  await withConsole(async (c) => {
    const r = await act(c, async () => {
      await c.page.selectOption('#slice-res', '2160');
      await c.page.fill('#slice-rows', '3');
      await c.page.fill('#matrix-col', '5');
    }, 0);
    assert.deepEqual(r, { lines: [], calls: [] });
  }, { select: true });
});
