// SPDX-License-Identifier: MIT
// The shell's file dialog as the page's actions use it.
import { bridge, describe } from './bridge.js';
import { appendLog } from './log.js';

// Asks for one file. Resolves with its path, or null when the operator
// cancels or the dialog fails; a failure (for one, a path the window cannot
// carry as text) is logged as the action's failure line, so the page never
// goes quiet.
export async function chooseFile(filter, failureLine, extraOptions = {}) {
  let path;
  try {
    path = await bridge.dialog.open({ multiple: false, filters: [filter], ...extraOptions });
  } catch (err) {
    appendLog(failureLine + describe(err), 'error');
    return null;
  }
  if (path === null || path === undefined) return null;
  if (typeof path !== 'string' || path === '') {
    appendLog(failureLine + '文件对话框没有给出可用的文件路径', 'error');
    return null;
  }
  return path;
}
