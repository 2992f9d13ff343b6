// SPDX-License-Identifier: MIT
// The page's shared state: what more than one of its modules reads. It lives as long as the
// page. Each field names the module that changes it; the others only read it. What one module
// alone keeps (the running jobs, the refresh timer, the wall last drawn) stays in that module.
export const page = Object.seal({
  // The selected device's address (devices.js).
  selectedIp: null,
  // The devices on screen, in their order; replaced whole, never changed in place (devices.js,
  // autoscan.js), so that answers computed for one list are known to be stale for the next.
  deviceList: [],
  // Whether a scan has answered since the page loaded: the wall and a snapshot need one
  // (devices.js, autoscan.js).
  scanned: false,
  // A request of scan_devices is under way, the button's or the automatic refresh's (devices.js,
  // autoscan.js).
  scanPending: false,
  // The marks of the last comparison of scans by address: 'new', 'changed' (with its text in
  // `changeTitles`) or 'gone' (the device is kept in the list, offline) (devices.js, autoscan.js).
  marks: new Map(),
  changeTitles: new Map(),
  // The video chosen for slicing (full path) (slicing.js).
  chosenVideo: null,
  // The chosen video's preview ({width, height, durationMs, image}) and for which path
  // (slicing.js forgets it, wall.js loads it).
  preview: null,
  previewPath: null,
  // The state of each device's wall cell in the last distribution, by address (distribute.js).
  cellStates: new Map(),
  // The wall record's status of the wall map's group, as wall_status last answered it, or null
  // (wallstatus.js).
  wallStatus: null,
  // Where each field of 整体排布 (total-rows, total-cols) got what it shows: the group whose wall
  // a scan read it from (settings.js), or LAYOUT_TYPED (snapshots.js); absent while it holds its
  // initial default or nothing.
  layoutOrigins: new Map(),
  // What this console set on each listed device that no scan has confirmed yet, by address and
  // scan member, as unconfirmed_settings last answered for the list on screen (devices.js).
  unconfirmed: new Map(),
});

export const LAYOUT_TYPED = 'typed';

// A device that stopped answering the automatic refresh; it stays listed until a scan by hand.
export const isOffline = (ip) => page.marks.get(ip) === 'gone';
