// The page's own check of a workflow document, rule for rule the one the back end runs before it
// stores a save, so that the runner never sends a document the back end would refuse. It reads
// the document as JSON will carry it: a key whose value is undefined is absent, an integer is a
// number without a fraction within 64 bits, and the size is that of the back end's canonical text.
import { CYCLE, INVALID } from '../workflowDoc';

export const MAX_DOCUMENT_BYTES = 2_000_000;
export const MAX_NODES = 500;
export const MAX_TRIGGER_COUNT = 9_999;
export const MAX_LOOP_ITEMS = 100;
const MAX_LOOP_START_INDEX = 99;

export type DocumentVerdict =
  { ok: true; assetIds: Set<string>; bytes: number } | { ok: false; error: typeof INVALID | typeof CYCLE };

type Json = unknown;
type JsonObject = Record<string, unknown>;

const isObject = (v: Json): v is JsonObject => v !== null && typeof v === 'object' && !Array.isArray(v);
const hasKey = (v: Json, key: string): boolean =>
  isObject(v) && Object.prototype.hasOwnProperty.call(v, key) && v[key] !== undefined;
const member = (v: Json, key: string): Json => (hasKey(v, key) ? (v as JsonObject)[key] : null);
const keysOf = (v: JsonObject): string[] => Object.keys(v).filter((k) => v[k] !== undefined);
const isText = (v: Json, text: string) => v === text;
const isString = (v: Json): v is string => typeof v === 'string';
const isNonEmptyString = (v: Json): v is string => typeof v === 'string' && v.length > 0;

// What the back end reads as an integer: the digits JSON.stringify writes for a whole number
// within 64 bits (beyond that it reads a float).
const TWO_64 = 2 ** 64;
const isInteger = (v: Json): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= -(2 ** 63) && v < TWO_64;
const nonNegative = (v: Json): number | null => (isInteger(v) && v >= 0 ? v : null);
const integerWithin = (v: Json, low: number, high: number) => {
  const n = nonNegative(v);
  return n !== null && n >= low && n <= high;
};
const isFiniteNumber = (v: Json) => typeof v === 'number' && Number.isFinite(v);

function stringArray(v: Json, nonEmpty: boolean, distinct: boolean): v is string[] {
  if (!Array.isArray(v)) return false;
  const seen = distinct ? new Set<string>() : null;
  for (const e of v) {
    if (typeof e !== 'string' || (nonEmpty && e.length === 0)) return false;
    if (seen) {
      if (seen.has(e)) return false;
      seen.add(e);
    }
  }
  return true;
}

const arrayHolds = (a: Json, text: string) => Array.isArray(a) && a.some((e) => e === text);
const keysWithin = (o: Json, allowed: readonly string[]) => isObject(o) && keysOf(o).every((k) => allowed.includes(k));
const isImagePort = (port: string) => port === 'image' || port === 'first-frame' || port === 'last-frame';
const sizeOf = (v: Json) => (Array.isArray(v) ? v.length : isObject(v) ? keysOf(v).length : 0);

function checkImageOutput(output: Json, assets: Set<string>): boolean {
  const hasAssets = hasKey(output, 'assetIds');
  const hasNodes = hasKey(output, 'nodeIds');
  if (!hasAssets && !hasNodes) return false;
  if (hasNodes && !stringArray(member(output, 'nodeIds'), true, false)) return false;
  if (hasAssets) {
    const ids = member(output, 'assetIds');
    if (!stringArray(ids, false, false)) return false;
    for (const id of ids) assets.add(id);
  }
  return true;
}

function checkOptionalAssetIds(holder: Json, assets: Set<string>): boolean {
  if (!hasKey(holder, 'assetIds')) return true;
  const ids = member(holder, 'assetIds');
  if (!stringArray(ids, true, false)) return false;
  for (const id of ids) assets.add(id);
  return true;
}

function checkNodeOutput(output: Json, assets: Set<string>): boolean {
  const type = member(output, 'type');
  if (type === 'image') return checkImageOutput(output, assets);
  if (type === 'text') return isString(member(output, 'text')) && checkOptionalAssetIds(output, assets);
  if (type === 'session') return stringArray(member(output, 'nodeIds'), false, false);
  if (type === 'visual-profile') {
    return isNonEmptyString(member(output, 'profileId')) && integerWithin(member(output, 'version'), 1, Infinity);
  }
  return false;
}

