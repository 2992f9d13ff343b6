// SPDX-License-Identifier: MIT
// Start-up, static layout, tabs, progress display and the log.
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

async function withConsole(opts, fn) {
  const c = await openConsole(browser, opts);
  try {
    await fn(c);
    assert.deepEqual(c.errors, [], 'page errors');
  } finally {
    await c.close();
  }
}

test('start-up: subscriptions, then title, then the loaded line; backend untouched', async () => {
  await withConsole({}, async (c) => {
    const st = await c.state();
    assert.deepEqual(
      st.listens.map((l) => l.event),
      [
        'slice-progress',
        'upload-progress',
        'apply-progress',
        'distribute-progress',
        'wall-record-problem',
        'restore-progress',
      ],
    );
    // Every subscription happens before the script replaces the markup's title.
    for (const l of st.listens) assert.equal(l.title, 'Velmora Console - 分布式投影融合中控台');
    assert.equal(await c.page.title(), 'Velmora Console v1.1.0');
    assert.deepEqual(st.calls, []);
    assert.deepEqual(st.dialogs, []);
    assert.deepEqual(st.violations, [], 'content security policy violations');

    const lines = await c.logLines();
    assert.equal(lines.length, 2);
    assert.equal(lines[0].text, '[系统就绪] Velmora 中控台启动完毕。');
    assert.deepEqual(level(lines[0]), ['info']);
    assert.equal(message(lines[1]), 'Velmora Console 前端加载完成');
    assert.deepEqual(level(lines[1]), ['success']);

    const doc = await c.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
    }));
    assert.equal(doc.lang, 'zh-CN');
    assert.equal(doc.charset, 'UTF-8');
    assert.match(doc.viewport, /width=device-width/);
    assert.match(doc.viewport, /initial-scale=1/);
  });
});

