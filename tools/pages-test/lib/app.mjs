// Starts the real application under a virtual X display and attaches to its
// own pages over the DevTools port. Only the application's two windows can
// be driven: no new pages or contexts.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
export const repoRoot = path.resolve(here, '../../..');
export const appBinary = process.env.QUORVEL_BIN || path.join(repoRoot, 'build/shell/quorvel');
export const screenshotDir = process.env.QUORVEL_SCREENSHOTS || path.join(repoRoot, 'build/pages-screenshots');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(what, check, timeoutMs = 20000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// One X server (with a window manager, so windows get close buttons and
// move like a user's) for the whole test file; with `tray`, a small tray
// host too, docked at the top left corner, its icons TRAY_ICON_SIZE square.
// The server picks a free display number itself and tells it once it
// listens, so test files started at once never share a display. It must
// not reset when its last client leaves: the window manager check below is
// a client, and a window manager connecting while the server resets is
// refused ("Failed to open the display") and ends.
export const TRAY_ICON_SIZE = 32;
export async function startDisplay({ tray = false } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let complaints = '';
  xvfb.stderr.on('data', (chunk) => { complaints += chunk; });
  const number = await new Promise((resolve, reject) => {
    let told = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb chose no display within 20 s: ${complaints}`)), 20000);
    xvfb.stdio[3].on('data', (chunk) => {
      told += chunk;
      if (told.includes('\n')) {
        clearTimeout(timer);
        resolve(told.trim());
      }
    });
    xvfb.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}) before it chose a display: ${complaints}`));
    });
  });
  xvfb.stdio[3].destroy();
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  const wm = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let wmSaid = '';
  wm.stderr.on('data', (chunk) => { wmSaid += chunk; });
  wm.stdout.on('data', (chunk) => { wmSaid += chunk; });
  let host = null;
  const stop = () => {
    if (host) host.kill('SIGTERM');
    wm.kill('SIGTERM');
    xvfb.kill('SIGTERM');
  };
  // A loaded machine may take many seconds to start the window manager
  // (its fonts and theme); a display that fails leaves nothing running.
  try {
    await waitFor('the window manager', () => {
      if (wm.exitCode !== null || wm.signalCode !== null) {
        throw new Error(`the window manager ended (${wm.exitCode ?? wm.signalCode}) before it ran: ${wmSaid.trim()} (display ${display}, server ${xvfb.exitCode === null ? 'running' : `ended ${xvfb.exitCode}`}: ${complaints.trim().split('\n').slice(-3).join(' | ')})`);
      }
      return spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, encoding: 'utf8' }).stdout.includes('window id');
    }, 60000, 200);
    if (tray) {
      host = spawn('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'pixel', '--width', '200',
        '--heighttype', 'pixel', '--height', String(TRAY_ICON_SIZE), '--SetDockType', 'true',
        '--expand', 'false'], { stdio: 'ignore', env });
      await waitFor('the tray host', () =>
        spawnSync('xdotool', ['search', '--class', 'trayer'], { env, encoding: 'utf8' }).stdout.trim(), 60000, 200);
      await sleep(300);
    }
  } catch (error) {
    stop();
    throw error;
  }
  return { display, stop };
}

// A fresh directory, removed when the test file's process ends: each holds
// an application's data and web profile, tens of megabytes, and a run of
// every page test makes hundreds.
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// The environment of one application run: test mode on `dbPath` unless
// `normalHome` is given (then the data and config directories live there).
export function appEnv(display, { dbPath, home, port, host = '127.0.0.1' }) {
  const env = {
    // Test runs never ask the real update server; a test that checks
    // updates serves its own manifest and sets this.
    QUORVEL_UPDATE_ENDPOINT: 'https://127.0.0.1:9/no-updates.json',
    ...process.env,
    DISPLAY: display,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    // A virtual display has no graphics card: the engine composites its
    // frames in software, and Qt Quick then draws them the software way
    // too. Left to its default it would draw them through an emulated
    // OpenGL on the main thread, which took more than half of a page
    // test's processor time and held commands up behind it.
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking --disable-component-update',
    QT_QUICK_BACKEND: 'software',
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: home,
  };
  delete env.VD_DB_PATH;
  if (dbPath) env.VD_DB_PATH = dbPath;
  if (port) env.QTWEBENGINE_REMOTE_DEBUGGING = `${host}:${port}`;
  return env;
}

// Runs the application to its end (for runs that must fail at start-up).
export function runToExit(env, timeoutMs = 30000) {
  const result = spawnSync(appBinary, [], { env, encoding: 'utf8', timeout: timeoutMs });
  return { status: result.status, stderr: result.stderr || '' };
}

