// Lint rule: the folders under src/ import each other in one direction only. An import from
// folder A into folder B is refused when B already reaches A through any chain of imports, so
// the folders keep an order (shared pieces sit in a lower folder) as the back end's layers do.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';

const SOURCE = /\.(ts|tsx|js|jsx)$/;
// Static imports and re-exports, side-effect imports and dynamic imports of relative paths.
const IMPORTS =
  /\bfrom\s*['"](\.{1,2}\/[^'"]+)['"]|\bimport\s*['"](\.{1,2}\/[^'"]+)['"]|\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;

/** The folder directly under `root` that holds `path`, or null for files of `root` itself and outside it. */
export function folderOf(root, path) {
  const rel = relative(root, path);
  if (rel.startsWith('..')) return null;
  const parts = rel.split(sep);
  return parts.length > 1 ? parts[0] : null;
}

function* sourceFiles(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path);
    else if (SOURCE.test(entry.name)) yield path;
  }
}

/** Which folders each folder under `root` imports from, read from the files as they are on disk. */
export function folderGraph(root) {
  const graph = new Map();
  for (const file of sourceFiles(root)) {
    const from = folderOf(root, file);
    if (!from) continue;
    if (!graph.has(from)) graph.set(from, new Set());
    for (const m of readFileSync(file, 'utf8').matchAll(IMPORTS)) {
      const to = folderOf(root, resolve(dirname(file), m[1] ?? m[2] ?? m[3]));
      if (to && to !== from) graph.get(from).add(to);
    }
  }
  return graph;
}

/** A chain of folders from `start` to `goal` along the graph's edges, or null when there is none. */
export function pathBetween(graph, start, goal) {
  const cameFrom = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const at = queue.shift();
    if (at === goal) {
      const path = [];
      for (let f = at; f !== null; f = cameFrom.get(f)) path.unshift(f);
      return path;
    }
    for (const next of graph.get(at) ?? []) {
      if (!cameFrom.has(next)) {
        cameFrom.set(next, at);
        queue.push(next);
      }
    }
  }
  return null;
}

// One reading of the tree per lint run and root.
const graphs = new Map();

export default {
  meta: {
    type: 'problem',
    docs: { description: 'folders under the source root do not import each other in a cycle' },
    schema: [{ type: 'object', properties: { root: { type: 'string' } }, required: ['root'] }],
    messages: { cycle: 'folder "{{from}}" imports "{{to}}", which already imports it back: {{path}}' },
  },
  create(context) {
    const root = context.options[0].root;
    const from = folderOf(root, context.filename);
    if (!from) return {};
    const check = (node, source) => {
      if (typeof source !== 'string' || !source.startsWith('.')) return;
      const to = folderOf(root, resolve(dirname(context.filename), source));
      if (!to || to === from) return;
      if (!graphs.has(root)) graphs.set(root, folderGraph(root));
      const back = pathBetween(graphs.get(root), to, from);
      if (back) context.report({ node, messageId: 'cycle', data: { from, to, path: [from, ...back].join(' → ') } });
    };
    return {
      ImportDeclaration: (node) => check(node, node.source.value),
      ExportNamedDeclaration: (node) => node.source && check(node, node.source.value),
      ExportAllDeclaration: (node) => check(node, node.source.value),
      ImportExpression: (node) => node.source.type === 'Literal' && check(node, node.source.value),
    };
  },
};
