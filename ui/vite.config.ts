import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// Two entry pages at the root of dist/, everything else under /assets/, as the program embeds them.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The embedded table is compressed at build time; no need for inline data URLs.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        screenshot: resolve(import.meta.dirname, 'screenshot.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'lint/**/*.test.js'],
    setupFiles: ['src/test-setup.ts'],
    // The pages' tests render whole screens; on a loaded machine one may take several seconds.
    testTimeout: 60_000,
    // One worker per core runs file after file in one page environment: starting a worker and a
    // fresh page per file cost most of the run and, on a loaded machine, outlasted the pool's
    // start bound. Each test cleans up after itself (test-setup.ts), so files share nothing.
    isolate: false,
  },
});