// Chrome 102 lacks Element.checkVisibility, which the driver's actions ask.
const CHECK_VISIBILITY_STANDIN = `
if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    const style = getComputedStyle(this);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const rect = this.getBoundingClientRect();
    return rect.width > 0 || rect.height > 0;
  };
}`;

// The key codes held down on the display's test keyboard (the one xdotool
// types on). A key whose release an earlier step lost repeats into every
// window shown after it: Alt+F4 held closes each window as it appears.
export function heldKeys(display) {
  const state = spawnSync('xinput', ['query-state', 'Virtual core XTEST keyboard'],
    { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return [...(state.stdout || '').matchAll(/key\[(\d+)\]=down/g)].map((match) => Number(match[1]));
}

// The text the engine prints when its DevTools server cannot bind its
// port. A free port found beforehand can be taken by any socket of the
// machine before the application binds it (an outgoing connection's
// local port among them); the application then runs without the port.
const DEVTOOLS_PORT_TAKEN = 'Cannot start http server for devtools';

// Starts the application with its DevTools port on host:port and waits for
// the port; null (the application stopped again) when the port was taken.
async function startWithDevTools({ display, dbPath, home, args, netns, extra, binary, host, port }) {
  const env = { ...appEnv(display, { dbPath, home, port, host }), ...extra };
  const child = netns
    ? spawn('ip', ['netns', 'exec', netns.name, binary, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const started = { child, port, stderr: '' };
  child.stderr.on('data', (chunk) => { started.stderr += chunk; });
  child.stdout.on('data', () => {});
  started.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

  // An application that never opens its port says what it printed meanwhile.
  const open = await waitFor('the DevTools port', async () => {
    if (child.exitCode !== null) throw new Error(`application exited (${child.exitCode}): ${started.stderr}`);
    if (started.stderr.includes(DEVTOOLS_PORT_TAKEN)) return 'taken';
    try {
      // Bounded: whatever holds a taken port may never answer.
      const response = await fetch(`http://${host}:${port}/json/version`, { signal: AbortSignal.timeout(2000) });
      return response.ok && 'open';
    } catch (e) {
      return false;
    }
  }, 60000, 200).catch((error) => {
    error.message += ` ${host}:${port}; the application's last output:\n${started.stderr.slice(-4000)}`;
    throw error;
  });
  if (open === 'open') return started;
  child.kill('SIGTERM');
  if (await Promise.race([started.exited, sleep(5000).then(() => 'timeout')]) === 'timeout') {
    child.kill('SIGKILL');
    await started.exited;
  }
  return null;
}

// Starts the application and attaches; returns { process, browser, page(label), stop }.
// With `netns` ({ name, host }) it runs in that network namespace, its
// DevTools port on the namespace's address `host`, `env` adds to its
// environment, and `binary` starts another copy of the program.
export async function launchApp(display, { dbPath, home, args = [], netns = null, env: extra = {}, binary = appBinary }) {
  const held = heldKeys(display);
  if (held.length > 0) {
    throw new Error(`keys ${held.join(', ')} are held down on ${display} since an earlier step; ` +
      'they would reach every window of the application');
  }
  const host = netns ? netns.host : '127.0.0.1';
  let started = null;
  for (let attempt = 1; !started; attempt++) {
    const port = netns ? 9222 : await freePort();
    started = await startWithDevTools({ display, dbPath, home, args, netns, extra, binary, host, port });
    if (!started && (netns || attempt === 3)) {
      throw new Error(`the application could not open its DevTools port ${host}:${port} in ${attempt} tries`);
    }
  }
  const { child, exited, port } = started;
  const stderr = () => started.stderr;
  // A run that crashes says so in the test's output, with what it printed
  // last: a case that fails after it would otherwise only say that its
  // page went away.
  let stopping = false;
  child.on('exit', (code, signal) => {
    const crashed = signal ? !['SIGTERM', 'SIGKILL'].includes(signal) : code !== 0;
    if (stopping || !crashed) return;
    process.stderr.write(`the application ended by itself (${signal || `exit code ${code}`}); its last output:\n` +
      `${stderr().slice(-4000)}\n`);
  });

  const browser = await chromium.connectOverCDP(`http://${host}:${port}`, { noDefaults: true });
  const context = browser.contexts()[0];
  const pageOf = async (label) => {
    const file = label === 'capture' ? '/index.html' : '/notebook.html';
    const page = await waitFor(`the ${label} page`, () =>
      context.pages().find((p) => new URL(p.url()).pathname === file));
    if (!page.__standin) {
      const session = await context.newCDPSession(page);
      await session.send('Page.addScriptToEvaluateOnNewDocument', { source: CHECK_VISIBILITY_STANDIN });
      await session.send('Runtime.evaluate', { expression: CHECK_VISIBILITY_STANDIN });
      page.__standin = true;
      page.on('crash', () => process.stderr.write(`the ${label} page crashed; the application's last output:\n${stderr().slice(-4000)}\n`));
    }
    // A page that a loaded machine is still starting may take a while; one
    // that never loads says how far it got and what the application
    // printed meanwhile. Polled on a timer, not on animation frames: a page
    // whose window is hidden draws no frames.
    try {
      await page.waitForFunction(() => document.readyState === 'complete', null, { timeout: 60000, polling: 100 });
    } catch (error) {
      const state = await page.evaluate(() => `${document.readyState}, ${document.visibilityState}`).catch(() => 'unknown');
      error.message += `\nthe ${label} page never finished loading (document ${state}); the application's last output:\n${stderr().slice(-4000)}`;
      throw error;
    }
    // The page's own bridge module, where test code can reach it.
    await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
    return page;
  };

  return {
    process: child,
    stderr,
    exited,
    browser,
    page: pageOf,
    async stop() {
      stopping = true;
      try {
        await browser.close();
      } catch (e) {
        // the connection may already be gone
      }
      if (child.exitCode === null) child.kill('SIGTERM');
      const code = await Promise.race([exited, sleep(5000).then(() => 'timeout')]);
      if (code === 'timeout') {
        child.kill('SIGKILL');
        // Its windows stay on the display until the process is gone.
        await exited;
      }
    },
  };
}

// Runs fn in the page with its bridge module (the one the page itself
// imported) as window.__qv; the page's CSP forbids building code from text.
export function bridge(page, fn, arg) {
  return page.evaluate(fn, arg);
}

// The answer of one command from that page: { ok, value } or { ok: false, error }.
export function invoke(page, name, args) {
  return page.evaluate(([n, a]) => window.__qv.invoke(n, a).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error })), [name, args]);
}

// The X window id of a top-level window by its title.
export function windowId(display, title) {
  const result = spawnSync('xdotool', ['search', '--name', `^${title}$`], {
    env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const ids = (result.stdout || '').trim().split('\n').filter(Boolean);
  return ids[0] || null;
}

export function xdo(display, ...args) {
  return spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

export function screenshotRoot(display, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name);
  spawnSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
  return file;
}

// A fresh ULID: 48 bits of milliseconds and 80 random bits in Crockford's base 32.
export function newUlid() {
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let time = Date.now();
  let head = '';
  for (let i = 0; i < 10; i++) {
    head = alphabet[time % 32] + head;
    time = Math.floor(time / 32);
  }
  let tail = '';
  for (let i = 0; i < 16; i++) tail += alphabet[Math.floor(Math.random() * 32)];
  return head + tail;
}

// One more space for a normal-mode run in `home`: a database file of its
// own in the data directory, which the start-up opens (and builds) like any
// other. Returns its id.
export function addSpaceFile(home) {
  const dataDir = path.join(home, 'data', 'app.quorvel.notebook');
  fs.mkdirSync(dataDir, { recursive: true });
  const id = newUlid();
  fs.writeFileSync(path.join(dataDir, `${id}.sqlite3`), '');
  return id;
}

// A second process of the program with these arguments, run to its end:
// { code, stderr }.
export function launchAgain(display, home, args) {
  return new Promise((resolve) => {
    const child = spawn(appBinary, args, { env: appEnv(display, { home }), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, stderr }); });
  });
}

// Starts recording the commands this page sends to the back end, by
// watching the web channel's outgoing messages (a method call carries the
// call id, the command name and its JSON arguments). A reload forgets it.
export async function recordCommands(page) {
  await page.evaluate(() => {
    if (window.__qvSent) {
      window.__qvSent.length = 0;
      return;
    }
    window.__qvSent = [];
    const transport = window.qt.webChannelTransport;
    const send = transport.send.bind(transport);
    transport.send = (message) => {
      try {
        const parsed = JSON.parse(message);
        const args = parsed && parsed.args;
        if (Array.isArray(args) && args.length === 3 && typeof args[1] === 'string' && typeof args[2] === 'string') {
          window.__qvSent.push({ name: args[1], args: JSON.parse(args[2]) });
        }
      } catch (e) {
        // not a command call
      }
      return send(message);
    };
  });
}

// Moves the pointer onto the sidebar, off every card of the view. A card
// drawn under a resting pointer is made active by the engine's own hover
// update a moment after the drawing, which a test counting the view's
// mutations would take for a redraw.
export async function parkPointer(page) {
  const spot = await page.evaluate(() => {
    const box = document.querySelector('.sidebar').getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.bottom - 4 };
  });
  await page.mouse.move(spot.x, spot.y);
}

