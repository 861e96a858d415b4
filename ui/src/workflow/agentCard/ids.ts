// The ids an agent card run sends: its request id, the card's session scope, and the generation
// job each agent request gets. Job ids come from the request itself, so that a window asking
// again (after a reload, or a second poll) finds the same job instead of starting another.

/** 13 digits of milliseconds, "-", a random UUID: the form the back end accepts. */
export function newRequestId(now = Date.now(), random: () => string = () => crypto.randomUUID()): string {
  return `${String(now).padStart(13, '0')}-${random()}`;
}

const HEX32 = /^[0-9a-f]{32}$/i;
const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/i;

/** The 32 hex digits of a UUID in any of its text forms (plain, hyphenated, braced, URN), or null. */
export function uuidHex(text: string): string | null {
  let t = text;
  if (/^urn:uuid:/i.test(t)) t = t.slice(9);
  else if (t.startsWith('{') && t.endsWith('}')) t = t.slice(1, -1);
  if (t.length === 36) {
    if (t[8] !== '-' || t[13] !== '-' || t[18] !== '-' || t[23] !== '-') return null;
    t = t.replace(/-/g, '');
  }
  return HEX32.test(t) ? t.toLowerCase() : null;
}

const hyphenated = (hex: string) =>
  `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;

/** A ULID's 128 bits as hex, or null when `text` is not a ULID. */
export function ulidHex(text: string): string | null {
  if (!ULID.test(text)) return null;
  let v = 0n;
  for (const c of text.toUpperCase()) v = (v << 5n) | BigInt(CROCKFORD.indexOf(c));
  return v.toString(16).padStart(32, '0');
}

// Names are hashed under a namespace of our own, so they never meet another program's ids.
const NAMESPACE = '3f0b6c2e-8d4a-5e71-9c3b-7a2d1e5f4b60';

/** A name-based (version 5, SHA-1) UUID of `name`. */
export async function nameUuid(name: string, namespace = NAMESPACE): Promise<string> {
  const ns = uuidHex(namespace)!;
  const nsBytes = Uint8Array.from(ns.match(/../g)!.map((h) => parseInt(h, 16)));
  const nameBytes = new TextEncoder().encode(name);
  const data = new Uint8Array(nsBytes.length + nameBytes.length);
  data.set(nsBytes);
  data.set(nameBytes, nsBytes.length);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-1', data)).slice(0, 16);
  digest[6] = (digest[6] & 0x0f) | 0x50;
  digest[8] = (digest[8] & 0x3f) | 0x80;
  return hyphenated([...digest].map((b) => b.toString(16).padStart(2, '0')).join(''));
}

/**
 * A project or card id as the agent's session scope takes it: a UUID unchanged, a ULID as its
 * 128 bits, anything else ("onboarding-" projects, hand-made ids) as a name-based UUID.
 */
export async function scopeUuid(id: string): Promise<string> {
  if (uuidHex(id) !== null) return id;
  const bits = ulidHex(id);
  if (bits !== null) return hyphenated(bits);
  return nameUuid(id);
}

/** The generation job an agent's request `generationId` gets within run `requestId`. */
export async function generationJobIds(
  requestId: string,
  generationId: string,
): Promise<{ jobId: string; turnKey: string }> {
  const hex = uuidHex(generationId);
  const key = hex === null ? generationId : hyphenated(hex);
  return { jobId: await nameUuid(`agent-generation:${requestId}:${key}`), turnKey: key };
}

/** The canvas session card the back end names a generation turn by. */
export const sessionNodeIdOf = (jobId: string, turnKey: string) => `gen-prompt:${jobId}:${turnKey}:0`;
