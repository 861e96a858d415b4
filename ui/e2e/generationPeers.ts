// The fake engines a generation test puts beside the host: the fake Codex CLI, steered through
// files the test rewrites between runs, and the fake OpenAI-compatible images server.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { expect } from 'vitest';
import type { Asset, CanvasNode, CanvasSnapshot } from '../src/ipc/types';
import { invoke, type Session } from './harness';
import { copyPictures } from './pictures';

const FAKES = join(dirname(fileURLToPath(import.meta.url)), '../../tests/fakes');
// A 1×1 PNG, as the fakes write it.
export const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAACklEQVR4nGMAAQAABQABDQottAAAAABJRU5ErkJggg==';

export class Peers {
  readonly dir = mkdtempSync(join(tmpdir(), 'qv-gen-peers-'));
  private openai: ChildProcess | null = null;
  private openaiUrl = '';

  get gate(): string {
    return join(this.dir, 'gate');
  }

  /** What the next Codex runs print: JSON lines of the CLI's event stream. */
  codexSays(lines: unknown[]): void {
    writeFileSync(join(this.dir, 'stdout'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  }

  /** Codex runs wait until the gate opens. */
  closeGate(): void {
    rmSync(this.gate, { force: true });
  }

  openGate(): void {
    writeFileSync(this.gate, 'open');
  }

  /** The OpenAI-compatible server's answers, by request path. */
  openaiAnswers(answers: Record<string, { status: number; body: string }>): void {
    writeFileSync(join(this.dir, 'answers.json'), JSON.stringify(answers));
  }

  async start(): Promise<void> {
    this.codexSays([]);
    this.openGate();
    this.openaiAnswers({});
    const server = spawn(
      join(FAKES, 'openai/openai_server'),
      [join(this.dir, 'answers.json'), join(this.dir, 'openai.jsonl')],
      {
        stdio: ['ignore', 'pipe', 'inherit'],
      },
    );
    this.openai = server;
    const port = await new Promise<string>((resolve, reject) => {
      server.once('error', reject);
      createInterface({ input: server.stdout }).on('line', (l) => {
        if (l.startsWith('listening ')) resolve(l.slice('listening '.length));
      });
    });
    this.openaiUrl = `http://127.0.0.1:${port}/v1`;
  }

  /** The host's environment: both fakes in place of the real engines. */
  env(): Record<string, string> {
    return {
      QUORVELLE_CODEX_BINARY: join(FAKES, 'codex/codex'),
      FAKE_CODEX_STDOUT_FILE: join(this.dir, 'stdout'),
      FAKE_CODEX_GATE: this.gate,
      FAKE_CODEX_RECORD: join(this.dir, 'runs.jsonl'),
      FAKE_CODEX_IMAGES: 'run/out-{pid}.png',
      // Automatic naming runs beside the image runs; like the real CLI, it draws nothing.
      FAKE_CODEX_IMAGES_UNLESS: '请据此给图片取一个',
      OPENAI_API_KEY: 'test-key',
      OPENAI_BASE_URL: this.openaiUrl,
    };
  }

  /** What each Codex run read on standard input, in the order the runs began. */
  codexPrompts(): string[] {
    const file = join(this.dir, 'runs.jsonl');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => (JSON.parse(l) as { stdin: string | null }).stdin ?? '');
  }

  stop(): void {
    this.openai?.kill('SIGTERM');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** A Codex turn's event stream: its thread, its messages, then the end of the turn. */
export const codexTurn = (messages: string[]) => [
  { type: 'thread.started', thread_id: 'th-e2e' },
  ...messages.map((text) => ({ type: 'item.completed', item: { type: 'agent_message', text } })),
  { type: 'turn.completed' },
];

/** Opens a project's canvas from the projects screen. */
export async function openCanvas(page: Page, name: string): Promise<void> {
  await page.getByTestId('tab-projects').click();
  await page.getByTestId('project-row').filter({ hasText: name }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();
}

/** A new thread, then a prompt card in it with this text. */
export async function addDraft(page: Page, text: string): Promise<void> {
  const before = await page.getByTestId('prompt-draft').count();
  await page.getByTestId('add-prompt').click();
  await page.getByRole('dialog').locator('input').fill(text);
  await page.getByRole('dialog').getByRole('button', { name: '添加' }).click();
  await page.getByTestId('prompt-draft').nth(before).waitFor();
}

export const payloadOf = (n: CanvasNode) => JSON.parse(n.payloadJson) as Record<string, unknown>;
export const turnCard = (page: Page, node: CanvasNode): Locator => page.locator(`[data-card-id="${node.id}"]`);
export const statusOf = (card: Locator) => card.getByTestId('prompt-status').innerText();
export const lastDraft = (page: Page) => page.getByTestId('prompt-draft').last();
/** The canvas node id of the card that holds `inside`. */
export const cardIdOf = (inside: Locator) =>
  inside.evaluate((el) => el.closest('[data-card-id]')?.getAttribute('data-card-id') ?? '');

/** The turns the back end drew on one project's canvas, read from its snapshot. */
export class Turns {
  constructor(
    private readonly session: Session,
    public projectId = '',
  ) {}

  snapshot(): Promise<CanvasSnapshot> {
    return invoke<CanvasSnapshot>(this.session.host, 'project_canvas_get', { projectId: this.projectId });
  }

  /** The cards of turns (prompts with a job), oldest first. */
  async list(): Promise<CanvasNode[]> {
    return (await this.snapshot()).nodes
      .filter((n) => n.kind === 'prompt' && payloadOf(n).job_id)
      .sort((a, b) => a.createdAt - b.createdAt);
  }

  /** The cards a turn produced. */
  async outputs(turn: CanvasNode): Promise<CanvasNode[]> {
    const s = await this.snapshot();
    const ids = s.edges.filter((e) => e.fromNodeId === turn.id && e.kind === 'produced').map((e) => e.toNodeId);
    return s.nodes.filter((n) => ids.includes(n.id));
  }

  /**
   * Writes a new draft, lets `choose` pick its engine and options, and runs it with Ctrl+Enter;
   * resolves with the turn card the back end drew for it, once the draft has made way for it.
   */
  async run(page: Page, text: string, choose: (draft: Locator) => Promise<void>): Promise<CanvasNode> {
    const before = (await this.list()).length;
    await addDraft(page, text);
    const draft = lastDraft(page);
    const draftId = await cardIdOf(draft);
    await choose(draft);
    await draft.getByTestId('prompt-input').press('Control+Enter');
    await expect.poll(async () => (await this.list()).length).toBe(before + 1);
    await page.locator(`[data-card-id="${draftId}"]`).waitFor({ state: 'detached' });
    return (await this.list())[before];
  }
}

/** Reloads the page, which opens the project's canvas again by itself. */
export async function reloadCanvas(page: Page, name: string): Promise<void> {
  await page.reload();
  await page.getByTestId('canvas-screen').waitFor();
  await expect.poll(() => page.getByTestId('canvas-title').innerText()).toBe(name);
}

/** Imports one picture into a project; its asset and its tile in the canvas's library panel. */
export async function importPicture(session: Session, projectId: string, picture: string) {
  const [file] = copyPictures(join(session.fakes, 'imported'), [picture]);
  const [asset] = await invoke<Asset[]>(session.host, 'import_files', { sources: [file], projectId });
  const tile = session.page.locator(`[data-testid="library-tile"][title="${asset.name}"]`);
  return { asset, tile };
}
