/*
 * Holds the JavaScript that gives the pages one interface over two transports. invoke() posts to
 * the WebKit handler when there is one and parses its text reply; otherwise it sends an HTTP POST
 * with the token and window label, and the status decides between resolving and rejecting.
 * listen() keeps callbacks in a map by event and id, and deliver() runs them, called through
 * __deliver or by the WebSocket. The line from bridge_flavour() has to run before the script,
 * which reads the development flag once and freezes it into window.__QV__.
 */
#include "shell/bridge_script.h"

namespace qv::shell {

namespace {

// A second run returns at once, so listeners and ids survive a repeated injection. Without a
// handler, the token moves from the address fragment to sessionStorage, so a reload still finds it
// after the address is cleaned. BYTES_REPLY must stay equal to kBytesReplyMark. listen() stores
// the callback before telling the host, so an event sent straight after is not missed; deliver()
// walks a copy, so a callback may unlisten, and one that throws does not stop the rest. For a
// typed-array view, only its own byte range is sent, not the whole buffer behind it.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.__QV__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  const listeners = new Map();
  let nextId = 1;
  let label = window.__QV_LABEL__ || 'main';
  let token = null;
  if (!handler) {
    const params = new URLSearchParams(location.hash.slice(1));
    if (params.get('qvtoken')) {
      token = params.get('qvtoken');
      sessionStorage.setItem('qv.token', token);
      if (params.get('qvlabel')) sessionStorage.setItem('qv.label', params.get('qvlabel'));
      history.replaceState(null, '', location.pathname + location.search);
    } else {
      token = sessionStorage.getItem('qv.token');
    }
    label = sessionStorage.getItem('qv.label') || label;
  }

  function deliver(message) {
    const set = listeners.get(message.event);
    if (!set) return;
    for (const [id, fn] of [...set]) {
      try { fn({ event: message.event, id, payload: message.payload }); } catch (e) { console.error(e); }
    }
  }

  // WebKit's reply does not carry an ArrayBuffer to the page as one, so the shell sends bytes as
  // base64 text behind a mark no JSON text starts with; the page gets its ArrayBuffer back.
  const BYTES_REPLY = 'bytes:';

  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
    return out.buffer;
  }

  function isBytes(args) {
    return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    if (handler) {
      const bytes = isBytes(args);
      const payload = bytes
        ? new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer, args.byteOffset || 0, args.byteLength)
        : args;
      // A failed command rejects with its error's JSON as the message; anything else that
      // rejects (the window going away) is passed on as it is.
      return handler.postMessage({ cmd, bytes, args: payload }).then(
        (text) => (text.startsWith(BYTES_REPLY)
          ? fromBase64(text.slice(BYTES_REPLY.length))
          : JSON.parse(text)),
        (e) => {
          let error;
          try {
            error = JSON.parse(e && e.message);
          } catch {
            throw e;
          }
          throw error;
        });
    }
    const bytes = isBytes(args);
    return fetch('/invoke/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: {
        'Authorization': 'Bearer ' + token,
        'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
        'X-Quorvelle-Window': label,
      },
      body: bytes ? args : JSON.stringify(args),
    }).then(async (res) => {
      if (res.ok && (res.headers.get('Content-Type') || '').startsWith('application/octet-stream')) {
        return res.arrayBuffer();
      }
      const text = await res.text();
      const value = text ? JSON.parse(text) : null;
      if (res.ok) return value;
      throw value;
    });
  }

  if (!handler && token) {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
                             '/events?token=' + encodeURIComponent(token));
    ws.onmessage = (m) => {
      const message = JSON.parse(m.data);
      if (!message.target || message.target === label) deliver(message);
    };
  }

  async function listen(event, fn) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    await invoke('plugin:event|listen', { event, handler: id });
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function convertFileSrc(path) {
    if (handler) return 'qv-asset://localhost/' + encodeURIComponent(path);
    return '/__asset/' + encodeURIComponent(path) + '?token=' + encodeURIComponent(token);
  }

  Object.defineProperty(window, '__QV__', {
    value: Object.freeze({
      label,
      invoke,
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
      convertFileSrc,
      // Pages hide what only a development build answers, without asking the gated commands.
      development: window.__QV_DEVELOPMENT__ === true,
      __deliver: deliver,
    }),
  });
})();
)JS";

}  // namespace

// The view is over a constant of the program, so it stays valid for the whole run.
std::string_view bridge_script() { return kBridge; }

// The bridge tests this flag with === true, so it must be a JavaScript boolean, not a string. The
// closing newline keeps the statement apart from the script put after it.
std::string bridge_flavour(bool development) {
  return development ? "window.__QV_DEVELOPMENT__ = true;\n"
                     : "window.__QV_DEVELOPMENT__ = false;\n";
}

}  // namespace qv::shell
