import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { Linter } from 'eslint';
import { afterEach, describe, expect, it } from 'vitest';
import rule from './folderCycles.js';

const roots = [];
afterEach(() => roots.splice(0).forEach((r) => rmSync(r, { recursive: true, force: true })));

/** Writes `files` under a new source root and lints `target` there with the rule alone. */
function lint(files, target) {
  const root = mkdtempSync(join(tmpdir(), 'folder-cycles-'));
  roots.push(root);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  const config = {
    files: ['**/*.js'],
    plugins: { pages: { rules: { 'folder-cycles': rule } } },
    rules: { 'pages/folder-cycles': ['error', { root }] },
  };
  const filename = join(root, target);
  return new Linter({ cwd: root }).verify(readFileSync(filename, 'utf8'), config, { filename }).map((m) => m.message);
}

describe('folders importing each other', () => {
  it.each([
    {
      name: 'a cycle through a third folder is named in full',
      files: {
        'a/x.js': "import { y } from '../b/y.js';\nexport const x = y;",
        'b/y.js': "import { z } from '../c/z.js';\nexport const y = z;",
        'c/z.js': "import { x } from '../a/x.js';\nexport const z = 1;\nexport const w = x;",
      },
      target: 'c/z.js',
      want: ['folder "c" imports "a", which already imports it back: c → a → b → c'],
    },
    {
      name: 'imports in one direction pass',
      files: { 'a/x.js': "import { y } from '../b/y.js';\nexport const x = y;", 'b/y.js': 'export const y = 1;' },
      target: 'a/x.js',
      want: [],
    },
    {
      name: 'a lazily loaded module still ties the folders',
      files: {
        'a/x.js': "export const x = () => import('../b/y.js');",
        'b/y.js': "import { x } from '../a/x.js';\nexport const y = x;",
      },
      target: 'b/y.js',
      want: ['folder "b" imports "a", which already imports it back: b → a → b'],
    },
    {
      name: 'a re-export counts as an import',
      files: { 'a/x.js': "export { y } from '../b/y.js';", 'b/y.js': "export * from '../a/x.js';" },
      target: 'b/y.js',
      want: ['folder "b" imports "a", which already imports it back: b → a → b'],
    },
    {
      name: 'files inside one folder and the entry files at the root are free',
      files: {
        'main.js': "import { x } from './a/x.js';\nexport const main = x;",
        'a/x.js': "import { v } from './v.js';\nimport { main } from '../main.js';\nexport const x = v + main;",
        'a/v.js': "import { x } from './x.js';\nexport const v = x;",
      },
      target: 'a/x.js',
      want: [],
    },
  ])('$name', ({ files, target, want }) => {
    expect(lint(files, target)).toEqual(want);
  });
});
