// SPDX-License-Identifier: MIT
// The page side of the window's bridge, installed in the page's own script world before any
// page script runs. It gives the page exactly one object, window.velmora:
//   invoke(command, args)        -> Promise of the command's value; rejects with the error text
//   kindOf(promise)              -> the failure's kind ("cancelled", "invalid_argument", ...)
//                                   once a promise from invoke has rejected, else null; the
//                                   page tells a cancellation from a failure by it, not by text
//   listen(event, handler)       -> Promise of a function that ends the subscription;
//                                   handler receives { event, id, payload }
//   dialog.open({ multiple, filters: [{ name, extensions }] })
//                                -> Promise of the chosen path, or null when cancelled
//   dialog.confirm(message)      -> Promise of true (accepted) or false
// Every request is an array of strings, sent as JSON text; every answer is the JSON text
// {"ok":value} or {"err":text} ({"err":text,"kind":name} for a command's failure). The window's
// handler is not in this world: requests go to the relay (bridge_relay.js) in the bridge's own
// world as events on this document, and its answers come back the same way.
(function () {
  'use strict';

  // The page keeps working if it replaces these built-ins later.
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = Object.prototype.hasOwnProperty;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const WeakMapCtor = WeakMap;
  const CustomEventCtor = CustomEvent;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const relayTarget = document;

  // request id -> { resolve, reject } of a request the relay has not answered yet
  const pending = new MapCtor();
  let nextRequestId = 1;

  addEventListener.call(relayTarget, 'velmora-bridge-answer', (event) => {
    let answer;
    try {
      answer = parse(event.detail);
    } catch (error) {
      return;
    }
    const waiting = answer !== null && typeof answer === 'object' ? pending.get(answer.id) : undefined;
    if (waiting === undefined) return;
    pending.delete(answer.id);
    if (hasOwn.call(answer, 'text')) waiting.resolve(answer.text);
    else waiting.reject(answer.error);
  });

  // Hands one request to the relay: a promise of the window's answer text.
  function postMessage(parts) {
    return new PromiseCtor((resolve, reject) => {
      const id = nextRequestId++;
      pending.set(id, { resolve, reject });
      const detail = stringify({ id, request: stringify(parts) });
      dispatchEvent.call(relayTarget, new CustomEventCtor('velmora-bridge-request', { detail }));
    });
  }

  // Failures reach the page as the text itself, never as an Error object, so that it can be put
  // into a log line unchanged.
  const asText = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error);

  // `failed(kind)` hears the kind of a failure the window named, before the promise rejects.
  function request(parts, failed) {
    return new PromiseCtor((resolve, reject) => {
      postMessage(parts).then(
        (text) => {
          let answer;
          try {
            answer = parse(text);
          } catch (error) {
            reject(asText(error));
            return;
          }
          if (hasOwn.call(answer, 'err')) {
            if (failed && typeof answer.kind === 'string') failed(answer.kind);
            reject(answer.err);
          } else resolve(answer.ok);
        },
        (error) => reject(asText(error)),
      );
    });
  }

  // promise from invoke -> the kind of its failure. Keyed by the promise, so the rejected value
  // stays the plain text the page logs.
  const failureKinds = new WeakMapCtor();

  function invoke(command, args) {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      const refused = PromiseCtor.reject(asText(error));
      failureKinds.set(refused, 'invalid_argument');
      return refused;
    }
    const call = request(['invoke', String(command), text === undefined ? 'null' : text], (kind) =>
      failureKinds.set(call, kind),
    );
    return call;
  }

  function kindOf(promise) {
    const kind = failureKinds.get(promise);
    return kind === undefined ? null : kind;
  }

  // Tells this document's event requests apart from those of a document it replaced.
  const documentToken = String(Date.now()) + '-' + String(Math.random()).slice(2);

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  let nextListenerId = 1;
  let subscription = null;

  function deliver(records) {
    for (const record of records) {
      const forEvent = listeners.get(record.event);
      if (!forEvent) continue;
      for (const [id, handler] of Array.from(forEvent)) {
        try {
          handler({ event: record.event, id, payload: record.payload });
        } catch (error) {
          // One failing listener must not keep the event from the others; report it the way
          // an uncaught error in an event handler is reported.
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  }

  function collect() {
    request(['events', documentToken]).then(
      (records) => {
        deliver(records);
        collect();
      },
      () => {
        // The window no longer serves this document (it is being replaced): stop, and let the
        // next listen start over.
        subscription = null;
      },
    );
  }

  function subscribe() {
    if (subscription === null) {
      subscription = request(['subscribe', documentToken]).then(
        () => collect(),
        (error) => {
          subscription = null;
          throw error;
        },
      );
    }
    return subscription;
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('listen needs a handler function');
    const name = String(event);
    const id = nextListenerId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const forEvent = listeners.get(name);
      if (forEvent) forEvent.delete(id);
    };
    return subscribe().then(
      () => unlisten,
      (error) => {
        unlisten();
        throw error;
      },
    );
  }

  function open(options) {
    let text;
    try {
      text = stringify(options === undefined ? {} : options);
    } catch (error) {
      return PromiseCtor.reject(asText(error));
    }
    return request(['open', text === undefined ? 'null' : text]);
  }

  function confirm(message) {
    return request(['confirm', String(message)]);
  }

  const velmora = Object.freeze({
    invoke,
    kindOf,
    listen,
    dialog: Object.freeze({ open, confirm }),
  });
  Object.defineProperty(window, 'velmora', {
    value: velmora,
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