// [selector, tag, classes, text]
const ELEMENTS = [
  ['#app', 'DIV', [], null],
  ['.main-container', 'DIV', ['main-container'], null],
  ['aside.left-panel', 'ASIDE', ['left-panel'], null],
  ['#btn-scan', 'BUTTON', ['scan-btn'], '📡 扫描设备'],
  ['#device-list', 'UL', ['device-list'], '点击"扫描设备"开始搜索'],
  ['#device-list > .empty-state', 'LI', ['empty-state'], '点击"扫描设备"开始搜索'],
  ['main.right-panel', 'MAIN', ['right-panel'], null],
  ['.top-section .top-tabs', 'DIV', ['top-tabs'], null],
  ['#tab-video-slice', 'DIV', ['tab-content', 'active'], null],
  ['#btn-select-video', 'BUTTON', ['action-btn'], '选择视频文件'],
  ['#btn-start-slice', 'BUTTON', ['action-btn'], '✂️ 开始切割'],
  ['#slice-status', 'DIV', null, '就绪'],
  ['#tab-video-slice > .wall-record-row #wall-summary', 'SPAN', ['wall-summary'], ''],
  ['#tab-video-slice > .wall-record-row #btn-restore-wall', 'BUTTON', ['action-btn', 'restore-btn'], '恢复墙面'],
  ['label[for=restore-adopt]', 'LABEL', ['restore-option'], '接管换上的设备'],
  ['label[for=restore-content]', 'LABEL', ['restore-option'], '补传切片'],
  ['label[for=restore-cue]', 'LABEL', ['restore-option'], '补发错过的指令'],
  ['#restore-status', 'DIV', ['status-line'], ''],
  ['#tab-file-transfer', 'DIV', ['tab-content'], null],
  ['#btn-upload-file', 'BUTTON', ['action-btn'], '选择文件上传'],
  ['#upload-status', 'DIV', null, '选择目标设备后上传'],
  ['#tab-global-control', 'DIV', ['tab-content'], null],
  ['#tab-global-control .control-buttons', 'DIV', ['control-buttons'], null],
  ['#btn-global-play', 'BUTTON', ['control-btn'], '▶ 播放'],
  ['#btn-global-pause', 'BUTTON', ['control-btn'], '⏸ 暂停'],
  ['#btn-global-stop', 'BUTTON', ['control-btn'], '⏹ 停止'],
  ['#btn-global-blackout', 'BUTTON', ['control-btn'], '⬛ 黑屏'],
  ['.middle-section .select-point h4', 'H4', [], '选点 (方向键)'],
  ['.select-point .direction-pad #btn-dir-up', 'BUTTON', [], '↑'],
  ['.select-point .direction-pad #btn-dir-left', 'BUTTON', [], '←'],
  ['.select-point .direction-pad #btn-dir-down', 'BUTTON', [], '↓'],
  ['.select-point .direction-pad #btn-dir-right', 'BUTTON', [], '→'],
  ['.middle-section .move-point h4', 'H4', [], '移动 (WASD)'],
  ['.move-point .move-buttons #btn-mov-up', 'BUTTON', [], 'W'],
  ['.move-point .move-buttons #btn-mov-left', 'BUTTON', [], 'A'],
  ['.move-point .move-buttons #btn-mov-down', 'BUTTON', [], 'S'],
  ['.move-point .move-buttons #btn-mov-right', 'BUTTON', [], 'D'],
  ['.middle-section .matrix-settings h4', 'H4', [], '行列设置'],
  ['.middle-section .layout-settings h4', 'H4', [], '整体排布'],
  ['.middle-section .operation-window.compact h4', 'H4', [], '操作'],
  ['.compact-buttons #btn-toggle-grid', 'BUTTON', [], '显示网格'],
  ['.compact-buttons #btn-show-info', 'BUTTON', [], '显示信息'],
  ['.compact-buttons #btn-grid-inc', 'BUTTON', [], '网格加密'],
  ['.compact-buttons #btn-grid-dec', 'BUTTON', [], '网格稀疏'],
  ['.compact-buttons #btn-grid-reset', 'BUTTON', [], '重置网格'],
  ['.compact-buttons #btn-grid-save', 'BUTTON', [], '保存网格'],
  ['.bottom-section .settings-panel .settings-tabs', 'DIV', ['settings-tabs'], null],
  ['#settings-matrix', 'DIV', ['settings-content', 'active'], null],
  ['#settings-blend', 'DIV', ['settings-content'], null],
  ['#settings-color', 'DIV', ['settings-content'], null],
  ['#settings-system', 'DIV', ['settings-content'], null],
  ['#settings-snapshot', 'DIV', ['settings-content'], null],
  ['#settings-snapshot .snapshot-controls #snapshot-name', 'INPUT', ['snapshot-name'], ''],
  ['#settings-snapshot .snapshot-controls #btn-save-snapshot', 'BUTTON', ['action-btn'], '💾 保存当前组配置快照'],
  ['#settings-snapshot #snapshot-list', 'UL', ['snapshot-list'], ''],
  ['#settings-snapshot .snapshot-controls #btn-load-snapshot', 'BUTTON', ['action-btn'], '📂 导入历史配置快照'],
  ['#snapshot-status', 'DIV', null, '快照操作区域'],
  ['aside.video-manager-panel h4', 'H4', [], '设备视频管理'],
  ['.video-manager-panel #btn-refresh-files', 'BUTTON', ['refresh-btn'], '🔄'],
  ['#remote-file-list', 'UL', ['file-list'], '选择设备后刷新'],
  ['#remote-file-list > .empty-state', 'LI', ['empty-state'], '选择设备后刷新'],
  ['footer.log-panel .log-header', 'DIV', ['log-header'], '日志窗口清空'],
  ['#btn-clear-log', 'BUTTON', ['log-btn'], '清空'],
  ['#log-content', 'DIV', ['log-content'], null],
];

