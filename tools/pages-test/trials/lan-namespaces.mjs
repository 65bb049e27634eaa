// A trial, run by hand as root (not part of the suite): two applications in
// test mode, each in a network namespace of its own joined to a bridge in
// the root namespace, and the real relay on the bridge's address over TLS
// with a test root the applications trust. Through their pages' bridge the
// first creates an account and the second pairs with its code; once both
// hold a LAN link the relay is stopped, and what each captures appears in
// the other's inbox. Screenshots go to build/pages-screenshots.
//
//   node tools/pages-test/trials/lan-namespaces.mjs
//
// Needs ip (iproute2) and openssl; removes its namespaces, bridge and
// processes at the end.
import path from 'node:path';

import { invoke, screenshotDir, startDisplay, tempDir, waitFor } from '../lib/app.mjs';
import { hubAddress, launchInNamespaces, makeCertificates, makeNetwork } from '../lib/netns.mjs';
import { startRelay } from '../lib/relay.mjs';

async function call(page, name, args = {}) {
  const result = await invoke(page, name, { spaceId: 'main', ...args });
  if (!result.ok) throw new Error(`${name}: ${JSON.stringify(result)}`);
  return result.value;
}
const status = (page) => call(page, 'sync_status');
const inboxTexts = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#list article.note .note-text'), (p) => p.textContent));

const dir = tempDir('qv-lan-trial-');
const tls = makeCertificates(dir);
const network = makeNetwork(2);
const devices = network.devices;
const display = await startDisplay();
const apps = [];
let relay;
try {
  relay = await startRelay(dir, { host: hubAddress, tls });
  console.log(`relay at ${relay.url}`);
  await launchInNamespaces(display.display, dir, devices, tls, apps);
  const [a, b] = await Promise.all(apps.map((app) => app.page('notebook')));
  const captureA = await apps[0].page('capture');
  const captureB = await apps[1].page('capture');
  await call(captureA, 'capture_note', { content: '配对前在第一台记下的' });

  await call(a, 'sync_create_account', { serverUrl: relay.url });
  await waitFor('the first device online', async () => (await status(a)).state === 'online', 60000);
  const code = await call(a, 'sync_pair_start');
  console.log(`pairing code ${code}`);
  await call(b, 'sync_pair_join', { serverUrl: relay.url, code });
  await waitFor('the second device online', async () => (await status(b)).state === 'online', 90000);
  await waitFor('the first device\'s idea on the second', async () =>
    (await inboxTexts(b)).includes('配对前在第一台记下的'), 60000);
  await waitFor('a LAN link on both', async () =>
    (await status(a)).lan_peers >= 1 && (await status(b)).lan_peers >= 1, 120000, 500);
  console.log('both devices hold a LAN link');
  await a.screenshot({ path: path.join(screenshotDir, 'lan-trial-a-linked.png') });

  await relay.stop();
  await waitFor('both devices offline', async () =>
    (await status(a)).state !== 'online' && (await status(b)).state !== 'online', 120000, 500);
  console.log(`relay stopped: a ${(await status(a)).state}, b ${(await status(b)).state}`);
  await call(captureA, 'capture_note', { content: '中转停了,第一台记下的' });
  await call(captureB, 'capture_note', { content: '中转停了,第二台记下的' });
  await waitFor('the first device\'s new idea on the second', async () =>
    (await inboxTexts(b)).includes('中转停了,第一台记下的'), 60000);
  await waitFor('the second device\'s new idea on the first', async () =>
    (await inboxTexts(a)).includes('中转停了,第二台记下的'), 60000);
  console.log('both ideas crossed over the LAN link alone');
  console.log(`a: ${JSON.stringify(await status(a))}`);
  await a.screenshot({ path: path.join(screenshotDir, 'lan-trial-a-over-lan.png') });
  await b.screenshot({ path: path.join(screenshotDir, 'lan-trial-b-over-lan.png') });
} finally {
  for (const app of apps) await app.stop();
  if (relay) await relay.stop();
  display.stop();
  network.remove();
}
