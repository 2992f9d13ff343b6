// SPDX-License-Identifier: MIT
// The backend's wall_plan answers for the device list on screen: the wall map, the settings of
// the selected device and the distribution all ask about the same groups, so each group is asked
// once per list. A new list (every scan) starts afresh; a failed answer is asked again.
import { bridge } from './bridge.js';
import { page } from './state.js';

// The asked plans of each device list, by group.
const plansOfList = new WeakMap();

export function planOfGroup(group) {
  const devices = page.deviceList;
  if (!plansOfList.has(devices)) plansOfList.set(devices, new Map());
  const plans = plansOfList.get(devices);
  if (!plans.has(group)) {
    const asked = bridge.invoke('wall_plan', { devices, group });
    plans.set(group, asked);
    asked.catch(() => plans.delete(group));
  }
  return plans.get(group);
}
