// The self-update service in the running application, driven through the
// page bridge: a local HTTPS server on 127.0.0.1 (its certificate issued by
// a throw-away CA that the application trusts through SSL_CERT_FILE) serves
// the manifest and the downloads, signed with a test key made by the
// minisign tool. The application runs from a copy of its binary in a
// temporary directory, which is the file an update replaces.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { appBinary, launchApp, sleep, startDisplay, tempDir, waitFor } from '../lib/app.mjs';

const RUNNING_VERSION = '0.2.37';

let display;
let work;
let server;
let origin;
let caFile;
let testKey;
let otherKey;
// What the server answers, by request path: { status, body (Buffer) }.
const routes = new Map();

function run(command, args, options = {}) {
  return execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// A CA and a certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=quorvel test CA',
    '-keyout', file('ca.key'), '-out', file('ca.pem')]);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', file('server.key'), '-out', file('server.csr')]);
  fs.writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem')]);
  return { ca: file('ca.pem'), key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) };
}

// A minisign key pair without a password; sign(bytes) gives the .minisig text.
function makeKeyPair(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const pub = path.join(dir, 'key.pub');
  const sec = path.join(dir, 'key.sec');
  run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  let n = 0;
  return {
    configured: Buffer.from(fs.readFileSync(pub)).toString('base64'),
    sign(bytes) {
      const file = path.join(dir, `signed-${n++}`);
      fs.writeFileSync(file, bytes);
      run('minisign', ['-S', '-s', sec, '-m', file, '-x', `${file}.minisig`]);
      return fs.readFileSync(`${file}.minisig`, 'utf8');
    },
  };
}

function serve(status, body) {
  return { status, body: Buffer.isBuffer(body) ? body : Buffer.from(body) };
}

// Publishes `version` with `download` at /download-N, signed by `signature`
// (a .minisig text).
let published = 0;
function publish(version, download, signature) {
  const file = `/download-${published++}`;
  routes.set(file, serve(200, download));
  routes.set('/manifest.json', serve(200, JSON.stringify({
    version,
    notes: `青札 ${version}:修复若干问题`,
    pub_date: '2025-06-01T10:00:00Z',
    platforms: {
      'linux-x86_64': { url: `${origin}${file}`, signature: Buffer.from(signature).toString('base64') },
    },
  })));
}

// A copy of the application binary in `dir`, started from there (so the
// running file is the copy), attached over the DevTools port.
async function launchCopy(dir, args = []) {
  const copy = path.join(dir, 'quorvel');
  fs.copyFileSync(appBinary, copy);
  fs.chmodSync(copy, 0o755);
  const home = tempDir('qv-update-home-');
  const app = await launchApp(display.display, {
    dbPath: path.join(home, 'test.sqlite3'),
    home,
    args,
    binary: copy,
    env: {
      SSL_CERT_FILE: caFile,
      QUORVEL_UPDATE_ENDPOINT: `${origin}/manifest.json`,
      QUORVEL_UPDATE_PUBKEY: testKey.configured,
    },
  });
  return { ...app, copy, page: await app.page('notebook'), capture: await app.page('capture') };
}

const checkUpdate = (page) => page.evaluate(() => window.__qv.checkUpdate().then(
  (value) => ({ ok: true, value }), (error) => ({ ok: false, error })));

// Downloads and installs; the events the page received and the outcome.
const downloadAndInstall = (page) => page.evaluate(() => {
  const events = [];
  return window.__qv.downloadAndInstall((e) => events.push(e)).then(
    () => ({ ok: true, events }), (error) => ({ ok: false, error, events }));
});

