// xterm.js, its add-ons and its style sheet: one chunk, loaded with the
// first terminal the page makes (`xtermParts` in view.ts).
import "@xterm/xterm/css/xterm.css";

export { FitAddon } from "@xterm/addon-fit";
export { SearchAddon } from "@xterm/addon-search";
export { Terminal } from "@xterm/xterm";
