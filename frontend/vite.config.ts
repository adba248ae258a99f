import preact from '@preact/preset-vite';
import { defineConfig } from 'vitest/config';

// One page for every window; assets get hashed names under /assets/. The module preload
// polyfill is bundled into the entry script, so the page carries no inline script.
export default defineConfig({
  base: '/',
  plugins: [preact({ devToolsEnabled: false, prerender: { enabled: false } })],
  // The models view shows a guide from the repository's docs/.
  server: { fs: { allow: ['..'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    include: ['tests/**/*.test.{ts,tsx}'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
