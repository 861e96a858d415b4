// The desktop program as a person meets it: its real window under a virtual X server, driven
// through WebKitGTK's WebDriver (WebKitWebDriver), which starts the program itself with the switch
// that lets a development build be automated.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startXvfb, type XDisplay } from '../e2e/xdisplay';

/** The switch of a development build that lets a WebDriver session drive its windows. */
export const AUTOMATION_SWITCH = '--allow-automation';

// The W3C key for an element reference in WebDriver answers.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

export interface Element {
  [ELEMENT]: string;
}

/** Asks again every 100 ms (`seconds` at least) until `check` gives a value that is not null. */
export async function waitFor<T>(
  what: string,
  check: () => Promise<T | null | undefined | false>,
  seconds = 30,
): Promise<T> {
  let last: unknown;
  for (let i = 0; i < seconds * 10; i++) {
    try {
      const got = await check();
      if (got !== null && got !== undefined && got !== false) return got;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`gave up waiting: ${what}${last instanceof Error ? ` (last: ${last.message})` : ''}`);
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });
}

/** One WebDriver session on the desktop program. */
export class Desktop {
  private constructor(
    private readonly base: string,
    readonly id: string,
    readonly dir: string,
    readonly display: XDisplay,
    private readonly driver: ChildProcess,
    readonly log: string[],
  ) {}

