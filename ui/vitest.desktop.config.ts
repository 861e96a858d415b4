import { defineConfig } from 'vitest/config';

// The desktop program's real window under Xvfb, driven through WebKitGTK's WebDriver.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e-desktop/**/*.e2e.ts'],
    testTimeout: 240_000,
    hookTimeout: 240_000,
    fileParallelism: false,
  },
});
