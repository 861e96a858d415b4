// The download host of the local model pack and the vector model, for the page tests: an HTTPS
// server on 127.0.0.1 (a certificate made by openssl, trusted through the pins' extra CA file)
// that serves the pinned files slowly enough for the page to show byte progress. The pack's
// server is the stand-in llama-server built beside qv-test-host, placed where the release archive
// keeps it; the vector runtime archive holds a library that is never loaded here. The pins file
// goes to the host's --model-pins.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';

export interface FakeModelHost {
  pins: string;
  /** Paths asked for so far. */
  asked: string[];
  stop(): void;
}

const ORT_MEMBER = 'onnxruntime-linux-x64-1.28.0/lib/libonnxruntime.so.1.28.0';
// Bytes per piece and the pause between pieces: a 2 MB file takes about two seconds.
const PIECE = 64 * 1024;
const PAUSE_MS = 60;

/** `build` is the build folder that holds the stand-in llama-server (by default the test host's). */
export async function startFakeModelHost(
  dir: string,
  build = dirname(process.env.QV_TEST_HOST ?? '.'),
): Promise<FakeModelHost> {
  mkdirSync(join(dir, 'files', 'ort', 'onnxruntime-linux-x64-1.28.0', 'lib'), { recursive: true });
  mkdirSync(join(dir, 'files', 'runtime', 'build', 'bin'), { recursive: true });
  execFileSync(
    'openssl',
    [
      ...['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1'],
      ...['-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')],
    ],
    { stdio: 'ignore' },
  );
  const files = new Map<string, Buffer>();
  files.set('model.gguf', Buffer.alloc(2 * 1024 * 1024, 'm'));
  files.set('mmproj.gguf', Buffer.alloc(64 * 1024, 'p'));
  copyFileSync(join(build, 'qv-fake-llama-server'), join(dir, 'files/runtime/build/bin/llama-server'));
  // The layout of llama.cpp's Linux release archive: the server under build/bin.
  execFileSync('tar', ['czf', join(dir, 'files/runtime.tgz'), '-C', join(dir, 'files/runtime'), 'build']);
  files.set('runtime.zip', readFileSync(join(dir, 'files/runtime.tgz')));
  files.set('model_int8.onnx', Buffer.alloc(2 * 1024 * 1024, 'v'));
  files.set('tokenizer.json', Buffer.from(JSON.stringify({ model: { type: 'Unigram', vocab: [] } })));
  writeFileSync(join(dir, 'files/ort', ORT_MEMBER), Buffer.alloc(20_000, 'L'));
  execFileSync('tar', [
    'czf',
    join(dir, 'files/ort.tgz'),
    '-C',
    join(dir, 'files/ort'),
    'onnxruntime-linux-x64-1.28.0',
  ]);
  files.set('onnxruntime-linux-x64-1.28.0.tgz', readFileSync(join(dir, 'files/ort.tgz')));

  const asked: string[] = [];
  const server: Server = createServer(
    { cert: readFileSync(join(dir, 'cert.pem')), key: readFileSync(join(dir, 'key.pem')) },
    (req, res) => {
      const name = (req.url ?? '').replace(/^\/d\//, '');
      asked.push(req.url ?? '');
      const body = files.get(name);
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      let at = 0;
      const next = () => {
        if (res.destroyed) return;
        if (at >= body.length) {
          res.end();
          return;
        }
        res.write(body.subarray(at, at + PIECE));
        at += PIECE;
        setTimeout(next, PAUSE_MS);
      };
      next();
    },
  );
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${(server.address() as AddressInfo).port}/d/`;
  const entry = (name: string, extra: Record<string, unknown> = {}) => ({
    name,
    url: base + name,
    size: files.get(name)!.length,
    sha256: createHash('sha256').update(files.get(name)!).digest('hex'),
    ...extra,
  });
  const pins = join(dir, 'pins.json');
  writeFileSync(
    pins,
    JSON.stringify({
      extra_ca_file: join(dir, 'cert.pem'),
      entries: [
        entry('model.gguf'),
        entry('mmproj.gguf'),
        entry('runtime.zip', { folder: 'runtime', executable: 'build/bin/llama-server' }),
        entry('model_int8.onnx'),
        entry('tokenizer.json'),
        entry('onnxruntime-linux-x64-1.28.0.tgz', { member: ORT_MEMBER }),
      ],
    }),
  );
  return {
    pins,
    asked,
    stop: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}
