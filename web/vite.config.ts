import { defineConfig, type Plugin } from "vite";

// WebKit keeps a script's text as one byte a character while every
// character fits in Latin-1 and as two bytes for all of it once one does
// not: a single "…" in the start bundle doubles what its text takes in the
// page. Characters past Latin-1 are written as \u escapes, which mean the
// same in strings, templates and regular expressions (an escaped one, `\…`,
// keeps its one backslash).
export function latin1Script(code: string): string {
  return code.replace(/(\\*)([^\0-\xff])/g, (_m, slashes: string, c: string) => {
    const escaped = "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0");
    return (slashes.length % 2 ? slashes.slice(1) : slashes) + escaped;
  });
}

function latin1Chunks(): Plugin {
  return {
    name: "latin1-chunks",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const out of Object.values(bundle)) if (out.type === "chunk") out.code = latin1Script(out.code);
    },
  };
}

// Built assets are embedded in the executable; names carry an 8-character
// content hash so a changed file gets a new name.
export default defineConfig({
  base: "/",
  clearScreen: false,
  plugins: [latin1Chunks()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  // The headless terminal's package names a module file it does not ship.
  resolve: { alias: [{ find: /^@xterm\/headless$/, replacement: "@xterm/headless/lib-headless/xterm-headless.mjs" }] },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
});
