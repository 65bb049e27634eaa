// Network namespaces for page tests of LAN sync (as root, with ip from
// iproute2 and openssl): a bridge in the root namespace on 10.77.0.1/24
// and one namespace per device joined to it by a veth pair, and a test
// root with a certificate for the bridge's address, so that the real
// relay can listen there over TLS for applications that trust the root.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp } from './app.mjs';

export const hubAddress = '10.77.0.1';

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

// Whether this process may make namespaces: root, with ip and openssl.
export function canMakeNamespaces() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  return spawnSync('ip', ['-V']).status === 0 && spawnSync('openssl', ['version']).status === 0;
}

// The namespaces of `count` devices, named after this process; returns
// { devices: [{ ns, host }], remove() }. Names left by an earlier run of
// the same process id are removed first.
export function makeNetwork(count) {
  const tag = `qvt${process.pid % 10000}`;
  const bridge = `${tag}br`;
  const devices = Array.from({ length: count }, (_, i) => ({ ns: `${tag}-${i}`, host: `10.77.0.${11 + i}` }));
  const remove = () => {
    for (const device of devices) spawnSync('ip', ['netns', 'del', device.ns]);
    spawnSync('ip', ['link', 'del', bridge]);
  };
  remove();
  try {
    run('ip', ['link', 'add', bridge, 'type', 'bridge']);
    run('ip', ['addr', 'add', `${hubAddress}/24`, 'dev', bridge]);
    run('ip', ['link', 'set', bridge, 'up']);
    for (const [i, device] of devices.entries()) {
      run('ip', ['netns', 'add', device.ns]);
      run('ip', ['link', 'add', `${tag}v${i}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', device.ns]);
      run('ip', ['link', 'set', `${tag}v${i}`, 'master', bridge, 'up']);
      run('ip', ['-n', device.ns, 'addr', 'add', `${device.host}/24`, 'dev', 'eth0']);
      run('ip', ['-n', device.ns, 'link', 'set', 'eth0', 'up']);
      run('ip', ['-n', device.ns, 'link', 'set', 'lo', 'up']);
    }
  } catch (error) {
    remove();
    throw error;
  }
  return { devices, remove };
}

// A test root and a certificate for the bridge's address signed by it.
export function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', file('root.key'), '-out', file('root.pem'), '-days', '2', '-subj', '/CN=quorvel test root']);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', file('relay.key'), '-out', file('relay.csr'), '-subj', `/CN=${hubAddress}`]);
  fs.writeFileSync(file('ext.cnf'), `subjectAltName=IP:${hubAddress}\n`);
  run('openssl', ['x509', '-req', '-in', file('relay.csr'), '-CA', file('root.pem'), '-CAkey', file('root.key'),
    '-CAcreateserial', '-out', file('relay.pem'), '-days', '2', '-extfile', file('ext.cnf')]);
  return { root: file('root.pem'), cert: file('relay.pem'), key: file('relay.key') };
}

// One application in test mode in each device's namespace, each on a home
// of its own under `dir` and trusting the test root of `tls`; each is put
// into `apps` as soon as it runs, so that the caller stops every one that
// started, also when a later launch fails.
export async function launchInNamespaces(display, dir, devices, tls, apps) {
  for (const [i, device] of devices.entries()) {
    const home = path.join(dir, `home-${i}`);
    fs.mkdirSync(home);
    apps.push(await launchApp(display, {
      dbPath: path.join(home, 'space.sqlite'), home,
      netns: { name: device.ns, host: device.host },
      env: { QUORVEL_TEST_ROOT_PEM: tls.root },
    }));
  }
}
