// Stand-in page until the real interface lands: proves the round trip to the back end (a
// command and an event) and drives the window from its own title bar.
const qv = window.__QV__;
const status = document.getElementById('status');

const theme = localStorage.getItem('quorvelle.theme') === 'dark' ? 'dark' : 'light';
document.documentElement.dataset.theme = theme;

const bar = document.getElementById('titlebar');
if (bar) {
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    if (e.detail === 2) {
      qv.invoke('plugin:window|toggle_maximize', {});
    } else {
      qv.invoke('plugin:window|start_dragging', {});
    }
  });
  document.getElementById('minimize').onclick = () => qv.invoke('plugin:window|minimize', {});
  document.getElementById('maximize').onclick = () => qv.invoke('plugin:window|toggle_maximize', {});
  document.getElementById('close').onclick = () => qv.invoke('plugin:window|close', {});
}

async function main() {
  const version = await qv.invoke('plugin:app|version', {});
  const pong = await qv.invoke('ping', { name: qv.label });
  const echoed = new Promise((resolve) => {
    // Every window of the program hears every echo (the screenshot window runs this page too):
    // only this window's own comes back as its answer.
    qv.listen('placeholder://echo', (e) => {
      if (e.payload && e.payload.pong === pong) resolve(e.payload);
    });
  });
  await qv.invoke('plugin:event|emit', { event: 'placeholder://echo', payload: { pong } });
  const payload = await echoed;
  const ok = payload && payload.pong === pong;
  // A byte payload reaches the back end as bytes, which `ping` refuses by name.
  const bytes = await qv.invoke('ping', new Uint8Array([1, 2, 3])).then(
    () => 'accepted',
    (e) => (String(e).includes('bytes payload') ? 'ok' : `unexpected: ${e}`),
  );
  // An argument a parser would make a million values of is refused before it is parsed.
  const args = await qv.invoke('ping', { name: 'x', pad: new Array(1000000).fill(1) }).then(
    () => 'accepted',
    (e) => (String(e).includes('1000000 个值') ? 'ok' : `unexpected: ${e}`),
  );
  // The page's inline script must have been refused by the policy the shell sends.
  const inline = window.__qvInlineRan ? 'ran' : 'refused';
  status.textContent = `Quorvelle ${version}: ${pong}`;
  document.title = `Quorvelle ready: ${pong}; event ${ok ? 'ok' : 'mismatch'}; bytes ${bytes}; args ${args}; inline ${inline}`;
  await restartOnce();
  await probeRefusedRestore();
  await probeBytes();
}

// Launched with quorvelle://placeholder/restart?marker=<folder>, the page restarts the program
// once: the folder (inside the data scope) remembers that it already did.
async function restartOnce() {
  const links = (await qv.invoke('plugin:deep-link|get_current', {})) || [];
  const prefix = 'quorvelle://placeholder/restart?marker=';
  const link = links.find((l) => l.startsWith(prefix));
  if (!link) return;
  const marker = decodeURIComponent(link.slice(prefix.length));
  if (await qv.invoke('plugin:fs|exists', { path: marker })) {
    document.title = 'Quorvelle restarted';
    return;
  }
  await qv.invoke('plugin:fs|mkdir', { path: marker, options: { recursive: true } });
  document.title = 'Quorvelle restarting';
  await qv.invoke('restart_app', {});
}

// Launched with quorvelle://placeholder/refused-restore?root=<folder>&file=<picture>, the page
// asks for a restore of the folder with a token no preview gave, then shows the picture through
// the file scheme: the refusal must leave the picture unreadable.
async function probeRefusedRestore() {
  const links = (await qv.invoke('plugin:deep-link|get_current', {})) || [];
  const prefix = 'quorvelle://placeholder/refused-restore?';
  const link = links.find((l) => l.startsWith(prefix));
  if (!link) return;
  const query = new URLSearchParams(link.slice(prefix.length));
  const restore = await qv
    .invoke('file_workspace_restore', { root: query.get('root'), recursive: true, token: 'bogus' })
    .then(
      () => 'accepted',
      (e) => `refused (${e})`,
    );
  const picture = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('served');
    img.onerror = () => resolve('refused');
    img.src = qv.convertFileSrc(query.get('file'));
  });
  document.title = `Quorvelle restore probe: restore ${restore}; picture ${picture}`;
}

// What a byte reply looks like to the page: the expected ArrayBuffer, or what came instead.
function checkBytes(value, expected) {
  if (!(value instanceof ArrayBuffer)) return `not an ArrayBuffer: ${Object.prototype.toString.call(value)}`;
  const got = new Uint8Array(value);
  if (expected.whole && got.length !== expected.bytes.length) return `length ${got.length}`;
  for (let i = 0; i < expected.bytes.length; ++i) {
    if (got[i] !== expected.bytes[i]) return `byte ${i} is ${got[i]}`;
  }
  return 'ok';
}

async function bytesOutcome(cmd, args, expected) {
  return qv.invoke(cmd, args).then(
    (v) => checkBytes(v, expected),
    (e) => `failed: ${JSON.stringify(e)}`,
  );
}

// Launched with quorvelle://placeholder/bytes?file=<file holding bytes 0..255>&text=<text file>,
// the page reads both files, then starts a capture, whose window fetches its picture: each of the commands that
// answer bytes reports in its window's title whether the page got exactly those bytes.
async function probeBytes() {
  const links = (await qv.invoke('plugin:deep-link|get_current', {})) || [];
  const prefix = 'quorvelle://placeholder/bytes?';
  const link = links.find((l) => l.startsWith(prefix));
  if (!link) return;
  const query = new URLSearchParams(link.slice(prefix.length));
  const all = Array.from({ length: 256 }, (_, i) => i);
  const read = await bytesOutcome('plugin:fs|read_file', { path: query.get('file') }, { bytes: all, whole: true });
  document.title = `Quorvelle bytes: plugin:fs|read_file ${read}`;
  // A text file's reply is JSON text, the other way files reach the page.
  const text = await qv.invoke('plugin:fs|read_text_file', { path: query.get('text') }).then(
    (v) => (v === '栖羽截图\n' ? 'ok' : `got ${JSON.stringify(v)}`),
    (e) => `failed: ${JSON.stringify(e)}`,
  );
  document.title = `Quorvelle bytes: plugin:fs|read_text_file ${text}`;
  await qv.invoke('screenshot_start', {});
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// A capture window shows its session's picture, as the real screenshot page does.
async function captureWindow() {
  let done = false;
  const show = async (session) => {
    if (!session || done) return;
    done = true;
    const image = await bytesOutcome('screenshot_image', { session }, { bytes: PNG_SIGNATURE });
    document.title = `Quorvelle bytes: screenshot_image ${image}`;
  };
  await qv.listen('screenshot-session', (e) => show(e.payload));
  await show(await qv.invoke('screenshot_session', {}));
}

(qv.label.startsWith('snip-') ? captureWindow() : main()).catch((e) => {
  status.textContent = `连接失败：${e}`;
  document.title = `Quorvelle error: ${e}`;
});