function checkLoopOutput(output: Json, assets: Set<string>): boolean {
  const type = member(output, 'type');
  if (type === 'image') return checkImageOutput(output, assets);
  if (type === 'text' || type === 'session' || type === 'visual-profile') return checkOptionalAssetIds(output, assets);
  return false;
}

const cellKey = (note: string, cell: string) => `${note}\u0000${cell}`;
const bump = <K>(m: Map<K, number>, k: K) => m.set(k, (m.get(k) ?? 0) + 1);

/** What the rules ask of "the other nodes", gathered once so that each rule is a lookup. */
class NodeIndex {
  firstById = new Map<string, number>();
  textWritersByNote = new Map<string, number[]>();
  textCellUsers = new Map<string, number>();
  cellClaims = new Map<string, number>();
  cellWriter = new Map<string, number>();
  resultWriter = new Map<string, number>();
  textSources = new Map<string, number>();

  constructor(nodes: Json[]) {
    nodes.forEach((node, i) => {
      const id = member(node, 'id');
      if (isString(id) && !this.firstById.has(id)) this.firstById.set(id, i);
      const source = member(node, 'textSource');
      if (isString(source)) bump(this.textSources, source);
      const results = member(node, 'resultNodeIds');
      if (Array.isArray(results)) {
        for (const r of results) if (isString(r) && !this.resultWriter.has(r)) this.resultWriter.set(r, i);
      }
      this.indexTarget(node, i);
    });
  }

  private indexTarget(node: Json, i: number) {
    const target = member(node, 'textTarget');
    const note = member(target, 'nodeId');
    if (!isString(note)) return;
    const textNode = member(node, 'kind') === 'text';
    const cells = new Set<string>();
    const cell = member(target, 'cellId');
    if (isString(cell)) {
      cells.add(cell);
      if (textNode) bump(this.textCellUsers, cellKey(note, cell));
    }
    const more = member(target, 'cellIds');
    if (Array.isArray(more)) for (const c of more) if (isString(c)) cells.add(c);
    for (const c of cells) {
      const key = cellKey(note, c);
      bump(this.cellClaims, key);
      if (textNode && !this.cellWriter.has(key)) this.cellWriter.set(key, i);
    }
    if (textNode) {
      const list = this.textWritersByNote.get(note);
      if (list) list.push(i);
      else this.textWritersByNote.set(note, [i]);
    }
  }
}

function checkCompletedItem(record: Json, body: Set<string>, assets: Set<string>): boolean {
  const outputs = member(record, 'outputs');
  const steps = member(record, 'steps');
  const keyedByBody = (o: Json): o is JsonObject =>
    isObject(o) && sizeOf(o) === body.size && keysOf(o).every((k) => body.has(k));
  if (!keyedByBody(outputs) || !keyedByBody(steps)) return false;
  for (const k of keysOf(steps)) if (member(steps[k], 'status') !== 'done') return false;
  for (const k of keysOf(outputs)) {
    const bodyOutputs = outputs[k];
    if (!isObject(bodyOutputs)) return false;
    for (const name of keysOf(bodyOutputs)) if (!checkLoopOutput(bodyOutputs[name], assets)) return false;
  }
  return true;
}

function loopRulesHold(run: Json, nodes: Json, assets: Set<string>): boolean {
  if (!hasKey(run, 'loop')) return true;
  const loop = member(run, 'loop');
  const loopNode = member(loop, 'nodeId');
  if (!isString(loopNode) || !Array.isArray(nodes) || nodes.length === 0) return false;
  const isLoopNode = nodes.some((n) => member(n, 'id') === loopNode && member(n, 'kind') === 'loop');
  const order = member(run, 'order');
  if (!isLoopNode || !arrayHolds(order, loopNode)) return false;

  const bodyIds = member(loop, 'bodyIds');
  if (!Array.isArray(bodyIds) || bodyIds.length === 0) return false;
  const body = new Set<string>();
  for (const b of bodyIds) {
    if (!isString(b) || b === loopNode || !arrayHolds(order, b) || body.has(b)) return false;
    body.add(b);
  }
  const index = nonNegative(member(loop, 'index'));
  const start = hasKey(loop, 'startIndex') ? nonNegative(member(loop, 'startIndex')) : 0;
  const completed = member(loop, 'completed');
  if (index === null || start === null || start > MAX_LOOP_START_INDEX || !Array.isArray(completed)) return false;
  const done = member(run, 'status') === 'done';
  if (!hasKey(loop, 'items')) return index === start && completed.length === 0 && !done;

  const items = member(loop, 'items');
  if (!Array.isArray(items) || items.length === 0 || items.length > MAX_LOOP_ITEMS) return false;
  const n = items.length;
  const s = start + completed.length;
  if (start >= n || index >= n || !(index === s || (s === n && index + 1 === n))) return false;
  if (done && s !== n) return false;
  for (const item of items) {
    const ids = member(item, 'assetIds');
    if (!isObject(item) || !isString(member(item, 'text')) || !stringArray(ids, true, false)) return false;
    for (const id of ids) assets.add(id);
  }
  return completed.every((record) => checkCompletedItem(record, body, assets));
}

