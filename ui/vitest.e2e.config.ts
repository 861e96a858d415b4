import { defineConfig } from 'vitest/config';

// End-to-end runs: real Chromium against the real back end (qv-test-host), one file at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // A loaded machine (ctest runs everything at once) can take a while to answer.
    expect: { poll: { timeout: 30_000 } },
  },
});
