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

// A control whose request is still waiting shows it (aria-busy, styled in app.css) until every
// request its handler started has its answer: requests to one device wait for each other, and a
// click must not look lost meanwhile.
export function busyWhile(el, result) {
  if (!result || typeof result.then !== 'function') return result;
  el.dataset.waiting = String(Number(el.dataset.waiting || 0) + 1);
  el.setAttribute('aria-busy', 'true');
  const settled = () => {
    const left = Number(el.dataset.waiting) - 1;
    if (left > 0) {
      el.dataset.waiting = String(left);
      return;
    }
    delete el.dataset.waiting;
    el.removeAttribute('aria-busy');
  };
  result.then(settled, settled);
  return result;
}

// Listens on a control; what its handler returns marks it busy until it settles.
export function listen(el, event, handler) {
  el.addEventListener(event, (ev) => busyWhile(el, handler(ev)));
}

export function on(id, event, handler) {
  const el = $(id);
  if (el) listen(el, event, handler);
}

// A number field takes digits, a point and a minus only: a letter typed or pasted into it is
// refused as it arrives (WebKit would keep it and read the field as empty).
export function refuseLetters(ev) {
  const el = ev.target;
  if (!el || el.tagName !== 'INPUT' || el.type !== 'number' || !String(ev.inputType || '').startsWith('insert')) return;
  const text = ev.data ?? (ev.dataTransfer ? ev.dataTransfer.getData('text/plain') : '');
  if (/[^0-9.-]/.test(text)) ev.preventDefault();
}
