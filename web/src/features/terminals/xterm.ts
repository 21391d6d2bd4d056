// xterm.js, its add-ons and its style sheet: one chunk, which the boot loads
// beside the main bundle (`xtermParts` in view.ts).
import "@xterm/xterm/css/xterm.css";

import type { Terminal } from "@xterm/xterm";
import { WebglAddon } from "@xterm/addon-webgl";

export { FitAddon } from "@xterm/addon-fit";
export { SearchAddon } from "@xterm/addon-search";
export { Terminal } from "@xterm/xterm";

// Draws an opened terminal with WebGL. Where WebGL is not there, or its
// context is lost later (the engine keeps only so many), xterm.js's own
// DOM renderer draws it instead.
export function drawWithWebgl(term: Terminal): void {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch {
    // No WebGL here: the DOM renderer stays.
  }
}
