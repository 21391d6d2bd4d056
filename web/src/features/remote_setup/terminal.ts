// The set-up wizard's one terminal: copying a key with the server's
// password and Claude Code's own login run in it. It is made on first use,
// kept for the page's life and moved into the step's slot on every redraw.
import { spawnSession } from "../../core/commands";

import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";

import { errorSentence, rawErrorText } from "../../core/errors";
import { listen } from "../../core/ipc";
import { toast } from "../../ui/toast";
import { base64Bytes, withSymbols } from "../terminals/logic";
import { onTerminalColours, provideWebLinks, terminalColours, xtermParts } from "../terminals/view";
import { onTerminalLook, terminalLook } from "../../app/appearance";
import { keysForTerminal } from "../../app/keys";
import * as commands from "./commands";

export interface TerminalRun {
  cwd: string;
  host: string | null;
  login?: string | null;
  // Typed with a carriage return once the shell is up.
  command?: string;
}

let term: Terminal | null = null;
let fit: FitAddon | null = null;
let box: HTMLElement | null = null;
let runId: string | null = null;
let onEnd: (() => void) | null = null;

function made(xterm: typeof import("../terminals/xterm")): { term: Terminal; fit: FitAddon; box: HTMLElement } {
  if (term && fit && box) return { term, fit, box };
  box = document.createElement("div");
  box.className = "rs-term";
  box.id = "rs-term";
  const t = new xterm.Terminal({
    fontSize: 12,
    lineHeight: 1.2,
    cursorBlink: true,
    scrollback: 2000,
    fontFamily: withSymbols(terminalLook().fontFamily),
    theme: terminalColours(),
  });
  box.style.background = t.options.theme?.background ?? "";
  // The font and colours follow Appearance and the theme, as the session
  // terminals do; the size stays 12.
  onTerminalLook((look) => {
    t.options.fontFamily = withSymbols(look.fontFamily);
    fitNow();
  });
  onTerminalColours((theme) => {
    t.options.theme = theme;
    if (box) box.style.background = theme.background ?? "";
  });
  const f = new xterm.FitAddon();
  t.loadAddon(f);
  t.onData((data) => {
    if (runId) void commands.writePty(runId, data).catch(() => undefined);
  });
  t.onResize(({ cols, rows }) => {
    if (runId) void commands.resizePty(runId, cols, rows).catch(() => undefined);
  });
  provideWebLinks(t, (url) => openLink(url));
  new ResizeObserver(() => fitNow()).observe(box);
  void listen("pty-output", (p) => {
    if (p.id === runId) t.write(base64Bytes(p.data));
  });
  void listen("pty-exit", (p) => {
    if (p.id !== runId) return;
    t.write("\r\n\x1b[2m[ended]\x1b[0m\r\n");
    ended();
  });
  term = t;
  fit = f;
  return { term: t, fit: f, box };
}

function openLink(url: string): void {
  void commands.openUrl(url).catch(() =>
    navigator.clipboard.writeText(url).then(
      () => toast("Link copied — paste it into your browser."),
      () => undefined,
    ),
  );
}

function fitNow(): void {
  if (!term || !fit || !box?.isConnected || !box.clientWidth) return;
  try {
    fit.fit();
  } catch {
    // Not laid out yet.
  }
}

function ended(): void {
  runId = null;
  const f = onEnd;
  onEnd = null;
  f?.();
}

// Puts the terminal into the slot of the step just drawn; keeps its focus.
// The first one waits for xterm.js to load.
export function placeTerminal(slot: HTMLElement | null, hadFocus: boolean): void {
  if (!slot) return;
  const loaded = xtermParts.loaded;
  if (!loaded) {
    xtermParts.load().then(
      () => {
        if (slot.isConnected) placeTerminal(slot, hadFocus);
      },
      (e: unknown) => toast(errorSentence("Could not load the terminal", e), { error: true }),
    );
    return;
  }
  const m = made(loaded);
  slot.appendChild(m.box);
  if (!m.term.element) {
    m.term.open(m.box);
    keysForTerminal(m.term);
    loaded.drawWithWebgl(m.term);
  }
  fitNow();
  if (hadFocus) m.term.focus();
}

export function terminalFocused(): boolean {
  return !!box && box.contains(document.activeElement);
}

// Starts a run, ending the one before; `end` is called when it ends.
export async function runInTerminal(run: TerminalRun, end: () => void): Promise<void> {
  const m = made(await xtermParts.load());
  // The run before ends as if its program had ended, so its wizard step
  // hears of it.
  endRun();
  m.term.reset();
  const id = "setup-" + crypto.randomUUID();
  runId = id;
  onEnd = end;
  fitNow();
  try {
    // The wizard's terminal: a shell here or on a host, or Claude Code's login.
    await spawnSession({
      id,
      kind: "shell",
      cwd: run.cwd,
      host: run.host,
      claudeSessionId: null,
      resume: false,
      prompt: null,
      queen: false,
      queenAsk: false,
      cloudConnect: false,
      queenVault: null,
      login: run.login ?? null,
      role: null,
      model: null,
      ondrelMode: null,
      cols: m.term.cols,
      rows: m.term.rows,
    });
  } catch (e) {
    m.term.write(`\x1b[31m${rawErrorText(e)}\x1b[0m\r\n`);
    if (runId === id) ended();
    return;
  }
  if (run.command) {
    const line = run.command;
    setTimeout(() => {
      if (runId === id) void commands.writePty(id, line + "\r").catch(() => undefined);
    }, 400);
  }
  m.term.focus();
}

// Ends the running session the way its program ending would. A host
// session that is killed sends no "pty-exit", so the run ends here.
export function endRun(): void {
  if (!runId) return;
  void commands.killPty(runId).catch(() => undefined);
  term?.write("\r\n\x1b[2m[ended]\x1b[0m\r\n");
  ended();
}
