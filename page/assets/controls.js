// SPDX-License-Identifier: MIT
// The per-device controls (warp points, grid, overlay), the global buttons and the keyboard
// shortcuts. Each sends one device command or one broadcast and logs its outcome.
import { bridge, describe } from './bridge.js';
import { $ } from './dom.js';
import { appendLog } from './log.js';
import { page } from './state.js';
import { leadingIntOrNull, logValue } from './values.js';

export function sendToSelected(command) {
  return bridge.invoke('send_tcp_command', {
    ip: page.selectedIp,
    cmdJson: JSON.stringify(command),
  });
}

export async function globalCommand(name) {
  try {
    const result = await bridge.invoke('broadcast_global_command', { cmd: name, prefix: 'GLOBAL' });
    appendLog('广播指令：' + name + ' - ' + result, 'info');
  } catch (err) {
    appendLog('广播失败：' + describe(err), 'error');
  }
}

export async function selectPoint(direction) {
  if (page.selectedIp === null) {
    appendLog('请先选择设备', 'warning');
    return;
  }
  try {
    const result = await sendToSelected({ cmd: 'SELECT_POINT', direction });
    appendLog('选点指令 (' + direction + '): ' + result, 'success');
  } catch (err) {
    appendLog('选点失败：' + describe(err), 'error');
  }
}

export async function movePoint(direction) {
  if (page.selectedIp === null) {
    appendLog('请先选择设备', 'warning');
    return;
  }
  const input = $('move-speed');
  const speed = leadingIntOrNull(input ? input.value : '');
  try {
    const result = await sendToSelected({ cmd: 'MOVE_POINT', direction, speed });
    appendLog('移动指令 (' + direction + ', 速度' + logValue(speed) + '): ' + result, 'success');
  } catch (err) {
    appendLog('移动失败：' + describe(err), 'error');
  }
}

const SIMPLE_SUCCESS = {
  TOGGLE_GRID: '网格切换：',
  SHOW_INFO: '信息显示：',
  GRID_INC: '网格加密: ',
  GRID_DEC: '网格稀疏: ',
};

// Grid and overlay commands are quiet when no device is selected.
export async function simpleCommand(cmd) {
  if (page.selectedIp === null) return;
  try {
    const result = await sendToSelected({ cmd });
    appendLog(SIMPLE_SUCCESS[cmd] + result, 'success');
  } catch (err) {
    appendLog('操作失败：' + describe(err), 'error');
  }
}

const KEY_ACTIONS = {
  ArrowUp: () => selectPoint('UP'),
  ArrowDown: () => selectPoint('DOWN'),
  ArrowLeft: () => selectPoint('LEFT'),
  ArrowRight: () => selectPoint('RIGHT'),
  w: () => movePoint('UP'),
  W: () => movePoint('UP'),
  s: () => movePoint('DOWN'),
  S: () => movePoint('DOWN'),
  a: () => movePoint('LEFT'),
  A: () => movePoint('LEFT'),
  d: () => movePoint('RIGHT'),
  D: () => movePoint('RIGHT'),
};

// A key typed into a field belongs to the field: a letter of a file prefix or an arrow that
// steps a number must never move a warp point on the wall.
function isEditable(el) {
  if (!el || el.nodeType !== Node.ELEMENT_NODE) return false;
  if (el.isContentEditable) return true;
  return el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA';
}

// Shortcuts act only on keys that are not typed into a field and carry no Ctrl, Alt or Meta
// (those are the browser's and the desktop's). Escape leaves a field, so that the shortcuts
// work again. A held key repeats the command with every key-down.
export function onShortcutKey(ev) {
  if (ev.isComposing || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const target = ev.composedPath()[0] || ev.target;
  if (isEditable(target)) {
    if (ev.key === 'Escape') target.blur();
    return;
  }
  const action = KEY_ACTIONS[ev.key];
  if (action) action();
}
