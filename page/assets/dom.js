// SPDX-License-Identifier: MIT
// Small helpers over the page's markup. Values that come from devices are always inserted as
// text, never as markup.

export const $ = (id) => document.getElementById(id);

// An input's text, or '' when the page has no such input.
export function inputValue(id) {
  const el = $(id);
  return el ? el.value : '';
}

// The one item a list shows when it has nothing to list.
export function emptyItem(text) {
  const li = document.createElement('li');
  li.className = 'empty-state';
  li.textContent = text;
  return li;
}

export function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}