const KINDS = [
  'text',
  'loop',
  'skill',
  'agent',
  'trigger',
  'planner',
  'generation',
  'instruction',
  'comfy-video',
  'visual-profile',
];
const RUN_STATUSES = ['done', 'failed', 'running', 'waiting', 'stopped'];
export const isActiveStatus = (status: unknown) => status === 'running' || status === 'waiting';

class DocumentCheck {
  private index: NodeIndex;
  private ids = new Set<string>();
  private deps: number[][] = [];
  private unknownDependency = false;
  private wildcardNotes = new Set<string>();
  assets = new Set<string>();

  constructor(private nodes: Json[]) {
    this.index = new NodeIndex(nodes);
  }

  checkNodes(): boolean {
    this.deps = this.nodes.map(() => []);
    for (let i = 0; i < this.nodes.length; i++) if (!this.checkNode(i)) return false;
    return true;
  }

  checkDependencies(): 'ok' | 'invalid' | 'cycle' {
    if (this.unknownDependency) return 'invalid';
    const n = this.nodes.length;
    const waiting = new Array<number>(n).fill(0);
    const dependents: number[][] = this.nodes.map(() => []);
    const ready: number[] = [];
    for (let i = 0; i < n; i++) {
      const d = [...new Set(this.deps[i])];
      waiting[i] = d.length;
      for (const dep of d) dependents[dep].push(i);
      if (d.length === 0) ready.push(i);
    }
    let settled = 0;
    while (ready.length > 0) {
      const i = ready.pop()!;
      settled++;
      for (const next of dependents[i]) if (--waiting[next] === 0) ready.push(next);
    }
    return settled === n ? 'ok' : 'cycle';
  }

  checkRuns(document: Json): boolean {
    let runs: Json[] | null = null;
    if (hasKey(document, 'runs')) {
      const value = member(document, 'runs');
      if (!Array.isArray(value)) return false;
      runs = value;
    } else {
      const run = member(document, 'run');
      if (run !== null) runs = [run];
    }
    if (!runs) return true;
    const runIds = new Set<string>();
    const lockedByActive = new Set<string>();
    const writtenByActive = new Set<string>();
    return runs.every((run) => this.checkRun(run, runIds, lockedByActive, writtenByActive));
  }

  private node(i: number) {
    return this.nodes[i];
  }
  private kindOf(i: number): string {
    const k = member(this.node(i), 'kind');
    return isString(k) ? k : '';
  }
  private find(id: Json): number | null {
    if (!isString(id)) return null;
    return this.index.firstById.get(id) ?? null;
  }
  private dependOn(from: number, on: number): boolean {
    if (!isString(member(this.node(on), 'id'))) return false;
    this.deps[from].push(on);
    return true;
  }

  private checkNode(i: number): boolean {
    const n = this.node(i);
    const id = member(n, 'id');
    if (!isNonEmptyString(id) || this.ids.has(id)) return false;
    this.ids.add(id);
    const kind = member(n, 'kind');
    if (!isString(kind) || !KINDS.includes(kind)) return false;
    const action = member(n, 'action');
    if (action !== 'describe' && action !== 'reuse' && action !== 'layers') return false;
    if (
      !isFiniteNumber(member(n, 'x')) ||
      !isFiniteNumber(member(n, 'y')) ||
      !isString(member(n, 'prompt')) ||
      !isString(member(n, 'provider')) ||
      typeof member(n, 'trigger') !== 'boolean' ||
      !Array.isArray(member(n, 'outputPorts')) ||
      !isObject(member(n, 'inputs'))
    ) {
      return false;
    }
    return this.checkKindRules(i) && this.checkPorts(i) && this.checkOutputs(i);
  }

