// SPDX-License-Identifier: MIT
// The wall map: the wall of `slice-group` as the backend plans it (wall_plan) from the device
// list on screen, each cell with its tile of the chosen video's preview, its blend bands and the
// state of its device in a distribution; and the summary beside the distribute button.
import { bridge, describe } from './bridge.js';
import { $, inputValue } from './dom.js';
import { STAGE_CANCELLED, STAGE_DONE, STAGE_FAILED, STAGE_LABELS, STAGE_NOT_SENT } from './events.js';
import { fieldLabel } from './fields.js';
import { appendLog } from './log.js';
import { planOfGroup } from './plans.js';
import { isOffline, page } from './state.js';
import { leadingIntOrNull, numberOrNull, TILE_SIZES } from './values.js';
import { decorateCell } from './wallstatus.js';

// The tile plan last drawn and what it was asked for, so that redraws keep crops without asking
// again; and the count of redraws, so that only the latest of overlapping ones draws.
let wallPlan = null;
let wallPlanKey = null;
let wallDraws = 0;

// The stages a cell is marked with (app.css colours them).
const MARKED_STAGES = [STAGE_FAILED, STAGE_CANCELLED, STAGE_NOT_SENT];

// The wall of `slice-group` as the backend plans it from the device list on screen (a device
// that stopped answering keeps its place there): {wall, refusal}, the wall null before a scan,
// for no group or when the backend refuses to plan (its text is the refusal, else null).
export async function currentWall() {
  const group = numberOrNull(inputValue('slice-group'));
  if (!page.scanned || page.deviceList.length === 0 || group === null) return { wall: null, refusal: null };
  try {
    return { wall: await planOfGroup(group), refusal: null };
  } catch (err) {
    return { wall: null, refusal: describe(err) };
  }
}

// The devices a cell names: the one that claims it, or every claimant of a disputed place.
const cellDevices = (cell) => cell.claimants || (cell.ip === null || cell.ip === undefined ? [] : [cell.ip]);

// The answering devices that have a place on the wall.
export function wallMembers(wall) {
  return wall.cells.flatMap(cellDevices).filter((ip) => !isOffline(ip));
}

function deviceLabel(ip) {
  const dev = page.deviceList.find((d) => d.ip === ip);
  return (dev && dev.isMaster === true ? '👑' : '') + ip;
}

// The preview frame cut to one tile's rectangle: the image is scaled so the rectangle fills
// the cell, and shifted so the rectangle's corner is the cell's corner.
function cropImage(rect) {
  const { preview } = page;
  const img = document.createElement('img');
  img.className = 'wall-crop';
  img.alt = '';
  img.src = preview.image;
  img.style.width = (preview.width / rect.w) * 100 + '%';
  img.style.height = (preview.height / rect.h) * 100 + '%';
  img.style.left = (-rect.x / rect.w) * 100 + '%';
  img.style.top = (-rect.y / rect.h) * 100 + '%';
  return img;
}

// Bands over the parts of a tile its neighbours show as well: what the projectors blend.
function blendBands(rect, plan) {
  const bands = [];
  const at = (r, c) => plan.find((t) => t.row === r && t.col === c);
  const band = (side, fraction) => {
    if (!(fraction > 0)) return;
    const el = document.createElement('div');
    el.className = 'blend-band ' + side;
    el.style[side === 'left' || side === 'right' ? 'width' : 'height'] = fraction * 100 + '%';
    bands.push(el);
  };
  const right = at(rect.row, rect.col + 1);
  const below = at(rect.row + 1, rect.col);
  const left = at(rect.row, rect.col - 1);
  const above = at(rect.row - 1, rect.col);
  if (right) band('right', (rect.x + rect.w - right.x) / rect.w);
  if (left) band('left', (left.x + left.w - rect.x) / rect.w);
  if (below) band('bottom', (rect.y + rect.h - below.y) / rect.h);
  if (above) band('top', (above.y + above.h - rect.y) / rect.h);
  return bands;
}

// Adds a device's state in a distribution to its cell: the stage's name and a bar.
export function cellStatus(cell, state) {
  MARKED_STAGES.forEach((k) => cell.classList.toggle(k, state.stage === k));
  const stage = document.createElement('div');
  stage.className = 'wall-stage';
  stage.textContent =
    (STAGE_LABELS[state.stage] || state.stage) + (state.stage === STAGE_FAILED ? '：' + state.message : '');
  stage.title = state.message;
  const bar = document.createElement('progress');
  bar.className = 'wall-progress';
  bar.max = 100;
  const pct = state.stage === STAGE_DONE ? 100 : (state.current / state.total) * 100;
  bar.value = Number.isFinite(pct) ? pct : 0;
  cell.append(stage, bar);
}

