// The record a picture dragged out of the source browser carries onto the main window, and the
// refusals that keep a crafted drag from steering the capture.
export const RECORD_TYPE = 'application/x-quorvelle-explorer';
export const TEXT_PREFIX = 'quorvelle-explorer:';
export const MAX_RECORD_CHARS = 16_384;

export interface DropRecord {
  imageUrl: string;
  pageUrl: string;
  dragId: string;
}

const DRAG_ID = /^[0-9a-f]{32}$/;

/** Whether a drag may carry a record; the text itself is readable only on the drop. */
export function mayCarryRecord(types: readonly string[]): boolean {
  return types.includes(RECORD_TYPE) || types.includes('text/plain');
}

/** The record's text from the drop's data, or null when it carries none. */
export function recordText(data: Pick<DataTransfer, 'getData'>): string | null {
  const own = data.getData(RECORD_TYPE);
  if (own) return own;
  const plain = data.getData('text/plain');
  return plain.startsWith(TEXT_PREFIX) ? plain.slice(TEXT_PREFIX.length) : null;
}

/** http(s) with a host and without a user name or password. */
export function isSourceAddress(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (
    (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '' && !url.username && !url.password
  );
}

/** 16 random bytes as 32 lower-case hexadecimal digits. */
export function newDragId(fill: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = fill(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The record, or null when it must be refused; a record without a drag id gets a fresh one. */
export function parseDropRecord(text: string, makeId: () => string = newDragId): DropRecord | null {
  if (text.length > MAX_RECORD_CHARS) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  if (r.version !== 1) return null;
  if (!isSourceAddress(r.imageUrl) || !isSourceAddress(r.pageUrl)) return null;
  let dragId: string;
  if (r.dragId === undefined) dragId = makeId();
  else if (typeof r.dragId === 'string' && DRAG_ID.test(r.dragId)) dragId = r.dragId;
  else return null;
  return { imageUrl: r.imageUrl, pageUrl: r.pageUrl, dragId };
}

/** The record of a drop, or null (nothing to do, or refused). */
export function readDrop(data: Pick<DataTransfer, 'getData'>, makeId?: () => string): DropRecord | null {
  const text = recordText(data);
  return text === null ? null : parseDropRecord(text, makeId);
}
