// An import as the user follows it: items go to the back end a few at a time, so that progress
// and the new cards show as each batch lands and a cancel takes effect before the next batch;
// at the end each item is known as new, already in the library, or refused with the reason.
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';

/** Files per `import_files` call. */
export const IMPORT_BATCH = 8;

export type ItemStatus = 'new' | 'duplicate' | 'failed';

export interface ItemOutcome {
  name: string;
  status: ItemStatus;
  /** The back end's text for a refused item. */
  detail?: string;
}

export interface ImportTally {
  total: number;
  outcomes: ItemOutcome[];
  cancelled: boolean;
}

export interface ImportPort<T> {
  /** One back-end call for a batch: the asset of each item it took (new or already there). */
  send(items: T[]): Promise<Asset[]>;
  /** The path the back end records as a new asset's origin, to tell which item it came from. */
  originOf(item: T): string | null;
  nameOf(item: T): string;
}

export interface ImportRunOptions {
  batch?: number;
  /** Seconds since the epoch when the import began: older assets were already in the library. */
  since: number;
  /** Asked before each batch. */
  cancelled?: () => boolean;
  /** After each batch: items done so far, and the assets this batch brought in. */
  onBatch?: (done: number, added: Asset[]) => void;
}

/** The file name at the end of a path, whichever separator it uses. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

/**
 * Runs an import batch by batch. A batch whose answer cannot be matched to its items one to one
 * (the back end leaves out files it could not read, and refuses the whole call when it read
 * none) is sent again item by item, which names each refused file with its own reason.
 */
export async function runImport<T>(items: T[], port: ImportPort<T>, options: ImportRunOptions): Promise<ImportTally> {
  const size = Math.max(1, options.batch ?? IMPORT_BATCH);
  const seen = new Set<string>();
  const outcomes: ItemOutcome[] = [];
  // A new asset was made in this import from this very file; an asset that came from another
  // file (same content) or before the import began was in the library already.
  const isNew = (a: Asset, item: T) => {
    const origin = port.originOf(item);
    return !seen.has(a.id) && (a.created_at ?? 0) >= options.since && (origin === null || a.origin_path === origin);
  };

  const one = async (item: T): Promise<{ outcome: ItemOutcome; asset: Asset | null }> => {
    const name = port.nameOf(item);
    try {
      const [asset] = await port.send([item]);
      if (!asset) return { outcome: { name, status: 'failed', detail: '后端没有返回素材' }, asset: null };
      const fresh = isNew(asset, item);
      seen.add(asset.id);
      return { outcome: { name, status: fresh ? 'new' : 'duplicate' }, asset: fresh ? asset : null };
    } catch (e) {
      return { outcome: { name, status: 'failed', detail: errorText(e) }, asset: null };
    }
  };

  let done = 0;
  for (let start = 0; start < items.length; start += size) {
    if (start > 0 && options.cancelled?.()) return { total: items.length, outcomes, cancelled: true };
    const batch = items.slice(start, start + size);
    const added: Asset[] = [];
    const matched = batch.length > 1 ? await matchBatch(batch, port, isNew) : null;
    if (matched) {
      for (const { outcome, asset } of matched) {
        outcomes.push(outcome);
        if (asset) {
          seen.add(asset.id);
          if (outcome.status === 'new') added.push(asset);
        }
      }
    } else {
      for (const item of batch) {
        const { outcome, asset } = await one(item);
        outcomes.push(outcome);
        if (asset) added.push(asset);
      }
    }
    done += batch.length;
    options.onBatch?.(done, added);
  }
  return { total: items.length, outcomes, cancelled: false };
}