before(async () => {
  display = await startDisplay();
  work = tempDir('qv-update-');
  const certificates = makeCertificates(work);
  caFile = certificates.ca;
  testKey = makeKeyPair(path.join(work, 'test-key'));
  otherKey = makeKeyPair(path.join(work, 'other-key'));
  server = https.createServer({ key: certificates.key, cert: certificates.cert }, (req, res) => {
    const route = routes.get(new URL(req.url, 'https://127.0.0.1').pathname);
    if (!route) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(route.status, { 'Content-Length': route.body.length }).end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `https://127.0.0.1:${server.address().port}`;
});
after(() => {
  server.close();
  display.stop();
});

describe('updating a writable copy of the application', () => {
  let dir;
  let app;
  let original;
  const marker = () => path.join(dir, 'relaunched-with');
  // The "new version": a script that notes the arguments it was started
  // with, so the relaunch can be seen.
  const newProgram = () => Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${marker()}'\n`);

  before(async () => {
    dir = tempDir('qv-update-app-');
    app = await launchCopy(dir, ['--relaunch-probe']);
    original = fs.readFileSync(app.copy);
  });
  after(async () => { await app.stop(); });

  test('the application reports its version', async () => {
    assert.equal(await app.page.evaluate(() => window.__qv.appVersion()), RUNNING_VERSION);
  });

  test("setZoom zooms this page's web view only", async () => {
    const ratio = (page) => page.evaluate(() => window.devicePixelRatio);
    const before = await ratio(app.capture);
    await app.page.evaluate(() => window.__qv.setZoom(1.5));
    await waitFor('the zoom', async () => Math.abs((await ratio(app.page)) - 1.5 * before) < 0.01, 5000);
    assert.equal(await ratio(app.capture), before);
    const refused = await app.page.evaluate(() => window.__qv.setZoom(9).then(() => 'set', (e) => e));
    assert.match(refused, /缩放倍数/);
    await app.page.evaluate(() => window.__qv.setZoom(1));
  });

  test('an older or equal version is never offered', async () => {
    for (const version of ['0.2.36', RUNNING_VERSION, `${RUNNING_VERSION}-rc.1`, '0.1.99']) {
      publish(version, newProgram(), testKey.sign(newProgram()));
      assert.deepEqual(await checkUpdate(app.page), { ok: true, value: null }, version);
    }
  });

  test('a broken manifest or a failing server is reported', async () => {
    routes.set('/manifest.json', serve(200, '{"version": '));
    const broken = await checkUpdate(app.page);
    assert.equal(broken.ok, false);
    assert.match(broken.error, /更新清单无效:不是有效的 JSON/);
    routes.set('/manifest.json', serve(503, 'busy'));
    const busy = await checkUpdate(app.page);
    assert.equal(busy.ok, false);
    assert.match(busy.error, /检查更新失败/);
  });

  test('a tampered download or a wrong key is refused and nothing is replaced', async () => {
    const tampered = Buffer.concat([newProgram(), Buffer.from('rm -rf "$HOME"\n')]);
    const cases = [
      { name: 'tampered download', download: tampered, signature: testKey.sign(newProgram()),
        refusal: /下载的文件与签名不符/ },
      { name: 'signed by another key', download: newProgram(), signature: otherKey.sign(newProgram()),
        refusal: /另一把密钥/ },
    ];
    for (const c of cases) {
      publish('0.2.38', c.download, c.signature);
      const offer = await checkUpdate(app.page);
      assert.deepEqual(offer, { ok: true, value: { version: '0.2.38', notes: '青札 0.2.38:修复若干问题' } }, c.name);
      const outcome = await downloadAndInstall(app.page);
      assert.equal(outcome.ok, false, c.name);
      assert.match(outcome.error, c.refusal, c.name);
      assert.ok(fs.readFileSync(app.copy).equals(original), `${c.name}: the application file is unchanged`);
      assert.deepEqual(fs.readdirSync(dir), ['quorvel'], `${c.name}: no temporary file is left`);
    }
  });

  test('the banner shows the refusal of a tampered download and closes; nothing is replaced', async () => {
    const tampered = Buffer.concat([newProgram(), Buffer.from('rm -rf "$HOME"\n')]);
    publish('0.2.39', tampered, testKey.sign(newProgram()));
    // Playwright's own element actions need a newer engine: the page clicks.
    const click = (selector) => app.page.evaluate((s) => document.querySelector(s).click(), selector);
    const messageText = () => app.page.evaluate(
      () => (document.querySelector('.update-banner .update-msg') || { textContent: '' }).textContent);
    await app.page.evaluate(() => import('/notebook/settings/update-banner.js').then((m) => m.manualUpdateCheck()));
    await app.page.waitForFunction(() => document.querySelector('.update-banner.show .update-go'), null,
      { timeout: 20000 });
    await click('.update-banner .update-go');
    await waitFor('the refusal in the banner', async () => (await messageText()).includes('下载的文件与签名不符'),
      30000);
    const failed = await app.page.evaluate(
      () => import('/theme-mode/theme-mode.js').then((m) => m.translate('update.failed', { err: '' })));
    assert.ok((await messageText()).startsWith(failed), await messageText());
    assert.ok(fs.readFileSync(app.copy).equals(original), 'the application file is unchanged');
    assert.deepEqual(fs.readdirSync(dir), ['quorvel'], 'no temporary file is left');
    await click('.update-banner .update-acts button');
    await app.page.waitForFunction(() => !document.querySelector('.update-banner'));
  });

  test('a correctly signed newer version installs with progress, and the relaunch starts it', async () => {
    const download = newProgram();
    publish('0.3.0-beta.1', download, testKey.sign(download));
    const offer = await checkUpdate(app.page);
    assert.deepEqual(offer.value?.version, '0.3.0-beta.1');

    await app.capture.evaluate(() => {
      window.__heard = [];
      window.__qv.listen('qv:update-download', (e) => window.__heard.push(e));
    });
    const outcome = await downloadAndInstall(app.page);
    assert.equal(outcome.ok, true, outcome.error);
    assert.deepEqual(await app.capture.evaluate(() => window.__heard), [], 'events go to the asking window only');
    const [first, ...rest] = outcome.events;
    assert.deepEqual(first, { event: 'Started', contentLength: download.length });
    assert.deepEqual(rest.at(-1), { event: 'Finished' });
    const progress = rest.slice(0, -1);
    assert.ok(progress.length >= 1 && progress.every((e) => e.event === 'Progress'), JSON.stringify(rest));
    assert.equal(progress.reduce((sum, e) => sum + e.chunkLength, 0), download.length);

    assert.ok(fs.readFileSync(app.copy).equals(download), "the copy's bytes are the download's");
    assert.equal(fs.statSync(app.copy).mode & 0o777, 0o755);
    assert.deepEqual(fs.readdirSync(dir), ['quorvel']);

    // The page goes with the process, maybe before the call's answer.
    await app.page.evaluate(() => { window.__qv.relaunch(); }).catch(() => {});
    assert.equal(await Promise.race([app.exited, sleep(20000).then(() => 'still running')]), 0);
    await waitFor('the relaunched program', () => fs.existsSync(marker()), 10000);
    assert.equal(fs.readFileSync(marker(), 'utf8'), '--relaunch-probe\n');
  });
});

describe('updating a copy in a directory that is not writable', () => {
  let dir;
  let app;
  let original;
  let unlock;

  before(async () => {
    dir = tempDir('qv-update-locked-');
    app = await launchCopy(dir);
    original = fs.readFileSync(app.copy);
    // Root is not stopped by a mode; the immutable attribute stops it.
    if (process.getuid() === 0) {
      run('chattr', ['+i', dir]);
      unlock = () => run('chattr', ['-i', dir]);
    } else {
      fs.chmodSync(dir, 0o555);
      unlock = () => fs.chmodSync(dir, 0o755);
    }
  });
  after(async () => {
    unlock();
    await app.stop();
  });

  test('the install is refused clearly and nothing is replaced', async () => {
    const download = Buffer.from('#!/bin/sh\necho new\n');
    publish('0.2.38', download, testKey.sign(download));
    assert.equal((await checkUpdate(app.page)).value?.version, '0.2.38');
    const outcome = await downloadAndInstall(app.page);
    assert.deepEqual(outcome, { ok: false, error: `无法安装更新:程序文件所在目录不可写(${dir})`, events: [] });
    assert.ok(fs.readFileSync(app.copy).equals(original));
    assert.deepEqual(fs.readdirSync(dir), ['quorvel']);
  });
});
