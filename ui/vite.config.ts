import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The native app embeds whatever dist/ holds and serves it from the page's own
// origin, so paths are absolute from the root and the command client keeps a
// chunk of its own (the app's file table names it).
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  server: { port: 3001, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('/src/core/')) return 'core';
          return undefined;
        },
      },
    },
  },
});