  private checkKindRules(i: number): boolean {
    const n = this.node(i);
    const inputs = member(n, 'inputs');
    const kind = this.kindOf(i);
    if (kind === 'planner') {
      const outputs = member(n, 'outputs');
      if (
        member(n, 'trigger') !== false ||
        !keysWithin(inputs, ['image', 'text']) ||
        !isObject(outputs) ||
        sizeOf(outputs) !== 0 ||
        sizeOf(member(n, 'outputPorts')) !== 0
      ) {
        return false;
      }
    }
    if (kind === 'trigger' && !keysWithin(inputs, ['completion'])) return false;
    if (
      hasKey(n, 'triggerCount') &&
      (kind !== 'trigger' || !integerWithin(member(n, 'triggerCount'), 0, MAX_TRIGGER_COUNT))
    ) {
      return false;
    }
    if (hasKey(n, 'completionSeen') && (kind !== 'trigger' || !stringArray(member(n, 'completionSeen'), true, true))) {
      return false;
    }
    if (kind === 'loop' && !checkLoopNode(n)) return false;
    if (kind === 'text') return isString(member(n, 'textSource')) ? this.checkTextSource(n) : this.checkTextWriter(i);
    return true;
  }

  private checkTextSource(n: Json): boolean {
    const source = member(n, 'textSource') as string;
    return (
      source.length > 0 &&
      keysWithin(member(n, 'inputs'), ['signal']) &&
      !hasKey(n, 'textTarget') &&
      this.index.textSources.get(source) === 1
    );
  }

  private checkTextWriter(i: number): boolean {
    const n = this.node(i);
    const target = member(n, 'textTarget');
    const note = member(target, 'nodeId');
    const cell = member(target, 'cellId');
    if (!isNonEmptyString(note) || !isNonEmptyString(cell)) return false;
    const inputs = member(n, 'inputs');
    if (sizeOf(inputs) !== 1 || (!hasKey(inputs, 'image') && !hasKey(inputs, 'text'))) return false;
    if ((this.index.textCellUsers.get(cellKey(note, cell)) ?? 0) > 1) return false;
    if (hasKey(target, 'appendAxis')) {
      const axis = member(target, 'appendAxis');
      const cells = member(target, 'axisCellIds');
      if (
        (axis !== 'column' && axis !== 'row') ||
        member(target, 'append') !== true ||
        !stringArray(cells, true, true) ||
        cells.length === 0 ||
        (hasKey(target, 'axisOffset') && nonNegative(member(target, 'axisOffset')) === null)
      ) {
        return false;
      }
    }
    if (hasKey(target, 'cellIds')) {
      const cells = member(target, 'cellIds');
      if (!stringArray(cells, true, true)) return false;
      // The node claims each cell itself; any second claim is another node's.
      for (const c of cells) if ((this.index.cellClaims.get(cellKey(note, c)) ?? 0) > 1) return false;
    }
    return true;
  }

  private checkPorts(i: number): boolean {
    const trigger = this.kindOf(i) === 'trigger';
    const comfy = this.kindOf(i) === 'comfy-video';
    this.wildcardNotes.clear();
    const inputs = member(this.node(i), 'inputs') as JsonObject;
    for (const port of keysOf(inputs)) {
      const entries = inputs[port];
      const allowed =
        (port === 'completion' && trigger) ||
        ((port === 'first-frame' || port === 'last-frame') && comfy) ||
        port === 'image' ||
        port === 'visual-profile' ||
        port === 'signal' ||
        port === 'text';
      if (!allowed || !Array.isArray(entries)) return false;
      for (const entry of entries) {
        const ok =
          port === 'completion'
            ? this.checkCompletionEntry(entry)
            : port === 'signal'
              ? this.checkSignalEntry(i, entry)
              : this.checkInputEntry(i, port, entry);
        if (!ok) return false;
      }
    }
    return true;
  }

  private checkCompletionEntry(entry: Json): boolean {
    if (!isObject(entry) || sizeOf(entry) !== 2) return false;
    if (hasKey(entry, 'canvasNodeId')) {
      return isNonEmptyString(member(entry, 'canvasNodeId')) && member(entry, 'cellId') === 'image';
    }
    const source = this.find(member(entry, 'nodeId'));
    if (source === null) return false;
    const kind = this.kindOf(source);
    const port = member(entry, 'portId');
    return (
      kind !== 'trigger' &&
      kind !== 'planner' &&
      !hasKey(this.node(source), 'textSource') &&
      (port === 'text' || port === 'image' || port === 'iteration' || port === 'visual-profile')
    );
  }