test('static layout: regions, ids, classes and texts', async () => {
  await withConsole({}, async (c) => {
    for (const [sel, tag, classes, text] of ELEMENTS) {
      const got = await c.page.$eval(sel, (el) => ({
        tag: el.tagName,
        classes: [...el.classList],
        text: el.textContent.replace(/\s+/g, ''),
      })).catch(() => null);
      assert.ok(got, `${sel} is missing`);
      assert.equal(got.tag, tag, sel);
      if (classes) assert.deepEqual(got.classes.sort(), [...classes].sort(), sel);
      if (text !== null) assert.equal(got.text, text.replace(/\s+/g, ''), sel);
    }
    const tabs = await c.page.$$eval('.top-tabs > button', (els) =>
      els.map((b) => [b.className, b.dataset.tab, b.textContent]),
    );
    assert.deepEqual(tabs, [
      ['tab-btn active', 'video-slice', '🎬 视频矩阵切割'],
      ['tab-btn', 'file-transfer', '📤 发送文件'],
      ['tab-btn', 'global-control', '🌐 全局集群控制'],
    ]);
    const stabs = await c.page.$$eval('.settings-tabs > button', (els) =>
      els.map((b) => [b.className, b.dataset.settingsTab, b.textContent]),
    );
    assert.deepEqual(stabs, [
      ['settings-tab-btn active', 'matrix', '矩阵配置'],
      ['settings-tab-btn', 'blend', '融合设置'],
      ['settings-tab-btn', 'color', '色彩校正'],
      ['settings-tab-btn', 'system', '系统设置'],
      ['settings-tab-btn', 'snapshot', '快照管理'],
    ]);
    // The slicing rows, then the wall record's: its summary, the restore button and its options.
    const forms = await c.page.$$eval('#tab-video-slice > .form-row', (rows) => rows.length);
    assert.equal(forms, 4);
    const prefix = await c.page.$eval('#slice-prefix', (el) => [el.type, el.placeholder]);
    assert.deepEqual(prefix, ['text', '前缀 (可选)']);
    const res = await c.page.$eval('#slice-res', (el) => ({
      value: el.value,
      options: [...el.options].map((o) => [o.value, o.textContent]),
      label: document.querySelector('label[for=slice-res]').textContent,
    }));
    assert.deepEqual(res, {
      value: '1080',
      options: [['1080', '1920×1080'], ['2160', '3840×2160']],
      label: '分辨率：',
    });
    const blendUnit = await c.page.$eval('#slice-blend', (el) => el.nextElementSibling.textContent);
    assert.equal(blendUnit, '%');
    const bars = await c.page.$$eval('progress', (els) =>
      els.map((b) => [b.id, b.value, b.max, b.hidden]),
    );
    // Uploads get a row each, with a bar of its own, once they start.
    assert.deepEqual(bars, [['slice-progress-bar', 0, 100, false]]);
    assert.equal(await c.page.$eval('#upload-list', (l) => l.children.length), 0);
  });
});

// [id, label, default, min, max]
const NUMBER_INPUTS = [
  ['slice-group', '组号：', '1', '1', ''],
  ['slice-rows', '行数：', '1', '1', '10'],
  ['slice-cols', '列数：', '2', '1', '20'],
  ['slice-blend', '融合带宽：', '20', '0', '50'],
  ['move-speed', '速度：', '10', '1', '100'],
  ['matrix-row', '行：', '1', '1', '16'],
  ['matrix-col', '列：', '1', '1', '16'],
  ['total-rows', '总行：', '1', '1', '16'],
  ['total-cols', '总列：', '1', '1', '16'],
  ['group-id', '组 ID: ', '1', '1', '255'],
];

test('number inputs outside the settings panel', async () => {
  await withConsole({}, async (c) => {
    for (const [id, label, value, min, max] of NUMBER_INPUTS) {
      const got = await c.page.$eval(`#${id}`, (el) => ({
        type: el.type,
        value: el.value,
        min: el.min,
        max: el.max,
        label: document.querySelector(`label[for="${el.id}"]`)?.textContent,
      }));
      assert.deepEqual(got, { type: 'number', value, min, max, label }, id);
    }
  });
});

