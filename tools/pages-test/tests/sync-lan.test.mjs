// Two applications in test mode, each in a network namespace of its own on
// one bridge, paired through the real relay over TLS. Once both hold a LAN
// link the relay stops: ideas still cross over the link, and the sync dot,
// the sidebar entry's title and the panel's state line say that the space
// syncs over the LAN, in Chinese and in English. Needs root (namespaces).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { invoke, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { canMakeNamespaces, hubAddress, launchInNamespaces, makeCertificates, makeNetwork } from '../lib/netns.mjs';
import { startRelay } from '../lib/relay.mjs';
import { openPanel, t, textsOf } from '../lib/sync-panel.mjs';

async function call(page, name, args = {}) {
  const result = await invoke(page, name, { spaceId: 'main', ...args });
  if (!result.ok) throw new Error(`${name}: ${result.error}`);
  return result.value;
}
const status = (page) => call(page, 'sync_status');
const inboxTexts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

const usable = canMakeNamespaces();

describe('two devices on one LAN, the relay stopped', { skip: usable ? false : 'needs root, ip and openssl' }, () => {
  let display;
  let network;
  let relay;
  const apps = [];
  before(async () => {
    const dir = tempDir('qv-lan-');
    const tls = makeCertificates(dir);
    network = makeNetwork(2);
    display = await startDisplay();
    relay = await startRelay(dir, { host: hubAddress, tls });
    await launchInNamespaces(display.display, dir, network.devices, tls, apps);
  });
  after(async () => {
    for (const app of apps) await app.stop();
    if (relay) await relay.stop();
    if (display) display.stop();
    if (network) network.remove();
  });

  test('the dot and the state line say the space syncs over the LAN', async () => {
    const [a, b] = await Promise.all(apps.map((app) => app.page('notebook')));
    // A wait that fails with how both devices' sync stood at its end, so
    // that a run that fails on a busy machine says which part gave way.
    const until = (what, check, timeoutMs, everyMs) => waitFor(what, check, timeoutMs, everyMs).catch(async (error) => {
      const stood = await Promise.all([a, b].map((page) => status(page).then(JSON.stringify, String)));
      throw new Error(`${error.message}; A: ${stood[0]}; B: ${stood[1]}`);
    });
    await call(a, 'sync_create_account', { serverUrl: relay.url });
    await until('the first device online', async () => (await status(a)).state === 'online', 60000);
    const code = await call(a, 'sync_pair_start');
    await call(b, 'sync_pair_join', { serverUrl: relay.url, code });
    await until('the second device online', async () => (await status(b)).state === 'online', 90000);
    await until('a LAN link on both', async () =>
      (await status(a)).lan_peers >= 1 && (await status(b)).lan_peers >= 1, 120000, 500);

    await relay.stop();
    relay = null;
    await until('the relay session down on A', async () => (await status(a)).state !== 'online', 120000, 500);
    const captureB = await apps[1].page('capture');
    await call(captureB, 'capture_note', { content: '中转停了,第二台记下的' });
    await until('the idea over the LAN link', async () => (await inboxTexts(a)).includes('中转停了,第二台记下的'), 60000);

    const down = await status(a);
    assert.notEqual(down.state, 'online');
    assert.ok(down.lan_peers >= 1, JSON.stringify(down));
    for (const lang of ['zh', 'en']) {
      await a.evaluate((l) => localStorage.setItem('quorvel.lang', l), lang);
      await a.reload();
      await a.waitForFunction(() => document.readyState === 'complete' && document.querySelector('#sync-dot'));
      await a.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
      const label = await t(a, 'sync.stateLan', { n: 1 });
      await until(`the LAN dot in ${lang}`, async () =>
        (await a.evaluate(() => document.getElementById('sync-dot').className)) === 'sync-dot on', 10000);
      assert.equal(await a.evaluate(() => document.getElementById('sync-entry').title),
        await t(a, 'sync.entryTitle', { state: label }));
      await openPanel(a);
      const line = (await textsOf(a, '.sync-body .sync-stateline'))[0];
      assert.ok(line.includes(label), line);
      assert.equal(await a.evaluate(() => document.querySelector('.sync-stateline .sync-dot').className), 'sync-dot on');
      const dim = await textsOf(a, '.sync-body .sync-dim');
      assert.ok(dim.includes(await t(a, 'sync.lanRelayDown')), JSON.stringify(dim));
      await a.screenshot({ path: path.join(screenshotDir, `sync-lan-panel-${lang}.png`) });
      await a.keyboard.press('Escape');
    }
  });
});
