// The host's fake source view as page tests see and drive it, and drops of its drag record.
import type { Page, Request } from 'playwright-core';
import type { Host } from './harness';

export const RECORD_TYPE = 'application/x-quorvelle-explorer';
export const ANALYSIS = /^(claim|capture|finish|release)_source_browser/;

export interface ViewState {
  exists: boolean;
  url: string;
  x: number;
  y: number;
  width: number;
  height: number;
  visible: boolean;
  dimmed: boolean;
  history: string[];
  ops: string[];
  /** What the view runs before each page's own scripts. */
  scripts: string[];
}

export async function view(host: Host): Promise<ViewState> {
  const res = await fetch(`${host.url}__source_view`, { headers: { Authorization: `Bearer ${host.token}` } });
  return (await res.json()) as ViewState;
}

/** What the page in the view does by itself, or a preview the drag's analysis sends. */
export async function act(host: Host, what: unknown): Promise<void> {
  const res = await fetch(`${host.url}__source_view`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(what),
  });
  if (res.status !== 204) throw new Error(`source view action failed: ${res.status} ${await res.text()}`);
}

/** The commands the page sends, in order, with their arguments. */
export function recordCalls(page: Page): { name: string; args: Record<string, unknown> }[] {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  page.on('request', (r: Request) => {
    const m = /\/invoke\/([^/?]+)$/.exec(new URL(r.url()).pathname);
    if (!m) return;
    let args: Record<string, unknown> = {};
    try {
      args = (r.postDataJSON() as Record<string, unknown>) ?? {};
    } catch {
      // Bytes, not JSON.
    }
    calls.push({ name: decodeURIComponent(m[1]), args });
  });
  return calls;
}

/** A drag carrying `data` moved over `testId` and dropped there, made by the page's own events. */
export async function dropOn(page: Page, testId: string, data: Record<string, string>, drop = true): Promise<void> {
  const target = page.getByTestId(testId);
  const box = (await target.boundingBox())!;
  const at = { clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 };
  const dt = await page.evaluateHandle((d) => {
    const t = new DataTransfer();
    for (const [k, v] of Object.entries(d)) t.setData(k, v);
    return t;
  }, data);
  await target.dispatchEvent('dragenter', { dataTransfer: dt, ...at });
  await target.dispatchEvent('dragover', { dataTransfer: dt, ...at });
  if (drop) await target.dispatchEvent('drop', { dataTransfer: dt, ...at });
}