// [body, label, id, kind, default, limits or options]
const SETTINGS = [
  ['settings-matrix', '矩阵总行数:', 'cfg-matrix-rows', 'number', '1', ['1', '16', '']],
  ['settings-matrix', '矩阵总列数:', 'cfg-matrix-cols', 'number', '1', ['1', '16', '']],
  ['settings-matrix', '本机所在行:', 'cfg-self-row', 'number', '1', ['1', '16', '']],
  ['settings-matrix', '本机所在列:', 'cfg-self-col', 'number', '1', ['1', '16', '']],
  ['settings-blend', '边缘融合带宽:', 'cfg-blend-pct', 'number', '20', ['0', '100', '']],
  ['settings-blend', '融合带羽化 (渐隐):', 'cfg-enable-feather', 'select', 'true', [['true', '开启'], ['false', '关闭']]],
  ['settings-blend', '红色融合区提示:', 'cfg-show-red-zone', 'select', 'false', [['false', '关闭'], ['true', '开启']]],
  ['settings-color', 'Red 通道:', 'cfg-color-r', 'number', '1.00', ['0', '3', '0.01']],
  ['settings-color', 'Green 通道:', 'cfg-color-g', 'number', '1.00', ['0', '3', '0.01']],
  ['settings-color', 'Blue 通道:', 'cfg-color-b', 'number', '1.00', ['0', '3', '0.01']],
  ['settings-color', '整体亮度:', 'cfg-brightness', 'number', '1.00', ['0', '3', '0.01']],
  ['settings-color', 'Gamma 曲线:', 'cfg-gamma', 'number', '2.20', ['0.1', '5', '0.1']],
  ['settings-system', '独立通讯组 (Group ID):', 'cfg-group-id', 'number', '1', ['1', '255', '']],
  ['settings-system', '播放模式:', 'cfg-play-mode', 'select', '0', [['0', '单曲循环'], ['1', '列表顺序'], ['2', '播完停止']]],
  ['settings-system', '开机自启:', 'cfg-auto-start', 'select', 'false', [['false', '关闭'], ['true', '开启']]],
];

test('settings items: label, control, default, limits and apply button', async () => {
  await withConsole({}, async (c) => {
    const items = await c.page.$$eval('.settings-content .setting-item', (els) =>
      els.map((item) => {
        const ctl = item.querySelector('input, select');
        return {
          body: item.closest('.settings-content').id,
          label: item.querySelector('label').textContent,
          id: ctl.id,
          kind: ctl.tagName === 'SELECT' ? 'select' : ctl.type,
          value: ctl.value,
          limits:
            ctl.tagName === 'SELECT'
              ? [...ctl.options].map((o) => [o.value, o.textContent])
              : [ctl.min, ctl.max, ctl.step],
          apply: [...item.querySelectorAll('button')].map((b) => [b.className, b.textContent]),
        };
      }),
    );
    assert.deepEqual(
      items,
      SETTINGS.map(([body, label, id, kind, value, limits]) => ({
        body, label, id, kind, value, limits, apply: [['apply-btn', '应用']],
      })),
    );
  });
});

// [group button selector, body prefix, key attribute, expected keys]
const TAB_GROUPS = [
  ['.tab-btn', 'tab-', 'data-tab', ['video-slice', 'file-transfer', 'global-control'], '.tab-content'],
  ['.settings-tab-btn', 'settings-', 'data-settings-tab', ['matrix', 'blend', 'color', 'system', 'snapshot'], '.settings-content'],
];

test('tab switching shows one body per group and leaves the other group alone', async () => {
  await withConsole({}, async (c) => {
    const snapshot = (sel) =>
      c.page.$$eval(sel, (els) => els.filter((e) => e.classList.contains('active')).map((e) => e.id || e.textContent));
    for (const [btnSel, prefix, attr, keys, bodySel] of TAB_GROUPS) {
      const other = TAB_GROUPS.find((g) => g[0] !== btnSel);
      for (const key of [...keys].reverse().concat(keys)) {
        const otherBefore = await snapshot(other[4]);
        await c.page.click(`${btnSel}[${attr}="${key}"]`);
        const active = await snapshot(bodySel);
        assert.deepEqual(active, [prefix + key]);
        const activeButtons = await c.page.$$eval(`${btnSel}.active`, (els) => els.length);
        assert.equal(activeButtons, 1);
        for (const k of keys) {
          assert.equal(await c.page.isVisible(`#${prefix}${k}`), k === key, `${prefix}${k} after ${key}`);
        }
        assert.deepEqual(await snapshot(other[4]), otherBefore, 'other group unchanged');
      }
    }
    // Switching to the upload tab hides the slicing controls and the global buttons.
    await c.page.click('.tab-btn[data-tab="file-transfer"]');
    assert.equal(await c.page.isVisible('#btn-select-video'), false);
    assert.equal(await c.page.isVisible('#btn-global-play'), false);
    assert.equal(await c.page.isVisible('#btn-upload-file'), true);
  });
});

