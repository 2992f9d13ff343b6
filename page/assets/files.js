// SPDX-License-Identifier: MIT
// The selected device's files: the remote file list and deleting a file (uploads.js sends one).
import { bridge, describe } from './bridge.js';
import { $, emptyItem } from './dom.js';
import { appendLog } from './log.js';
import { page } from './state.js';

const MAX_FILE_ITEMS = 2000;

// The last file list read from the selected device.
let remoteFileList = [];

function moreItem(text) {
  const li = document.createElement('li');
  li.className = 'file-more';
  li.textContent = text;
  return li;
}

function renderFileList() {
  const list = $('remote-file-list');
  if (!list) return;
  if (!Array.isArray(remoteFileList)) {
    throw new TypeError('文件列表不是数组');
  }
  // Build every item first so that a bad entry leaves the old list intact
  // until the failure path redraws it. A device with a huge store would
  // otherwise stall the page with hundreds of thousands of items: only the
  // first entries are drawn, and one item says how many were left out.
  const items = remoteFileList.slice(0, MAX_FILE_ITEMS).map((file) => {
    const name = String(file.name);
    const li = document.createElement('li');
    li.className = 'file-item';
    li.dataset.ip = String(file.ip);
    li.dataset.name = name;

    const label = document.createElement('span');
    label.className = 'file-name';
    label.textContent = '📄 ' + name;
    const size = document.createElement('span');
    size.className = 'file-size';
    size.textContent = (file.size / 1024 / 1024).toFixed(2) + ' MB';
    const del = document.createElement('button');
    del.className = 'del-btn';
    del.textContent = '删除';
    del.addEventListener('click', (ev) => deleteFile(ev, li));

    li.append(label, size, del);
    return li;
  });
  const hidden = remoteFileList.length - items.length;
  if (hidden > 0) items.push(moreItem('… 另有 ' + hidden + ' 个文件未显示'));
  list.replaceChildren(...(items.length === 0 ? [emptyItem('无文件')] : items));
}

export async function refreshFileList() {
  if (page.selectedIp === null) {
    appendLog('请先选择设备', 'warning');
    return;
  }
  try {
    const reply = await bridge.invoke('send_tcp_query', {
      ip: page.selectedIp,
      cmdJson: JSON.stringify({ cmd: 'LIST_FILES' }),
    });
    remoteFileList = JSON.parse(reply);
    renderFileList();
    appendLog('获取文件列表成功：' + remoteFileList.length + ' 个文件', 'success');
  } catch (err) {
    appendLog('获取文件列表失败：' + describe(err), 'error');
    remoteFileList = [];
    renderFileList();
  }
}

async function deleteFile(ev, item) {
  ev.stopPropagation();
  const ip = item.dataset.ip;
  const name = item.dataset.name;
  try {
    // A confirmation the window cannot show (a name it cannot carry whole)
    // fails like the delete itself: nothing is sent, and the log says why.
    const ok = await bridge.dialog.confirm('确定删除 ' + name + '？');
    if (!ok) return;
    await bridge.invoke('send_tcp_command', {
      ip,
      cmdJson: JSON.stringify({ cmd: 'DELETE_FILE', name }),
    });
    appendLog('文件删除成功：' + name, 'success');
    refreshFileList();
  } catch (err) {
    appendLog('文件删除失败：' + describe(err), 'error');
  }
}

// The upload tab's hint before any upload: whom an upload goes to once a device is selected.
const NO_TARGET_HINT = '选择目标设备后上传';
const TARGET_HINT = '将上传到 ';

export function showUploadTarget() {
  const status = $('upload-status');
  if (!status || page.selectedIp === null) return;
  const text = status.textContent;
  if (text === NO_TARGET_HINT || text.startsWith(TARGET_HINT)) status.textContent = TARGET_HINT + page.selectedIp;
}

// After files were sent to devices: the panel lists again if it shows one of them.
export async function refreshFilesOf(ips) {
  if (page.selectedIp !== null && ips.includes(page.selectedIp)) await refreshFileList();
}