// The commands sent since recordCommands (or its last call), in order,
// as {name, args}; `names` keeps only those names.
export async function sentCommands(page, names = null) {
  const sent = await page.evaluate(() => (window.__qvSent || []).slice());
  return names ? sent.filter((entry) => names.includes(entry.name)) : sent;
}

// Holds back the replies to the next `count` calls of the named commands
// that this page sends, until releaseHeldReplies(page); for tests of late
// answers. A reply comes back through the web channel as a signal message
// whose first argument is the call id.
export async function holdReplies(page, names, count) {
  await page.evaluate(([wanted, armed]) => {
    const transport = window.qt.webChannelTransport;
    if (!transport.__holding) {
      const hold = { names: [], armed: 0, ids: new Set(), held: [] };
      transport.__holding = hold;
      const send = transport.send.bind(transport);
      transport.send = (message) => {
        try {
          const args = JSON.parse(message).args;
          if (hold.armed > 0 && Array.isArray(args) && args.length === 3 && hold.names.includes(args[1])) {
            hold.ids.add(args[0]);
            hold.armed -= 1;
          }
        } catch (e) {
          // not a command call
        }
        return send(message);
      };
      const receive = transport.onmessage;
      transport.onmessage = (message) => {
        try {
          const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
          if (data && Array.isArray(data.args) && hold.ids.has(data.args[0])) {
            hold.held.push(message);
            return undefined;
          }
        } catch (e) {
          // pass it on
        }
        return receive.call(transport, message);
      };
      transport.__receive = receive;
    }
    transport.__holding.names = wanted;
    transport.__holding.armed = armed;
  }, [names, count]);
}