// [event, bar, status, payload, expected value or null (unchanged), visible afterwards]
const PROGRESS = [
  ['slice-progress', 'slice-progress-bar', 'slice-status', { current: 3, message: '切割 3/4', total: 4 }, 75, true],
  ['slice-progress', 'slice-progress-bar', 'slice-status', { current: 1, message: '切割 1/3', total: 3 }, (1 / 3) * 100, true],
];

test('progress events write the status line and move the bar', async () => {
  for (const [event, bar, status, payload, value, visible] of PROGRESS) {
    await withConsole({}, async (c) => {
      await c.page.click('.tab-btn[data-tab="' + (bar.startsWith('slice') ? 'video-slice' : 'file-transfer') + '"]');
      const logBefore = await c.logLines();
      await c.emit(event, payload);
      const got = await c.page.evaluate(([b, s]) => ({
        value: document.getElementById(b).value,
        hidden: document.getElementById(b).hidden,
        status: document.getElementById(s).textContent,
      }), [bar, status]);
      assert.equal(got.status, payload.message, event);
      assert.equal(got.value, value === null ? 0 : value, `${event} ${JSON.stringify(payload)}`);
      assert.equal(await c.page.isVisible('#' + bar), visible, `${bar} visible`);
      assert.deepEqual(await c.logLines(), logBefore, 'progress writes no log line');
    });
  }
});

test('clear log removes every line, including the first; a scan then adds exactly one', async () => {
  await withConsole({}, async (c) => {
    await c.page.click('#btn-clear-log');
    assert.deepEqual(await c.logLines(), []);
    await c.settle();
    assert.deepEqual(await c.logLines(), [], 'clearing writes no line');
    await c.scan([]);
    await c.settle();
    const lines = await c.logLines();
    assert.equal(lines.length, 1);
    assert.equal(message(lines[0]), '扫描完成，发现 0 台设备');
  });
});

test('log lines: time of day as the locale writes it, level colours, scrolled to the end', async () => {
  await withConsole({ height: 900 }, async (c) => {
    const line = (await c.logLines())[1];
    const time = /^\[([^\]]+)\]/.exec(line.text)[1];
    const expected = await c.page.evaluate(() => new Date().toLocaleTimeString());
    assert.equal(time.length, expected.length);
    assert.match(time, /^\d{1,2}:\d{2}:\d{2}$/);

    const colours = await c.page.evaluate(() => {
      const out = {};
      for (const lvl of ['info', 'success', 'warning', 'error']) {
        const el = document.createElement('div');
        el.className = 'log-line ' + lvl;
        document.getElementById('log-content').appendChild(el);
        out[lvl] = getComputedStyle(el).color;
        el.remove();
      }
      return out;
    });
    assert.deepEqual(colours, {
      info: 'rgb(0, 217, 255)',
      success: 'rgb(0, 255, 136)',
      warning: 'rgb(255, 165, 2)',
      error: 'rgb(255, 71, 87)',
    });

    // Many lines: the log area scrolls inside and follows the newest line.
    for (let i = 0; i < 30; i++) await c.page.click('#btn-refresh-files');
    await c.waitLog(32);
    const scroll = await c.page.$eval('#log-content', (el) => [el.scrollTop + el.clientHeight, el.scrollHeight]);
    assert.ok(Math.abs(scroll[0] - scroll[1]) <= 1, `log at bottom: ${scroll}`);
    const font = await c.page.$eval('#log-content', (el) => {
      const s = getComputedStyle(el);
      return [s.fontFamily, s.fontSize, s.lineHeight];
    });
    assert.match(font[0], /^Consolas, Monaco, monospace$/);
    assert.equal(font[1], '12px');
    assert.ok(Math.abs(parseFloat(font[2]) - 16.8) < 0.01, font[2]);
  });
});

// [width, height, left panel, file panel]
const VIEWPORTS = [
  [1400, 900, 220, 300],
  [1201, 800, 220, 300],
  [1200, 800, 180, 250],
];

