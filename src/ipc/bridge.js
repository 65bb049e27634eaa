// The page's side of the shell bridge: the only way a page reaches the back
// end. Commands go out with invoke(name, args) and come back as a promise of
// the JSON result, rejected with the back end's error sentence (a string).
// Events arrive through listen(name, handler); emit / emitTo send events to
// both windows or to one. currentWindow() controls this page's own window.
//
// One connection per page, made on first use over the web channel that the
// shell sets up for each window.

let connection = null;
let nextCallId = 1;
const pendingCalls = new Map();
const listeners = new Map();

function connect() {
  if (connection) return connection;
  connection = new Promise((resolve, reject) => {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport || typeof window.QWebChannel !== 'function') {
      reject('青札的页面只能在青札窗口里运行');
      return;
    }
    new window.QWebChannel(transport, (channel) => {
      const bridge = channel.objects.bridge;
      bridge.replied.connect(settle);
      bridge.event.connect(dispatchEvent);
      resolve(bridge);
    });
  });
  return connection;
}

function settle(callId, ok, payloadJson) {
  const call = pendingCalls.get(callId);
  if (!call) return;
  pendingCalls.delete(callId);
  let value;
  try {
    value = JSON.parse(payloadJson);
  } catch (e) {
    call.reject('返回内容无法解析');
    return;
  }
  if (ok) call.resolve(value);
  else call.reject(value);
}

function dispatchEvent(name, payloadJson) {
  const handlers = listeners.get(name);
  if (!handlers || handlers.size === 0) return;
  let payload = null;
  try {
    payload = JSON.parse(payloadJson);
  } catch (e) {
    payload = null;
  }
  for (const handler of Array.from(handlers)) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error('event handler failed', name, e);
    }
  }
}

function call(method, name, args) {
  return connect().then((bridge) => new Promise((resolve, reject) => {
    const callId = nextCallId++;
    pendingCalls.set(callId, { resolve, reject });
    bridge[method](callId, name, JSON.stringify(args === undefined ? {} : args));
  }));
}

// Runs a back-end command; resolves with its result, rejects with its error text.
export function invoke(name, args) {
  return call('invoke', name, args);
}

// Calls handler({ event, payload }) for every event of that name; returns
// the function that stops it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  connect().catch(() => {});
  return () => {
    const handlers = listeners.get(name);
    if (handlers) handlers.delete(handler);
  };
}

// Sends an event to both windows (this one included).
export function emit(name, payload) {
  return connect().then((bridge) => {
    bridge.emitEvent('', name, JSON.stringify(payload === undefined ? null : payload));
  });
}

// Sends an event to the window of that label only.
export function emitTo(label, name, payload) {
  return connect().then((bridge) => {
    bridge.emitEvent(label, name, JSON.stringify(payload === undefined ? null : payload));
  });
}

function windowCall(op, args) {
  return call('windowCall', op, args);
}

// This page's window.
export function currentWindow() {
  return {
    label: () => connect().then((bridge) => bridge.label),
    show: () => windowCall('show'),
    hide: () => windowCall('hide'),
    minimize: () => windowCall('minimize'),
    toggleMaximize: () => windowCall('toggleMaximize'),
    isMaximized: () => windowCall('isMaximized'),
    setSize: (width, height) => windowCall('setSize', { width, height }),
    center: () => windowCall('center'),
    setFocus: () => windowCall('setFocus'),
    startDragging: () => windowCall('startDragging'),
    scaleFactor: () => windowCall('scaleFactor'),
    // Sizes and positions: setSize takes logical pixels; innerSize,
    // outerPosition, setPosition, setPhysicalSize and the monitor are in
    // physical pixels (logical times the scale factor).
    innerSize: () => windowCall('innerSize'),
    setPhysicalSize: (width, height) => windowCall('setPhysicalSize', { width, height }),
    outerPosition: () => windowCall('outerPosition'),
    setPosition: (x, y) => windowCall('setPosition', { x, y }),
    // { size: { width, height }, position: { x, y }, scaleFactor }, or null.
    currentMonitor: () => windowCall('currentMonitor'),
    // handler({ width, height }) after every resize of this window (logical).
    onResized: (handler) => listen('qv:window-resized', (e) => handler(e.payload)),
    // handler({ focused }) when this window gains or loses the focus.
    onFocusChanged: (handler) => listen('qv:window-focus', (e) => handler(e.payload)),
  };
}

function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The system clipboard as the shell sees it (the web clipboard of the page
// may not reach images other programs put there).
export const clipboard = {
  readText: () => windowCall('clipboardReadText'),
  // { width, height, rgba: Uint8Array } of the image on the clipboard, or null.
  readImage: () => windowCall('clipboardReadImage').then((image) =>
    (image ? { width: image.width, height: image.height, rgba: base64ToBytes(image.rgba) } : null)),
  writeImage: ({ width, height, rgba }) =>
    windowCall('clipboardWriteImage', { width, height, rgba: bytesToBase64(rgba) }),
};

// Opens a mailto:, tel:, http:// or https:// address with the system's handler.
export function openUrl(url) {
  return windowCall('openUrl', { url });
}

// Ends the application.
export function exitApp(code) {
  return windowCall('exit', { code: code || 0 });
}

// The application's version, e.g. "0.2.37".
export function appVersion() {
  return windowCall('appVersion');
}

// Sets the zoom factor of this page's web view (1 is 100 %).
export function setZoom(factor) {
  return windowCall('setZoom', { factor });
}

// Asks the update endpoint for a newer version: { version, notes } when one
// is offered for this machine, null otherwise; rejects with the error text.
export function checkUpdate() {
  return windowCall('checkUpdate');
}

// Downloads the offered update, checks its signature and installs it over
// the application file. onEvent receives { event: 'Started', contentLength }
// (a number or null), then { event: 'Progress', chunkLength } per chunk, then
// { event: 'Finished' }. Resolves once installed; rejects with the error
// text, and then nothing has been replaced.
export function downloadAndInstall(onEvent) {
  const stop = listen('qv:update-download', (e) => {
    if (onEvent && e.payload) onEvent(e.payload);
  });
  return windowCall('downloadAndInstall').then(
    (value) => { stop(); return value; },
    (error) => { stop(); throw error; });
}

// Restarts the application: the installed file starts anew and this process
// quits.
export function relaunch() {
  return windowCall('relaunch');
}