  /**
   * Starts a virtual X server, the WebDriver and, through it, the program on a data folder of its
   * own inside `dir` (made when not given). `env` and `args` go to the program.
   */
  static async start(o: { env?: Record<string, string>; args?: string[]; dir?: string } = {}): Promise<Desktop> {
    const program = process.env.QV_DESKTOP;
    if (!program) throw new Error('QV_DESKTOP names no desktop program');
    const dir = o.dir ?? mkdtempSync(join(tmpdir(), 'qv-desktop-'));
    for (const sub of ['data', 'run', 'cache', 'home', 'files'])
      mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'data', 'file-workspace.json'), JSON.stringify({ root: join(dir, 'files'), places: [] }));
    const display = await startXvfb(1280, 800);
    const port = await freePort();
    const log: string[] = [];
    // The WebDriver hands its environment to the program it starts.
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        DISPLAY: display.name,
        QUORVELLE_APP_DATA_DIR: join(dir, 'data'),
        XDG_RUNTIME_DIR: join(dir, 'run'),
        XDG_CACHE_HOME: join(dir, 'cache'),
        XDG_CONFIG_HOME: join(dir, 'home', '.config'),
        XDG_DATA_HOME: join(dir, 'home', '.local', 'share'),
        HOME: join(dir, 'home'),
        LANG: 'zh_CN.UTF-8',
        NO_COLOR: '1',
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        LIBGL_ALWAYS_SOFTWARE: '1',
        // No test reaches the real release feed.
        QUORVELLE_UPDATER_ENDPOINT: 'https://127.0.0.1:9/api/desktop-update/{{target}}-{{arch}}',
        ...o.env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    driver.stdout.on('data', (d) => log.push(String(d)));
    driver.stderr.on('data', (d) => log.push(String(d)));
    const base = `http://127.0.0.1:${port}`;
    try {
      await waitFor('the WebDriver to listen', async () => (await fetch(`${base}/status`)).ok);
      const res = await fetch(`${base}/session`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: {
              'webkitgtk:browserOptions': { binary: program, args: [AUTOMATION_SWITCH, ...(o.args ?? [])] },
            },
          },
        }),
      });
      const answer = (await res.json()) as { value: { sessionId?: string; error?: string; message?: string } };
      if (!answer.value.sessionId)
        throw new WebDriverError(answer.value.error ?? 'no session', `${answer.value.message}\n${log.join('')}`);
      return new Desktop(base, answer.value.sessionId, dir, display, driver, log);
    } catch (e) {
      driver.kill('SIGTERM');
      display.stop();
      throw e;
    }
  }

  /** Ends the session (and with it the program), the WebDriver and the X server. */
  async stop(keepDir = false): Promise<void> {
    await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' }).catch(() => undefined);
    this.driver.kill('SIGTERM');
    this.display.stop();
    if (!keepDir) rmSync(this.dir, { recursive: true, force: true });
  }

  async cmd<T = unknown>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<T> {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: method === 'POST' ? JSON.stringify(body ?? {}) : undefined,
    });
    const answer = (await res.json()) as { value: T & { error?: string; message?: string } };
    if (!res.ok) throw new WebDriverError(answer.value.error ?? String(res.status), answer.value.message ?? '');
    return answer.value;
  }

  /** Runs `script` (a function body; `arguments` holds `args`) in the current window's page. */
  async run<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.cmd<T>('POST', '/execute/sync', { script, args });
  }

  /** Awaits the promise `script` returns in the page; its value, or the page's failure as an error. */
  async runAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    const got = await this.cmd<{ ok: boolean; value?: T; error?: string }>('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (async function () { ${script} }).apply(null, Array.from(arguments).slice(0, -1)))
          .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
      args,
    });
    if (!got.ok) throw new Error(got.error);
    return got.value as T;
  }

  /** A command of the back end as the page in the current window sends it. */
  async invoke<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
    return this.runAsync<T>('return window.__QV__.invoke(arguments[0], arguments[1]);', cmd, args);
  }

  async find(css: string): Promise<Element | null> {
    const all = await this.cmd<Element[]>('POST', '/elements', { using: 'css selector', value: css });
    return all[0] ?? null;
  }

  /** The first element `css` finds, once there is one. */
  async element(css: string): Promise<Element> {
    return waitFor(`an element ${css}`, () => this.find(css));
  }

  /** The first element `css` finds whose text is `text` (trimmed), once there is one. */
  async withText(css: string, text: string): Promise<Element> {
    return waitFor(`${css} saying ${text}`, async () => {
      const all = await this.cmd<Element[]>('POST', '/elements', { using: 'css selector', value: css });
      for (const e of all) if ((await this.text(e)).trim() === text) return e;
      return null;
    });
  }

  testid(id: string): string {
    return `[data-testid="${id}"]`;
  }

  async click(target: string | Element): Promise<void> {
    const e = typeof target === 'string' ? await this.element(target) : target;
    await this.cmd('POST', `/element/${e[ELEMENT]}/click`);
  }

  /**
   * Clicks `css` once it has stopped moving in view, as a person waits for a page to settle:
   * sections that fill in above it (accounts, folders) push it down, and a click aimed before
   * that lands on whatever took its place.
   */
  async clickSettled(css: string): Promise<void> {
    let last = '';
    let still = 0;
    await waitFor(`${css} to stop moving`, async () => {
      const at = await this.run<string | null>(
        `const e = document.querySelector(arguments[0]);
         if (!e) return null;
         e.scrollIntoView({ block: 'center' });
         const r = e.getBoundingClientRect();
         return r.width > 0 ? [r.x, r.y, r.width, r.height].join() : null;`,
        css,
      );
      still = at !== null && at === last ? still + 1 : 0;
      last = at ?? '';
      return still >= 5;
    });
    await this.click(css);
  }

  /** The text of the first element `css` finds now, or null when there is none. */
  async textOf(css: string): Promise<string | null> {
    return this.run<string | null>('const e = document.querySelector(arguments[0]); return e && e.textContent;', css);
  }

  async text(e: Element): Promise<string> {
    return this.cmd<string>('GET', `/element/${e[ELEMENT]}/text`);
  }

  async type(e: Element, text: string): Promise<void> {
    await this.cmd('POST', `/element/${e[ELEMENT]}/value`, { text });
  }

  /** Keys pressed and released in turn on whatever has the focus (WebDriver's key codes). */
  async keys(...keys: string[]): Promise<void> {
    const actions = keys.flatMap((value) => [
      { type: 'keyDown', value },
      { type: 'keyUp', value },
    ]);
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  /** Keys held down together, then released (a shortcut such as Ctrl+Enter). */
  async chord(...keys: string[]): Promise<void> {
    const actions = [
      ...keys.map((value) => ({ type: 'keyDown', value })),
      ...keys.reverse().map((value) => ({ type: 'keyUp', value })),
    ];
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  /** A left-button drag from one point of the page to another, through the middle. */
  async drag(from: [number, number], to: [number, number]): Promise<void> {
    const move = (x: number, y: number) => ({ type: 'pointerMove', duration: 0, origin: 'viewport', x, y });
    const mid: [number, number] = [Math.round((from[0] + to[0]) / 2), Math.round((from[1] + to[1]) / 2)];
    await this.cmd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            move(...from),
            { type: 'pointerDown', button: 0 },
            move(...mid),
            move(...to),
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await this.cmd('DELETE', '/actions');
  }

  /** The label of each window the session sees, by its handle. */
  async windows(): Promise<Map<string, string>> {
    // The current window may have closed.
    const current = await this.cmd<string>('GET', '/window').catch(() => '');
    const handles = await this.cmd<string[]>('GET', '/window/handles');
    const out = new Map<string, string>();
    for (const h of handles) {
      await this.cmd('POST', '/window', { handle: h });
      out.set(String(await this.run('return window.__QV_LABEL__ || "";')), h);
    }
    if (handles.includes(current)) await this.cmd('POST', '/window', { handle: current });
    return out;
  }

  /** Makes the window labelled `label` (or the first whose label `label` matches) the current one. */
  async switchTo(label: string | RegExp): Promise<string> {
    return waitFor(`a window ${label}`, async () => {
      for (const [l, handle] of await this.windows())
        if (typeof label === 'string' ? l === label : label.test(l)) {
          await this.cmd('POST', '/window', { handle });
          return l;
        }
      return null;
    });
  }

  /** Runs xdotool with these arguments on the virtual screen; its output. */
  xdotool(...args: (string | number)[]): string {
    return this.display.xdotool(...args);
  }

  /**
   * Answers the desktop's own file dialog whose title starts with `title` with `path`, as a
   * person typing the path into it would (GTK's location field, then Enter).
   */
  async answerFileDialog(title: string, path: string): Promise<void> {
    // xdotool's name search misses GTK's UTF-8 titles: the window tree lists them.
    let tree = '';
    const dialog = () => {
      tree = execFileSync('xwininfo', ['-root', '-children'], {
        env: { ...process.env, DISPLAY: this.display.name },
        encoding: 'utf8',
      });
      return (
        tree
          .split('\n')
          .find((l) => l.includes(` "${title}`))
          ?.trim()
          .split(' ')[0] ?? null
      );
    };
    const id = await waitFor(`a file dialog ${title}`, async () => dialog()).catch((e: Error) => {
      throw new Error(`${e.message}; windows: ${tree}`);
    });
    // On a busy machine the first keys can come before the location field has the focus, and
    // an Enter while the field still completes the name is taken by the completion: as a person
    // would, the path is typed again over what the field holds until the dialog has gone. A save
    // dialog proposes a name and selects it without its extension, so all of it is selected.
    await waitFor(`the file dialog ${title} to take ${path}`, async () => {
      if (dialog() !== id) return true;
      this.xdotool('windowfocus', '--sync', id);
      this.xdotool('key', '--clearmodifiers', 'ctrl+l');
      this.xdotool('key', '--clearmodifiers', 'ctrl+a');
      this.xdotool('type', '--delay', 5, path);
      this.xdotool('key', 'Return');
      await new Promise((r) => setTimeout(r, 500));
      return dialog() !== id;
    });
  }

  /**
   * Saves a picture of the whole virtual screen (every window) as `file`. Taken from the X server:
   * WebKit's own snapshot does not answer under Xvfb without compositing.
   */
  screenshot(file: string): void {
    execFileSync('import', ['-display', this.display.name, '-window', 'root', file]);
  }
}
