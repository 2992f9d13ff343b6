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

// A number field takes digits, a point and a minus only: a letter typed or pasted into it is
// refused as it arrives (WebKit would keep it and read the field as empty).
export function refuseLetters(ev) {
  const el = ev.target;
  if (!el || el.tagName !== 'INPUT' || el.type !== 'number' || !String(ev.inputType || '').startsWith('insert')) return;
  const text = ev.data ?? (ev.dataTransfer ? ev.dataTransfer.getData('text/plain') : '');
  if (/[^0-9.-]/.test(text)) ev.preventDefault();
}
