// A release feed on 127.0.0.1 over HTTPS with its own certificate, and a package signed with a
// fresh minisign key, for the updater's end-to-end test.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

export interface ReleaseFeed {
  server: Server;
  env: Record<string, string>;
  installDir: string;
  newProgram: string;
}

export async function startReleaseFeed(dir: string, version: string): Promise<ReleaseFeed> {
  mkdirSync(dir, { recursive: true });
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      key,
      '-out',
      cert,
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
    ],
    { stdio: 'ignore' },
  );

  // The package: the program file the install replaces.
  const pkgDir = join(dir, 'package');
  mkdirSync(pkgDir, { recursive: true });
  const newProgram = `new program ${version}\n`;
  writeFileSync(join(pkgDir, 'quorvelle_desktop'), newProgram, { mode: 0o755 });
  const pkg = join(dir, 'quorvelle-linux-x86_64.tar.gz');
  execFileSync('tar', ['-czf', pkg, '-C', pkgDir, 'quorvelle_desktop']);

  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'minisign.pub'), '-s', join(dir, 'minisign.key')], {
    stdio: 'ignore',
  });
  execFileSync('minisign', ['-S', '-s', join(dir, 'minisign.key'), '-m', pkg, '-x', `${pkg}.minisig`], {
    stdio: 'ignore',
  });
  const b64 = (file: string) => readFileSync(file).toString('base64');

  const installDir = join(dir, 'installed');
  mkdirSync(installDir, { recursive: true });
  writeFileSync(join(installDir, 'quorvelle_desktop'), 'old program', { mode: 0o755 });

  const packageBytes = readFileSync(pkg);
  let base = '';
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    if (req.url === '/api/desktop-update/linux-x86_64') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          version,
          notes: '修复若干问题',
          pub_date: '2026-12-01T08:00:00Z',
          platforms: {
            'linux-x86_64': { url: `${base}/download/quorvelle-linux-x86_64.tar.gz`, signature: b64(`${pkg}.minisig`) },
          },
        }),
      );
    } else if (req.url === '/download/quorvelle-linux-x86_64.tar.gz') {
      res.setHeader('Content-Length', String(packageBytes.length));
      res.end(packageBytes);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `https://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    server,
    installDir,
    newProgram,
    env: {
      QUORVELLE_UPDATER_ENDPOINT: `${base}/api/desktop-update/{{target}}-{{arch}}`,
      QUORVELLE_UPDATER_PUBKEY: b64(join(dir, 'minisign.pub')),
      QUORVELLE_UPDATER_CA_FILE: cert,
      QUORVELLE_UPDATER_INSTALL_DIR: installDir,
    },
  };
}
