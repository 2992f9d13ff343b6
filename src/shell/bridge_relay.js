// SPDX-License-Identifier: MIT
// The window's end of the page bridge inside the page, injected into the bridge's own script
// world of the console page's top frame. Only this world holds the window's message handler, so
// no frame and no other document can post to it. The page's world (bridge.js) asks through
// "velmora-bridge-request" events on the document, whose detail is the JSON text
// {"id":n,"request":text}; each answer goes back as a "velmora-bridge-answer" event with the
// JSON text {"id":n,"text":answer} or {"id":n,"error":text}.
(function () {
  'use strict';

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmora;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);

  const asText = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error);

  function answer(id, body) {
    const detail = JSON.stringify(Object.assign({ id }, body));
    document.dispatchEvent(new CustomEvent('velmora-bridge-answer', { detail }));
  }

  document.addEventListener('velmora-bridge-request', (event) => {
    let asked;
    try {
      asked = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (asked === null || typeof asked !== 'object') return;
    const { id, request } = asked;
    if (typeof id !== 'number' || typeof request !== 'string') return;
    post(request).then(
      (text) => answer(id, { text }),
      (error) => answer(id, { error: asText(error) }),
    );
  });
})();
