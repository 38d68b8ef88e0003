import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build goes where CMake asks (KRVN_PAGE_OUT). Every file stays a file of its own: the
// launcher embeds each one and the policy allows no inline script.

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.KRVN_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) =>
          info.names?.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
  },
});
