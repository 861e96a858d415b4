// Lint for the pages: the TypeScript rules that read types (a promise nobody waits on is the
// usual fault here), the React hooks rules, and no import cycles between modules or between the
// folders under src/. Layout is Prettier's job, so its config comes last.
import { join } from 'node:path';
import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import importX, { createNodeResolver } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import folderCycles from './lint/folderCycles.js';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // React ignores what an event handler returns; the handlers catch their own failures.
      '@typescript-eslint/no-misused-promises': ['error', { checksVoidReturn: { attributes: false } }],
      // Fakes and act() callbacks are async to match the interface they stand in for.
      '@typescript-eslint/require-await': 'off',
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
  },
  {
    // Type-only imports count too: a cycle of types still ties the folders together.
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'import-x': importX, pages: { rules: { 'folder-cycles': folderCycles } } },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
    },
    rules: {
      'import-x/no-cycle': ['error', { includeTypes: true }],
      'pages/folder-cycles': ['error', { root: join(import.meta.dirname, 'src') }],
    },
  },
  {
    files: ['e2e/**/*.ts', 'e2e-desktop/**/*.ts', 'perf/**/*.ts', '*.config.ts'],
    languageOptions: { globals: globals.node },
  },
  {
    // Plain scripts: the stand-in pages and this file.
    files: ['**/*.js'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.browser },
  },
  prettier,
);
