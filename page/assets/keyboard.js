// SPDX-License-Identifier: MIT
// The keyboard's warp shortcuts (arrows select a point, W/A/S/D move it) and the switch that arms
// them. A key reaches a device only while the operator has armed the switch with a click; it
// falls back off on Escape, when a field takes the focus, when another device is selected and
// after a minute without a key, so that typing, form navigation or a forgotten switch never
// moves a point on the wall.
import { $ } from './dom.js';
import { appendLog } from './log.js';
import { movePoint, selectPoint } from './controls.js';
import { page } from './state.js';

export const ARM_IDLE_MS = 60 * 1000;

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

// The device the keys were armed for, or null while they are off; and the idle timer.
let armedIp = null;
let idleTimer = null;

// Inputs that take typed text or arrow steps; a check box or a button is not one.
const NOT_TYPED = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file']);

function isField(el) {
  if (!el || el.nodeType !== Node.ELEMENT_NODE) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === 'INPUT') return !NOT_TYPED.has((el.getAttribute('type') || 'text').toLowerCase());
  return el.tagName === 'SELECT' || el.tagName === 'TEXTAREA';
}

export const keysArmed = () => armedIp !== null;

function show() {
  const armed = armedIp !== null;
  const button = $('btn-key-arm');
  if (button) {
    button.setAttribute('aria-checked', armed ? 'true' : 'false');
    button.classList.toggle('armed', armed);
  }
  const target = $('key-arm-target');
  if (target) target.textContent = armed ? '→ ' + armedIp : '';
}

function restartIdleTimer() {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => disarm('60 秒无按键'), ARM_IDLE_MS);
}

// Turns the keys off and says why in the log; quiet when they were off already.
export function disarm(reason) {
  if (armedIp === null) return;
  armedIp = null;
  clearTimeout(idleTimer);
  idleTimer = null;
  show();
  appendLog('键盘微调已关闭（' + reason + '）', 'info');
}

function arm() {
  if (page.selectedIp === null) {
    appendLog('请先选择设备', 'warning');
    return;
  }
  armedIp = page.selectedIp;
  restartIdleTimer();
  show();
  appendLog('键盘微调已开启：方向键选点、W/A/S/D 移动，作用于 ' + armedIp, 'info');
}

// The switch turns on only under the pointer: a click with no pointer behind it (Space or Enter
// on the focused switch) can only turn it off.
export function onArmClick(ev) {
  if (armedIp !== null) disarm('手动关闭');
  else if (ev.detail > 0) arm();
}

// Another device chosen: the keys were armed for the old one.
export function onSelectionChanged(ip) {
  if (armedIp !== null && ip !== armedIp) disarm('已选择其他设备');
}

export function onFocusIn(ev) {
  const target = ev.composedPath()[0] || ev.target;
  if (isField(target)) disarm('输入框获得焦点');
}

// Keys with Ctrl, Alt or Meta are the browser's and the desktop's. Escape turns the keys off and
// leaves a field. A held key repeats the command with every key-down.
export function onShortcutKey(ev) {
  if (ev.key === 'Escape') {
    const target = ev.composedPath()[0] || ev.target;
    if (isField(target)) target.blur();
    disarm('Esc');
    return;
  }
  if (armedIp === null) return;
  if (ev.isComposing || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  if (isField(ev.composedPath()[0] || ev.target)) return;
  restartIdleTimer();
  // A selection that moved on without telling (it should not) never takes the keys along.
  if (page.selectedIp !== armedIp) {
    disarm('已选择其他设备');
    return;
  }
  const action = KEY_ACTIONS[ev.key];
  if (action) {
    ev.preventDefault();
    action();
  }
}
