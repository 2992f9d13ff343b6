// SPDX-License-Identifier: MIT
// A device's fields as the backend declares them (the generated device-fields.js): which ones a
// scan reports and a snapshot keeps, the label a change names each by, and how a value reads.
// The device list, the automatic refresh and the snapshot comparison speak through these.
import { DEVICE_FIELDS, POSITION_LABEL } from './device-fields.js';

// The fields a scan reports, and those a snapshot's device entry keeps, in the backend's order.
export const SCANNED_FIELDS = DEVICE_FIELDS.filter((f) => f.scan !== null);
export const SNAPSHOT_FIELDS = DEVICE_FIELDS.filter((f) => f.snapshot !== null);

const byScan = new Map(SCANNED_FIELDS.map((f) => [f.scan, f]));

// The field a scan reports under `member`, or undefined.
export const scannedField = (member) => byScan.get(member);

// A scanned member's label ("融合"), or the member itself for one the backend does not declare.
export const fieldLabel = (member) => byScan.get(member)?.label ?? member;

// A field's value as the operator reads it: 是 or 否 for a flag, a number with its unit.
export function valueText(field, value) {
  if (field && field.kind === 'boolean') return value === true ? '是' : '否';
  return String(value) + (field ? field.unit : '');
}

// Row and column together, the device's place on the wall: "(1,2)".
export const positionText = (row, col) => '(' + row + ',' + col + ')';
export { POSITION_LABEL };

// A scanned member's value as the operator reads it ("20%").
export const scannedText = (member, value) => valueText(byScan.get(member), value);

// What a change of the scanned `fields` reads in the log, in the backend's order: row and column
// together as the position ("位置 (1,2)→(2,2)", "融合 20%→15%").
export function changeTexts(fields, before, after) {
  const texts = [];
  let positionTold = false;
  SCANNED_FIELDS.filter((f) => fields.includes(f.scan)).forEach((f) => {
    if (f.position) {
      if (positionTold) return;
      positionTold = true;
      texts.push(POSITION_LABEL + ' ' + positionText(before.row, before.col) + '→' + positionText(after.row, after.col));
      return;
    }
    texts.push(f.label + ' ' + valueText(f, before[f.scan]) + '→' + valueText(f, after[f.scan]));
  });
  return texts;
}
