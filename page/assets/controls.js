// SPDX-License-Identifier: MIT
// The per-device controls (warp points, grid, overlay) and the global buttons. Each sends one
// device command or one broadcast and logs its outcome; keyboard.js arms the keys that call them.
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
  // A move without a speed would reach the device as null, which it refuses.
  if (speed === null) {
    appendLog('移动指令未发送：速度不是数字，请先输入数值', 'warning');
    return;
  }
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

// The grid's reset and save have no device command: the buttons say so instead of looking as if
// something reached the device.
const LOCAL_ONLY = {
  reset: '重置网格：设备没有此指令，未向设备发送任何内容',
  save: '保存网格：设备没有此指令，未向设备发送任何内容',
};

export function gridLocalOnly(which) {
  appendLog(LOCAL_ONLY[which], 'warning');
}