test('panel widths follow the window width; the page itself never scrolls', async () => {
  for (const [width, height, left, files] of VIEWPORTS) {
    await withConsole({ width, height }, async (c) => {
      await c.scan(TWO_DEVICES);
      const m = await c.page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const se = document.scrollingElement;
        return {
          left: box('.left-panel').width,
          files: box('.video-manager-panel').width,
          log: box('.log-panel').height,
          logBottom: box('.log-panel').bottom,
          logWidth: box('.log-panel').width,
          scroll: [se.scrollWidth, se.scrollHeight, innerWidth, innerHeight],
          overflow: getComputedStyle(document.body).overflow,
        };
      });
      assert.equal(m.left, left, `left panel at ${width}`);
      assert.equal(m.files, files, `file panel at ${width}`);
      assert.equal(m.log, 120);
      assert.equal(m.logBottom, height);
      assert.equal(m.logWidth, width);
      assert.ok(m.scroll[0] <= m.scroll[2] && m.scroll[1] <= m.scroll[3], `no page scroll: ${m.scroll}`);
    });
  }
});

test('visual essentials: theme colours of the main regions', async () => {
  await withConsole({}, async (c) => {
    const styles = await c.page.evaluate(() => {
      const s = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return {
        body: [s('body', 'backgroundColor'), s('body', 'color'), s('body', 'fontFamily')],
        left: s('.left-panel', 'backgroundColor'),
        scan: [s('#btn-scan', 'backgroundColor'), s('#btn-scan', 'color'), s('#btn-scan', 'fontWeight')],
        tab: [s('.tab-btn.active', 'backgroundColor'), s('.tab-btn:not(.active)', 'backgroundColor'), s('.tab-btn:not(.active)', 'color')],
        action: [s('.action-btn', 'backgroundColor'), s('.action-btn', 'color'), s('.action-btn', 'fontWeight')],
        pad: [s('#btn-dir-up', 'width'), s('#btn-dir-up', 'height'), s('#btn-dir-up', 'backgroundColor')],
        stab: [s('.settings-tab-btn.active', 'color'), s('.settings-tab-btn.active', 'borderBottomWidth'), s('.settings-tab-btn:not(.active)', 'color')],
        heading: [s('.control-block h4', 'color'), s('.control-block h4', 'fontSize')],
        settingLabel: s('.setting-item label', 'minWidth'),
        settingInput: s('.setting-item input', 'width'),
        bar: [s('#slice-progress-bar', 'height')],
        log: [s('.log-panel', 'backgroundColor'), s('.log-panel', 'borderTopWidth'), s('.log-header', 'backgroundColor'), s('.log-title', 'color')],
        clear: [s('#btn-clear-log', 'backgroundColor'), s('#btn-clear-log', 'color')],
        global: [s('.control-btn', 'backgroundColor'), s('.control-btn', 'fontSize')],
        op: [s('.compact-buttons button', 'color'), s('.compact-buttons button', 'fontSize')],
      };
    });
    assert.deepEqual(styles, {
      body: ['rgb(26, 26, 46)', 'rgb(238, 238, 238)', '"Segoe UI", Tahoma, Geneva, Verdana, sans-serif'],
      left: 'rgb(22, 33, 62)',
      scan: ['rgb(233, 69, 96)', 'rgb(255, 255, 255)', '700'],
      tab: ['rgb(233, 69, 96)', 'rgb(15, 52, 96)', 'rgb(204, 204, 204)'],
      action: ['rgb(0, 217, 255)', 'rgb(0, 0, 0)', '700'],
      pad: ['40px', '40px', 'rgb(15, 52, 96)'],
      stab: ['rgb(0, 217, 255)', '2px', 'rgb(170, 170, 170)'],
      heading: ['rgb(0, 217, 255)', '14px'],
      settingLabel: '120px',
      settingInput: '80px',
      bar: ['8px'],
      log: ['rgb(0, 0, 0)', '2px', 'rgb(26, 26, 46)', 'rgb(0, 217, 255)'],
      clear: ['rgb(51, 51, 51)', 'rgb(238, 238, 238)'],
      global: ['rgb(15, 52, 96)', '14px'],
      op: ['rgb(204, 204, 204)', '11px'],
    });
    // Control blocks share the row equally; the operation block takes 0.8 of a share.
    const widths = await c.page.$$eval('.middle-section > .control-block', (els) =>
      els.map((e) => e.getBoundingClientRect().width),
    );
    assert.equal(widths.length, 5);
    for (const w of widths.slice(1, 4)) assert.ok(Math.abs(w - widths[0]) < 1, `equal shares: ${widths}`);
    assert.ok(Math.abs(widths[4] / widths[0] - 0.8) < 0.02, `operation block share: ${widths}`);
  });
});
