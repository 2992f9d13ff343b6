// SPDX-License-Identifier: MIT
// Named snapshots in the snapshot tab: the name a save takes (and whether it replaces a stored
// one of that name, on the operator's word), and the list of the stored snapshots by name, each
// of which can be applied.
import { bridge, describe } from './bridge.js';
import { $, emptyItem } from './dom.js';
import { fieldLabel } from './fields.js';
import { appendLog } from './log.js';
import { timestampText } from './values.js';

const JSON_SUFFIX = '.json';
// Only the latest of overlapping list refreshes draws.
let listAsks = 0;

// The stored snapshots as the backend lists them, newest answer only.
export async function refreshSnapshotList() {
  const list = $('snapshot-list');
  if (!list) return;
  const ask = ++listAsks;
  let listed;
  try {
    listed = await bridge.invoke('snapshot_folder', {});
  } catch (err) {
    if (ask !== listAsks) return;
    const failed = emptyItem('无法列出快照：' + describe(err));
    list.replaceChildren(failed);
    return;
  }
  if (ask !== listAsks) return;
  const stored = Array.isArray(listed.snapshots) ? listed.snapshots : [];
  list.title = listed.folder || '';
  if (stored.length === 0) {
    list.replaceChildren(emptyItem('尚无快照'));
    return;
  }
  list.replaceChildren(...stored.map(snapshotItem));
}

function snapshotItem(entry) {
  const li = document.createElement('li');
  li.className = 'snapshot-item';
  li.dataset.filename = String(entry.filename);
  const name = document.createElement('span');
  name.className = 'snapshot-name-text';
  name.textContent = String(entry.filename).replace(/\.json$/, '');
  const meta = document.createElement('small');
  meta.className = 'snapshot-meta';
  if (entry.error !== undefined) {
    li.classList.add('unreadable');
    meta.textContent = String(entry.error);
  } else {
    meta.textContent =
      fieldLabel('group') + ' ' + entry.groupId + ' · ' + entry.matrixRows + '×' + entry.matrixCols + ' · ' + timestampText(entry.timestamp);
  }
  li.append(name, meta);
  li.title = '应用快照 ' + name.textContent;
  return li;
}

// The naming members of a save: {} without a name; {name} for a new one; {name, replace: true}
// when the operator agrees to replace the stored snapshot of that name; null when the operator
// declines (nothing is saved).
export async function saveNaming() {
  const input = $('snapshot-name');
  const name = input ? input.value.trim() : '';
  if (name === '') return {};
  let listed;
  try {
    listed = await bridge.invoke('snapshot_folder', {});
  } catch (err) {
    // The backend refuses an existing name itself; without the list it is simply not replaced.
    return { name };
  }
  const stored = Array.isArray(listed.snapshots) ? listed.snapshots : [];
  if (!stored.some((entry) => entry.filename === name + JSON_SUFFIX)) return { name };
  let accepted;
  try {
    accepted = await bridge.dialog.confirm('已有名为 ' + name + ' 的快照，替换它？');
  } catch (err) {
    appendLog('快照保存失败：' + describe(err), 'error');
    return null;
  }
  if (!accepted) {
    appendLog('已取消快照保存：名称 ' + name + ' 已存在', 'info');
    return null;
  }
  return { name, replace: true };
}
