// xterm.js with the add-ons and style sheet the page's terminals use. It is
// most of the terminals' code and loads with the first terminal a session
// or the set-up wizard opens, not with the page.
import "@xterm/xterm/css/xterm.css";

export { FitAddon } from "@xterm/addon-fit";
export { SearchAddon } from "@xterm/addon-search";
export { Terminal } from "@xterm/xterm";