/** One call for the whole batch; null when its answer does not tell each item's fate. */
async function matchBatch<T>(
  batch: T[],
  port: ImportPort<T>,
  isNew: (a: Asset, item: T) => boolean,
): Promise<{ outcome: ItemOutcome; asset: Asset | null }[] | null> {
  let assets: Asset[];
  try {
    assets = await port.send(batch);
  } catch {
    return null;
  }
  if (assets.length !== batch.length) return null;
  // The same file twice in one call comes back as the same asset: the second is a duplicate.
  const fresh = new Set<string>();
  const out: { outcome: ItemOutcome; asset: Asset | null }[] = [];
  const left = assets.slice();
  for (const item of batch) {
    const origin = port.originOf(item);
    const at = origin === null ? -1 : left.findIndex((a) => a.origin_path === origin);
    const asset = left.splice(at >= 0 ? at : 0, 1)[0];
    const status: ItemStatus = isNew(asset, item) && !fresh.has(asset.id) ? 'new' : 'duplicate';
    if (status === 'new') fresh.add(asset.id);
    out.push({ outcome: { name: port.nameOf(item), status }, asset });
  }
  return out;
}

export interface ImportSummary {
  text: string;
  kind: 'info' | 'error';
  /** The items that did not come in, for the list under the summary. */
  problems: ItemOutcome[];
}

/** "2 个已在素材库中，1 个无法导入": the items that did not come in, by why; empty for none. */
function missedParts(problems: ItemOutcome[]): string {
  const duplicates = problems.filter((o) => o.status === 'duplicate').length;
  const failed = problems.length - duplicates;
  const parts: string[] = [];
  if (duplicates) parts.push(`${duplicates} 个已在素材库中`);
  if (failed) parts.push(`${failed} 个无法导入`);
  return parts.join('，');
}

/** What the user reads at the end: how many came in, how many did not and why, and which. */
export function importSummary(t: ImportTally): ImportSummary {
  const added = t.outcomes.filter((o) => o.status === 'new').length;
  const problems = t.outcomes.filter((o) => o.status !== 'new');
  const anyFailed = problems.some((o) => o.status === 'failed');
  const missed = problems.length ? `，${missedParts(problems)}` : '';
  if (t.cancelled) {
    const left = t.total - t.outcomes.length;
    return { text: `已取消：已导入 ${added} 个${missed}，${left} 个未处理`, kind: 'info', problems };
  }
  if (problems.length === 0) return { text: `已导入 ${added} 个`, kind: 'info', problems };
  if (added === 0) {
    // Nothing new because everything was there already is no failure.
    return { text: `未导入任何素材：${missedParts(problems)}`, kind: anyFailed ? 'error' : 'info', problems };
  }
  return { text: `已导入 ${added} 个${missed}`, kind: 'info', problems };
}

/** An onboarding pack goes in whole and answers only how many assets it returned, new and already there together. */
export function folderSummary(returned: number, added: number | null): ImportSummary {
  if (added === null || added >= returned) return { text: `已导入 ${returned} 个`, kind: 'info', problems: [] };
  const known = returned - added;
  return { text: `已导入 ${added} 个，${known} 个已在素材库中`, kind: 'info', problems: [] };
}

/**
 * Why one file was refused, in words, for a list that already names the file: the back end's
 * first line without the batch's prefix, the file's path or a decoder's own words.
 */
export function plainReason(text: string): string {
  let line = oneLine(text, 1000).replace(/^未导入任何素材：/, '');
  // "<path>: <reason>": the list names the file already.
  const path = /^(\/|[A-Za-z]:[\\/])[^:]*?: /.exec(line);
  if (path) line = line.slice(path[0].length);
  // "无法解码图片 <path>: VipsJpeg: …": what the decoder said is for the details.
  if (line.startsWith('无法解码图片')) return '无法解码图片，文件可能已损坏或格式不受支持';
  return oneLine(line);
}

/** A back-end text in one line for a list: its first line, cut short. */
export function oneLine(text: string, max = 120): string {
  const first = text.split('\n', 1)[0].trim();
  return first.length > max ? `${first.slice(0, max - 1)}…` : first;
}