  private checkSignalEntry(i: number, entry: Json): boolean {
    const trigger = this.find(member(entry, 'nodeId'));
    if (
      trigger === null ||
      this.kindOf(trigger) !== 'trigger' ||
      member(entry, 'portId') !== 'signal' ||
      !isObject(entry) ||
      sizeOf(entry) !== 2
    ) {
      return false;
    }
    return this.dependOn(i, trigger);
  }

  private checkInputEntry(i: number, port: string, entry: Json): boolean {
    if (isText(member(entry, 'portId'), 'signal')) return false;
    const imagePort = isImagePort(port);
    if (isString(member(entry, 'groupId'))) {
      const ids = member(entry, 'assetIds');
      if (
        !imagePort ||
        hasKey(entry, 'nodeId') ||
        hasKey(entry, 'assetId') ||
        hasKey(entry, 'canvasNodeId') ||
        !stringArray(ids, true, false)
      ) {
        return false;
      }
      for (const id of ids) this.assets.add(id);
      return true;
    }
    const asset = member(entry, 'assetId');
    if (isString(asset)) {
      if (!imagePort || hasKey(entry, 'nodeId')) return false;
      this.assets.add(asset);
      return true;
    }
    const canvasNode = member(entry, 'canvasNodeId');
    if (!isString(canvasNode)) return this.checkNodeReference(i, entry);
    const cell = member(entry, 'cellId');
    if ((port !== 'text' && !imagePort) || !isObject(entry) || !isString(cell) || hasKey(entry, 'nodeId')) return false;
    const everyCell = cell === '*';
    const allText = cell === '*text';
    if ((everyCell && !imagePort) || (allText && port !== 'text')) return false;
    if ((everyCell || allText) && !this.wildcardNotes.has(canvasNode)) {
      this.wildcardNotes.add(canvasNode);
      for (const w of this.index.textWritersByNote.get(canvasNode) ?? []) if (!this.dependOn(i, w)) return false;
    }
    const writer = this.cellWriterOf(canvasNode, cell);
    return writer === null ? true : this.dependOn(i, writer);
  }

  private checkNodeReference(i: number, entry: Json): boolean {
    const target = member(entry, 'nodeId');
    const found = this.find(target);
    if (found !== null && this.kindOf(found) === 'planner') return false;
    if (!isString(target) || !isString(member(entry, 'portId'))) return false;
    if (found !== null) return this.dependOn(i, found);
    this.unknownDependency = true; // refused once every node has been read
    return true;
  }

  private cellWriterOf(note: string, cell: string): number | null {
    return this.index.cellWriter.get(cellKey(note, cell)) ?? this.index.resultWriter.get(note) ?? null;
  }

  private checkOutputs(i: number): boolean {
    const outputs = member(this.node(i), 'outputs');
    if (!isObject(outputs)) return false;
    return keysOf(outputs).every((name) => checkNodeOutput(outputs[name], this.assets));
  }

  private isPlannerId(v: Json): boolean {
    const found = this.find(v);
    return found !== null && this.kindOf(found) === 'planner';
  }

  private checkRun(run: Json, runIds: Set<string>, lockedByActive: Set<string>, writtenByActive: Set<string>): boolean {
    if (hasKey(run, 'triggerQueue')) {
      const queue = member(run, 'triggerQueue');
      if (!Array.isArray(queue)) return false;
      for (const entry of queue) {
        const trigger = this.find(entry);
        if (trigger === null || this.kindOf(trigger) !== 'trigger') return false;
      }
    }
    if (!loopRulesHold(run, this.nodes, this.assets)) return false;
    const order = member(run, 'order');
    if (Array.isArray(order) && order.some((e) => this.isPlannerId(e))) return false;
    const status = member(run, 'status');
    if (!isString(status) || !RUN_STATUSES.includes(status)) return false;
    const id = member(run, 'id');
    if (
      !isString(id) ||
      !isString(member(run, 'threadId')) ||
      !isObject(member(run, 'steps')) ||
      !Array.isArray(order)
    ) {
      return false;
    }
    for (const e of order) if (!isString(e) || !this.ids.has(e)) return false;
    if (runIds.has(id)) return false;
    runIds.add(id);
    if (!isActiveStatus(status)) return true;

    const locked = new Set<string>();
    const lockedList = hasKey(run, 'lockedNodeIds') ? member(run, 'lockedNodeIds') : order;
    if (!Array.isArray(lockedList)) return false;
    for (const e of lockedList) {
      if (!isString(e) || !this.ids.has(e) || locked.has(e)) return false;
      locked.add(e);
    }
    const written = new Set<string>();
    const writeList = hasKey(run, 'writeNodeIds') ? member(run, 'writeNodeIds') : order;
    if (!Array.isArray(writeList)) return false;
    for (const e of writeList) {
      if (!isString(e) || !locked.has(e) || written.has(e)) return false;
      written.add(e);
    }
    for (const e of order as string[]) if (!written.has(e)) return false;
    // Active runs may share what they only read, never what one of them writes.
    for (const w of written) if (lockedByActive.has(w)) return false;
    for (const l of locked) if (writtenByActive.has(l)) return false;
    for (const l of locked) lockedByActive.add(l);
    for (const w of written) writtenByActive.add(w);
    return true;
  }
}