function wallCell(place, plan) {
  const { row: r, col: c } = place;
  const claimants = cellDevices(place);
  const cell = document.createElement('div');
  cell.className = 'wall-cell';
  cell.dataset.row = String(r);
  cell.dataset.col = String(c);
  if (claimants.length === 0) {
    cell.classList.add('hole');
    cell.textContent = '空缺';
    return cell;
  }
  cell.dataset.ip = claimants.map(String).join(' ');
  const label = document.createElement('div');
  label.className = 'wall-label';
  // A device that stopped answering keeps its place, named, so that it is not taken for a hole.
  if (claimants.length === 1 && isOffline(claimants[0])) {
    cell.classList.add('offline');
    label.textContent = '离线 ' + claimants[0];
    cell.append(label);
    return cell;
  }
  const rect = plan && plan.find((t) => t.row === r && t.col === c);
  if (rect && page.preview) cell.append(cropImage(rect), ...blendBands(rect, plan));
  label.textContent = claimants.map(deviceLabel).join(' / ');
  cell.append(label);
  if (claimants.length > 1) {
    cell.classList.add('conflict');
    return cell;
  }
  const state = page.cellStates.get(claimants[0]);
  if (state) cellStatus(cell, state);
  return cell;
}

function drawWall(wall, plan) {
  const map = $('wall-map');
  if (!map) return;
  const [w, h] = TILE_SIZES[inputValue('slice-res')] || [16, 9];
  map.style.setProperty('--wall-cols', String(wall.cols));
  map.style.setProperty('--wall-rows', String(wall.rows));
  map.style.setProperty('--tile-aspect', w + ' / ' + h);
  map.style.setProperty('--tile-w', String(w));
  map.style.setProperty('--tile-h', String(h));
  map.replaceChildren(...wall.cells.map((place) => wallCell(place, plan)));
  map.querySelectorAll('.wall-cell').forEach(decorateCell);
  map.hidden = false;
}

// Beside the distribute button, the wall it would fill: "组 1 · 2×2 · 4 台" (the tab's 行数 and
// 列数 are the local cut's only). What would refuse the distribution is its tooltip.
function showWallTarget(wall, refusal) {
  const target = $('distribute-target');
  if (!target) return;
  const problems = wall ? wall.problems || [] : [];
  if (!page.scanned) target.textContent = '未扫描';
  else if (page.deviceList.length === 0) target.textContent = '未发现设备';
  else if (!wall) target.textContent = refusal === null ? '组号无效' : '无法规划墙面';
  else if (wall.cells.length === 0) target.textContent = fieldLabel('group') + ' ' + wall.group + ' · 无设备';
  else {
    target.textContent =
      fieldLabel('group') + ' ' + wall.group + ' · ' + wall.rows + '×' + wall.cols + ' · ' + wallMembers(wall).length + ' 台' +
      (problems.length > 0 ? ' ⚠' : '');
  }
  const why = refusal !== null ? [refusal] : problems;
  target.classList.toggle('has-problems', why.length > 0);
  target.title = why.length > 0 ? why.join('\n') : '分发会填满的墙';
}

// Draws the wall of `slice-group`; once a video is chosen, each cell shows its tile of the
// preview frame, cut by the slicer's own plan. Only the latest of overlapping redraws draws.
export async function renderWallMap() {
  const map = $('wall-map');
  if (!map) return;
  const draw = ++wallDraws;
  const { wall, refusal } = await currentWall();
  if (draw !== wallDraws) return;
  showWallTarget(wall, refusal);
  if (!wall || wall.cells.length === 0) {
    map.replaceChildren();
    map.hidden = true;
    map.classList.remove('enlarged');
    return;
  }
  const plan = await planFor(wall);
  if (draw !== wallDraws) return;
  drawWall(wall, plan);
}

async function planFor(wall) {
  const { preview } = page;
  if (!preview) return null;
  const [outWidth, outHeight] = TILE_SIZES[inputValue('slice-res')] || [null, null];
  const args = {
    width: preview.width,
    height: preview.height,
    rows: wall.rows,
    cols: wall.cols,
    blendPct: leadingIntOrNull(inputValue('slice-blend')) ?? wall.blendPct,
    outWidth,
    outHeight,
  };
  const key = JSON.stringify(args) + page.previewPath;
  if (key === wallPlanKey) return wallPlan;
  try {
    wallPlan = await bridge.invoke('tile_plan', args);
  } catch (err) {
    wallPlan = null;
  }
  wallPlanKey = key;
  return wallPlan;
}

// Asks for the chosen video's preview frame and redraws the wall with it.
export async function loadPreview(path) {
  try {
    const shown = await bridge.invoke('video_preview', { path, width: 480 });
    if (page.chosenVideo !== path) return;
    page.preview = shown;
    page.previewPath = path;
  } catch (err) {
    appendLog('预览失败：' + describe(err), 'warning');
  }
  renderWallMap();
}

// The map in its slot is small; a click shows it larger over the page, and a click anywhere or
// Escape puts it back. Its slot keeps its place either way.
export function onWallMapClick(ev) {
  const map = $('wall-map');
  if (!map || map.hidden) return;
  map.classList.toggle('enlarged');
  map.title = map.classList.contains('enlarged') ? '点击还原' : '点击放大';
  ev.stopPropagation();
}

export function shrinkWallMap() {
  const map = $('wall-map');
  if (!map || !map.classList.contains('enlarged')) return;
  map.classList.remove('enlarged');
  map.title = '点击放大';
}
