import { defineConfig } from 'vitest/config';

// Measurements run by hand (`npm run perf`): real Chromium against the real back end, one at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['perf/**/*.perf.ts'],
    fileParallelism: false,
    hookTimeout: 120_000,
  },
});
