// SPDX-License-Identifier: MIT
// The log window: every action reports its outcome here, one line each.
import { $ } from './dom.js';

export function appendLog(message, level = 'info') {
  const log = $('log-content');
  if (!log) return;
  const line = document.createElement('div');
  line.className = 'log-line ' + level;
  line.textContent = '[' + new Date().toLocaleTimeString() + '] ' + message;
  log.appendChild(line);
  log.scrollTop = log.scrollHeight;
}

export function clearLog() {
  $('log-content').replaceChildren();
}