function checkLoopNode(n: Json): boolean {
  const mode = member(n, 'loopMode');
  if (hasKey(n, 'loopMode') && mode !== 'rows' && mode !== 'images') return false;
  if (hasKey(n, 'loopStartItem') && !integerWithin(member(n, 'loopStartItem'), 1, 100)) return false;
  const itemPort = mode === 'rows' ? 'text' : 'image';
  return keysWithin(member(n, 'inputs'), ['signal', itemPort]);
}

// ---- the size of the canonical text: compact, keys sorted, numbers written as the back end
// writes them (integers as digits, other numbers with a fraction or an exponent).

function floatText(v: number): string {
  let out = '';
  if (v < 0 || Object.is(v, -0)) out = '-';
  v = Math.abs(v);
  if (v === 0) return out + '0.0';
  const [mantissa, expText] = v.toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const length = digits.length;
  const kk = Number(expText) + 1;
  const k = kk - length;
  if (k >= 0 && kk <= 16) return out + digits + '0'.repeat(k) + '.0';
  if (kk > 0 && kk <= 16) return out + digits.slice(0, kk) + '.' + digits.slice(kk);
  if (kk > -5 && kk <= 0) return out + '0.' + '0'.repeat(-kk) + digits;
  return out + digits[0] + (length > 1 ? '.' + digits.slice(1) : '') + 'e' + String(kk - 1);
}

function numberBytes(v: number): number {
  if (!Number.isFinite(v)) return 4; // null
  if (isInteger(v)) return BigInt(v).toString().length;
  return floatText(v).length;
}

/**
 * A string literal's bytes: quotes, escapes as JSON writes them, the rest as UTF-8. NaN for a
 * string with half a surrogate pair, which the back end refuses as soon as it reads the request.
 */
function stringBytes(s: string): number {
  let n = 2;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x20 && c < 0x80) n += c === 0x22 || c === 0x5c ? 2 : 1;
    else if (c < 0x20) n += c === 8 || c === 9 || c === 10 || c === 12 || c === 13 ? 2 : 6;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      return NaN; // a lone surrogate: no text the back end reads
    } else n += 3;
  }
  return n;
}

/** The byte length of the document's canonical text, as the back end measures it (NaN: unreadable). */
export function canonicalBytes(v: Json): number {
  if (v === null || v === undefined) return 4;
  switch (typeof v) {
    case 'boolean':
      return v ? 4 : 5;
    case 'number':
      return numberBytes(v);
    case 'string':
      return stringBytes(v);
    case 'object': {
      if (Array.isArray(v)) {
        let n = 2 + Math.max(0, v.length - 1);
        for (const e of v) n += canonicalBytes(e);
        return n;
      }
      const keys = keysOf(v as JsonObject);
      let n = 2 + Math.max(0, keys.length - 1);
      for (const k of keys) n += stringBytes(k) + 1 + canonicalBytes((v as JsonObject)[k]);
      return n;
    }
    default:
      return 4;
  }
}

/** The back end's verdict on a save of `document`, reached without asking it. */
export function checkWorkflowDocument(document: Json): DocumentVerdict {
  const invalid = { ok: false, error: INVALID } as const;
  const version = member(document, 'schema_version');
  if (!isInteger(version) || version !== 1) return invalid;
  const bytes = canonicalBytes(document);
  if (!(bytes <= MAX_DOCUMENT_BYTES)) return invalid;
  const nodes = member(document, 'nodes');
  if (!Array.isArray(nodes) || nodes.length > MAX_NODES) return invalid;
  const check = new DocumentCheck(nodes);
  if (!check.checkNodes()) return invalid;
  const deps = check.checkDependencies();
  if (deps === 'invalid') return invalid;
  if (deps === 'cycle') return { ok: false, error: CYCLE };
  if (!check.checkRuns(document)) return invalid;
  return { ok: true, assetIds: check.assets, bytes };
}