// How many replies are being held back now.
export function heldReplyCount(page) {
  return page.evaluate(() => {
    const hold = window.qt.webChannelTransport.__holding;
    return hold ? hold.held.length : 0;
  });
}

// Delivers the held replies in the order they came; gives their number.
export function releaseHeldReplies(page) {
  return page.evaluate(() => {
    const transport = window.qt.webChannelTransport;
    const hold = transport.__holding;
    const held = hold.held.splice(0);
    hold.ids.clear();
    for (const message of held) transport.__receive.call(transport, message);
    return held.length;
  });
}

// Answers the named commands of this page in the page itself, without the
// back end: `table` maps a command name to { ok, value } (a result, or the
// refusal's sentence). A later call replaces the table; an empty one lets
// every command through again. The answers come back as the back end's do,
// through the web channel's reply signal, whose form is learnt from the
// first real reply. A reload forgets it. Called before recordCommands, the
// faked calls are recorded too.
export async function fakeReplies(page, table) {
  await page.evaluate(async (fakes) => {
    const transport = window.qt.webChannelTransport;
    if (!transport.__fakes) {
      const state = { table: {}, reply: null };
      transport.__fakes = state;
      const receive = transport.onmessage;
      transport.onmessage = (message) => {
        if (!state.reply) {
          try {
            const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
            const args = data && data.args;
            if (Array.isArray(args) && args.length === 3 && typeof args[0] === 'number' && typeof args[1] === 'boolean') {
              state.reply = { type: data.type, object: data.object, signal: data.signal };
            }
          } catch (e) {
            // not a reply
          }
        }
        return receive.call(transport, message);
      };
      const send = transport.send.bind(transport);
      transport.send = (message) => {
        let args = null;
        try {
          args = JSON.parse(message).args;
        } catch (e) {
          // not a command call
        }
        const fake = Array.isArray(args) && args.length === 3 && state.reply ? state.table[args[1]] : undefined;
        if (!fake) return send(message);
        const data = { ...state.reply, args: [args[0], fake.ok, JSON.stringify(fake.value)] };
        setTimeout(() => receive.call(transport, { data: JSON.stringify(data) }), 0);
        return undefined;
      };
      // One real reply teaches the reply's form.
      await window.__qv.invoke('sync_status', { spaceId: 'main' }).catch(() => {});
    }
    transport.__fakes.table = fakes;
  }, table);
}
