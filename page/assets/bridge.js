// SPDX-License-Identifier: MIT
// The page's client of the shell's bridge. window.velmora is installed by the shell before any
// page script runs; everything the page asks of the backend goes through `bridge`.

// The shell's bridge, with a command's failure handed on as {error, kind} when the bridge
// knows its kind, so that the page tells a cancellation from a failure by kind, never by text.
export const bridge = Object.freeze({
  ...window.velmora,
  invoke(command, args) {
    const call = window.velmora.invoke(command, args);
    return call.catch((err) => {
      const kind = typeof window.velmora.kindOf === 'function' ? window.velmora.kindOf(call) : null;
      throw kind ? { error: String(err), kind } : err;
    });
  },
});

// Failures arrive as plain strings from the bridge, possibly as an object that carries the
// failure's kind beside its text, and as Error objects from the script engine (a bad file-list
// reply); each ends up as its text in one log line.
const hasKind = (err) => err !== null && typeof err === 'object' && typeof err.kind === 'string';

export function describe(err) {
  if (hasKind(err)) return String(err.error ?? err.message ?? err.kind);
  return String(err);
}

export const failureKind = (err) => (hasKind(err) ? err.kind : null);
