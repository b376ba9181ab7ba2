// The page's side of the native bridge: calls, events and channels. The
// native side injects window.__webview before any page script runs; opened
// anywhere else (a plain browser), every call fails with a clear message.

const native = window.__webview;

export const available = Boolean(native);

function missing() {
  return Promise.reject('the native bridge is not available in this page');
}

// Calls a command; resolves with its JSON result, rejects with its error value.
export function invoke(command, args = {}) {
  return native ? native.invoke(command, args) : missing();
}

// Calls handler(payload, eventName) for each event; "*" hears every event.
// Resolves with a function that stops listening.
export function listen(event, handler) {
  return native ? native.listen(event, handler) : missing();
}

export async function once(event, handler) {
  const stop = await listen(event, (payload, name) => {
    stop();
    handler(payload, name);
  });
  return stop;
}

export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload });
}

// A stream from a command back to the page: pass it as an argument.
export const Channel = native ? native.Channel : class {
  constructor() {
    this.onmessage = () => {};
  }
};

// A URL through which the page may load a local file the app allows.
export function convertFileSrc(path) {
  return 'asset://localhost/' + encodeURIComponent(path);
}

// The text of an error value: command errors carry a message.
export function errorText(error) {
  if (error && typeof error === 'object' && 'message' in error) {
    return error.code ? `${error.code}: ${error.message}` : String(error.message);
  }
  return typeof error === 'string' ? error : JSON.stringify(error);
}
