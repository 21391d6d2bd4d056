// Shell sessions in the session view: open a login shell in a folder, show
// its terminal, send what the person types and the terminal's size, and
// start an ended shell again with Enter.
import { type SpawnArgs, spawnSession } from "../../core/commands";
import "./view.css";

import type { FitAddon } from "@xterm/addon-fit";
import type { ISearchOptions, SearchAddon } from "@xterm/addon-search";
import type { ITheme, Terminal } from "@xterm/xterm";

import { onTerminalLook, terminalLook, type TerminalLook } from "../../app/appearance";
import { appInfo, nav, navigate } from "../../app/frame";
import { keyHooks, keysForTerminal } from "../../app/keys";
import { onDemand, onRender, registerPaletteEntries, setTerminalFocuser, type RunnableEntry } from "../../app/registry";
import { openFileRequest } from "../../app/openers";
import { persist, shortcuts, ws } from "../../app/state";
import { groundLightFor } from "../../app/theme";
import { toast } from "../../ui/toast";
import { type ErrorCode, errorCode, errorSentence, rawErrorText } from "../../core/errors";
import { hasBridge, listen, type PayloadOf } from "../../core/ipc";
import { expandHome } from "../../core/text";
import { button, iconButton, input, tabs } from "../../ui/components";
import { chatNoticeClick, onChatNoticeChange, stoppedChatNotice } from "../stop_gate/gate";
import * as commands from "./commands";
import { Feed, type ParserPort } from "./feed";
import type { FromParser } from "./parser_protocol";
import { ParserPool, poolSize } from "./parser_pool";
import {
  base64Bytes,
  couldNotStartLine,
  ENDED_LINE,
  endRequest,
  failedStartLine,
  failedStartSentence,
  fittedSize,
  folderName,
  GatheredReader,
  replacedKeyInput,
  screenRows,
  startSize,
  storedShells,
  pathLinks,
  webLinks,
  withSymbols,
  type Size,
  typedLineAfter,
} from "./logic";

const LINE_HEIGHT = 1.2;
const SCROLLBACK = 20000;
// A parked terminal keeps less of its past.
const PARKED_SCROLLBACK = 1000;

// How a terminal's program is started: called for every start, the first
// and each one after an exit, with the terminal's size.
export type Starter = (size: Size) => Promise<unknown>;

// A failed start that the starter words itself: the terminal shows `line`
// instead of "Could not start: …".
export class StartNote extends Error {
  constructor(
    readonly line: string,
    message: string,
    // The core's code of the refusal it stands for, when it had one.
    readonly code: ErrorCode | "" = "",
  ) {
    super(message);
  }
}

interface ShellSession {
  id: string;
  name: string;
  folder: string;
  starter: Starter;
  // Output as it arrives, for those that watch this terminal.
  taps: Set<(bytes: Uint8Array) => void>;
  lastOutput: number; // when its program's output last came, 0 before any
  // Its terminal, made when it is first shown (or needed): until then its
  // parser alone holds its output.
  term: Terminal | null;
  fit: FitAddon | null;
  search: SearchAddon | null;
  // The size its program has (the terminal's, once it is made).
  size: Size;
  host: HTMLElement;
  // Its own style sheets, with where they go back, while it is hidden.
  sheets: [HTMLStyleElement, HTMLElement][] | null;
  ended: boolean; // its program ended, or it never started
  failed?: string; // why the last start failed, as its error said
  exitSeen: boolean; // "pty-exit" of the current start was handled
  // Set while an end this page asked for waits for its "pty-exit": that
  // event names only the id, so a start made before it came would read it
  // as its own end.
  exitAwaited?: () => void;
  // Its end, asked for while its start ran: the core had nothing to end
  // yet, so the end goes again once the start is over.
  lateEnd?: "detach" | "kill";
  parked: boolean; // set aside while resting: it starts again when opened
  startedOnce: boolean; // it has started a program (it may have ended since)
  // When it was opened in this page, and when it came to the state it is in.
  openedAt: number;
  stateAt: { state: TerminalState; at: number };
  starting: Promise<void> | null;
  early: string[]; // typed while the start was in flight, sent once it runs
  output: Feed;
  // The current start's output stream, read until it ends; null while the
  // output comes as "pty-output" events (the stream could not be opened).
  streaming: Promise<void> | null;
  // The companion tool's repair this session runs, with who follows it; a
  // restart with Enter opens a plain shell.
  action?: ActionRun;
  // The computer it runs on, as its start failures name it.
  where: string;
  // The host alias it runs on when no session record names it (a Shell
  // view beside a host session); null on this computer.
  alias: string | null;
  // How the session view lays it out (see TerminalSpec).
  layout: string;
  agent: boolean;
  orchestrator: boolean; // the Orchestrator's own session
  // No program behind it: the page writes into it, it takes no input and
  // never starts one.
  viewOnly: boolean;
  onEnterEnded?: () => void;
}

export interface ActionRun {
  qvAction: string;
  started: (id: string) => void;
  exited: (id: string) => void;
}

// Text of our own, after the output that came before it.
function show(s: ShellSession, text: string): void {
  s.output.show(new TextEncoder().encode(text));
}

const sessions = new Map<string, ShellSession>();
let current: string | null = null;

// Told whenever a terminal starts, ends, is selected or closes.
const changeListeners = new Set<() => void>();
export function onTerminalChange(fn: () => void): void {
  changeListeners.add(fn);
}

// A few workers parse the output of every terminal (see feed.ts and
// parser_pool.ts); without one, each terminal parses its output itself.
let parsers: ParserPool | null = null;

function onParsed(m: FromParser): void {
  if (m.kind === "reply") {
    if (sessions.has(m.id)) void send(sessions.get(m.id)!, m.data);
    return;
  }
  if (m.kind === "parsedAll") {
    for (const [id, n] of m.upTo) sessions.get(id)?.output.receive({ kind: "parsed", id, n });
    return;
  }
  sessions.get(m.id)?.output.receive(m);
}

function parserPort(id: string): ParserPort | null {
  parsers ??= new ParserPool(
    poolSize(navigator.hardwareConcurrency),
    () => new Worker(new URL("./parser_worker.ts", import.meta.url), { type: "module" }),
    {
      message: onParsed,
      lost: (ids) =>
        ids.forEach((id) => {
          const s = sessions.get(id);
          if (s) withTerm(s, () => s.output.parserGone());
        }),
    },
  );
  return parsers.port(id);
}

function take(s: ShellSession, bytes: Uint8Array): Promise<void> {
  s.lastOutput = Date.now();
  for (const tap of s.taps) tap(bytes);
  return s.output.take(bytes);
}

// ------------------------------------------------------------------ theme

function cssColor(probe: HTMLElement, variable: string): string {
  probe.style.color = `var(${variable})`;
  return getComputedStyle(probe).color;
}

// A computed "rgb(r, g, b)" colour at the given alpha.
export function withAlpha(color: string, alpha: number): string {
  const m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)/.exec(color);
  return m ? `rgba(${m[1]}, ${m[2]}, ${m[3]}, ${alpha})` : color;
}

const systemDark = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;

function darkScheme(): boolean {
  return !groundLightFor(document.documentElement.dataset.theme, !systemDark?.matches);
}

const TERM_COLOURS = [
  ["black", "--term-black"],
  ["red", "--term-red"],
  ["green", "--term-green"],
  ["yellow", "--term-yellow"],
  ["blue", "--term-blue"],
  ["magenta", "--term-magenta"],
  ["cyan", "--term-cyan"],
  ["white", "--term-white"],
  ["brightBlack", "--term-bright-black"],
  ["brightRed", "--term-bright-red"],
  ["brightGreen", "--term-bright-green"],
  ["brightYellow", "--term-bright-yellow"],
  ["brightBlue", "--term-bright-blue"],
  ["brightMagenta", "--term-bright-magenta"],
  ["brightCyan", "--term-bright-cyan"],
  ["brightWhite", "--term-bright-white"],
] as const;

// The terminal palette from the page's tokens, kept until the theme or the
// system's appearance changes.
let cachedTheme: { key: string; theme: ITheme } | null = null;

export function terminalTheme(): ITheme {
  const dark = darkScheme();
  const key = `${document.documentElement.dataset.theme ?? ""}|${dark ? "dark" : "light"}`;
  if (cachedTheme?.key === key) return { ...cachedTheme.theme };
  const probe = document.createElement("span");
  probe.hidden = true;
  document.body.appendChild(probe);
  const c = (v: string) => cssColor(probe, v);
  const theme: Record<string, string> = {
    background: c("--surface-1"),
    foreground: c("--text-read"),
    cursor: c("--text-1"),
    cursorAccent: c("--surface-1"),
    selectionBackground: withAlpha(c("--accent"), dark ? 0.3 : 0.22),
  };
  for (const [name, token] of TERM_COLOURS) {
    // A token the sheet leaves empty keeps xterm's own colour.
    if (getComputedStyle(document.documentElement).getPropertyValue(token).trim()) theme[name] = c(token);
  }
  probe.remove();
  cachedTheme = { key, theme: theme as ITheme };
  return { ...theme } as ITheme;
}

// The colours of an imported terminal profile over the page's own.
const ANSI = (
  "black red green yellow blue magenta cyan white " +
  "brightBlack brightRed brightGreen brightYellow brightBlue brightMagenta brightCyan brightWhite"
).split(" ") as Array<keyof ITheme>;
const PROFILE: ReadonlyArray<[string, keyof ITheme]> = [
  ["foreground", "foreground"],
  ["background", "background"],
  ["cursor", "cursor"],
  ["cursorText", "cursorAccent"],
  ["selection", "selectionBackground"],
  ["selectedText", "selectionForeground"],
];
function lookTheme(look: TerminalLook): ITheme {
  const theme: Record<string, unknown> = { ...terminalTheme() };
  const c = look.colors;
  if (!c) return theme as ITheme;
  for (const [from, to] of PROFILE) if (typeof c[from] === "string" && c[from]) theme[to] = c[from];
  const ansi: unknown[] = Array.isArray(c.ansi) ? c.ansi : [];
  ANSI.forEach((name, i) => {
    if (typeof ansi[i] === "string" && ansi[i]) theme[name] = ansi[i];
  });
  return theme as ITheme;
}

// The palette of every terminal now: the page's tokens under an imported profile.
export function terminalColours(): ITheme {
  return lookTheme(terminalLook());
}

// `fn` gets the palette again whenever the theme, the computer's appearance
// or the Appearance settings change.
export function onTerminalColours(fn: (theme: ITheme) => void): void {
  const again = () => fn(terminalColours());
  new MutationObserver(again).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  systemDark?.addEventListener?.("change", again);
  onTerminalLook(again);
}

// The area round the terminals has their background, so that their inset
// shows no band of another colour.
export function paintArea(theme: ITheme = terminalColours()): void {
  const area = document.getElementById("shell-area");
  if (area) area.style.background = theme.background ?? "";
}

// ------------------------------------------------------------------ sizes

function rowsThatFit(s: ShellSession): number {
  return Math.floor(s.host.clientHeight / ((s.term?.options.fontSize ?? terminalLook().fontSize) * LINE_HEIGHT));
}

function fittedOf(s: ShellSession): Size | null {
  if (!s.fit || !s.host.isConnected || s.host.hidden || s.host.clientWidth === 0) return null;
  return fittedSize(s.fit.proposeDimensions(), rowsThatFit(s));
}

// The shown terminals fit again when the area or one of them changes size.
let resizes: ResizeObserver | null = null;
function sizeWatch(): ResizeObserver {
  return (resizes ??= new ResizeObserver(() => {
    for (const s of sessions.values()) if (!s.host.hidden) fitSession(s);
  }));
}

function fitSession(s: ShellSession): void {
  const size = fittedOf(s);
  if (!size) return;
  resizeSession(s, size);
}

// The terminal's size, or the program's and the parser's while it has no
// terminal yet.
function resizeSession(s: ShellSession, size: Size): void {
  if (s.term) {
    if (size.cols !== s.term.cols || size.rows !== s.term.rows) s.term.resize(size.cols, size.rows);
    return;
  }
  if (size.cols === s.size.cols && size.rows === s.size.rows) return;
  s.size = { cols: size.cols, rows: size.rows };
  s.output.resize(size.cols, size.rows);
  if (!s.ended && !s.starting) commands.resizePty(s.id, size.cols, size.rows).catch(() => undefined);
}

// The size a start gives the program: its own fitted size, else that of
// another open terminal (one shown now first), else 120 × 36. The terminal
// takes it first, so that the program's first output is drawn on the grid
// it was written for.
function sizeForStart(s: ShellSession): Size {
  // Only terminals with an emulator count: one never opened has no size of its own.
  const others = [...sessions.values()]
    .filter((o) => o !== s && o.term)
    .map((o) => ({ shown: fittedOf(o), size: { cols: o.term!.cols, rows: o.term!.rows } }));
  const size = startSize(fittedOf(s), others);
  resizeSession(s, size);
  return size;
}

// ------------------------------------------------------------------ sessions

// Opens the session's output stream before its program starts, so that no
// byte goes elsewhere, and reads it into the terminal; without a stream the
// output comes as events.
let outputReader: GatheredReader | null = null;

async function openOutput(s: ShellSession): Promise<void> {
  s.streaming = null;
  try {
    await commands.openOutput(s.id);
  } catch {
    return;
  }
  outputReader ??= new GatheredReader(commands.readGathered);
  s.streaming = outputReader.add(
    commands.outputStream(s.id),
    (bytes) => take(s, bytes),
    () => s.output.awaitsEcho,
  );
}

// The page stops reading the session's output; the core drops what waits.
function letOutputGo(id: string): void {
  outputReader?.remove(commands.outputStream(id));
  commands.closeOutput(id).catch(() => undefined);
}

function start(s: ShellSession): Promise<void> {
  if (s.viewOnly) return Promise.resolve();
  if (s.starting) return s.starting;
  s.startedOnce = true;
  s.ended = false;
  s.exitSeen = false;
  if (s.parked) {
    s.parked = false;
    if (s.term) s.term.options.scrollback = SCROLLBACK;
  }
  drawTabs(s);
  for (const fn of startListeners) fn(s.id);
  let size: Size | null = null;
  s.starting = openOutput(s)
    .then(async () => {
      // Its program is told the terminal's name, at every start.
      await commands.nameSession(s.id, s.name).catch(() => undefined);
      // Measured once the output is open: who opened the terminal has
      // shown its view by then.
      size = sizeForStart(s);
      return s.starter(size);
    })
    .then(() => {
      if (s.lateEnd) return endAfterStart(s, s.lateEnd);
      // The view changed size while the program started.
      if (size && (size.cols !== s.size.cols || size.rows !== s.size.rows))
        commands.resizePty(s.id, s.size.cols, s.size.rows).catch(() => undefined);
      for (const d of s.early.splice(0)) void send(s, d);
      s.action?.started(s.id);
    })
    .catch((e: unknown) => {
      s.lateEnd = undefined;
      s.early = [];
      s.action = undefined;
      if (s.streaming) letOutputGo(s.id);
      const text = rawErrorText(e);
      if (errorCode(e) === "cancelled") return;
      s.failed = text;
      s.ended = true;
      s.exitSeen = true;
      show(s, e instanceof StartNote ? e.line : couldNotStartLine(text));
    })
    .finally(() => {
      s.starting = null;
      drawTabs(s);
    });
  noteState(s);
  return s.starting;
}

// A program that started after its terminal was ended, let go of or
// closed ends now (on a host only let go of when that was asked); the start
// settles once its end was answered and, for a terminal still shown, its
// "pty-exit" came (at most 3 s), so a start that follows does not take that
// for its own end.
async function endAfterStart(s: ShellSession, how: "detach" | "kill"): Promise<void> {
  s.lateEnd = undefined;
  s.early = [];
  const shown = sessions.get(s.id) === s;
  const exited = new Promise<void>((done) => (s.exitAwaited = done));
  const asked = await (how === "detach" ? commands.detachPty(s.id) : commands.killPty(s.id, hostOf(s.id, s))).then(
    () => true,
    () => false,
  );
  if (asked && shown && how === "kill") await Promise.race([exited, new Promise((res) => setTimeout(res, 3000))]);
  s.exitAwaited = undefined;
}

function send(s: ShellSession, data: string): Promise<void> {
  return commands.writePty(s.id, data).then(
    () => undefined,
    () => undefined,
  );
}

// What each terminal's prompt line may hold of what was typed into it.
const typedLines = new Map<string, number>();
function noteTyped(id: string, data: string): void {
  typedLines.set(id, typedLineAfter(typedLines.get(id) ?? 0, data));
}

// Whether words typed into the terminal may still wait at its prompt (typed
// since the last Enter); the page cannot read the prompt itself.
export function terminalHoldsTyped(id: string): boolean {
  return (typedLines.get(id) ?? 0) > 0;
}

function onInput(s: ShellSession, data: string): void {
  if (s.viewOnly) return;
  noteTyped(s.id, data);
  s.output.typed(data);
  if (s.streaming) outputReader?.hurry(commands.outputStream(s.id));
  if (s.starting) {
    s.early.push(data);
    return;
  }
  if (s.ended && data === "\r") {
    if (s.onEnterEnded) s.onEnterEnded();
    else void start(s);
    return;
  }
  // The echo follows the core's answer; on a busy page that answer is late.
  void send(s, data).then(() => s.output.typedTaken());
}

export function openShell(folder: string, name?: string, action?: ActionRun): void {
  const id = crypto.randomUUID();
  const shell = { id, name: name ?? folderName(folder), folder };
  // A shell of the Shell view outlives the app under its keeper: the next
  // start attaches it again (a repair's shell is a helper, not kept).
  if (!action) keepShellRecords([...shellRecords().filter((r) => r.id !== id), shell]);
  openTerminal({ ...shell, starter: shellStarter(id, folder), action });
}

// A repair runs at the first start only: once it has ended, Enter opens a plain shell.
function shellStarter(id: string, folder: string): Starter {
  return (size) => {
    const run = sessions.get(id)?.action;
    const request: SpawnArgs = { id, kind: "shell", cwd: folder, resume: false, ...size };
    if (run) request.instanceAction = run.qvAction;
    return spawnSession(request);
  };
}

// The Shell view's shells, for the next start of the app.
const SHELLS_KEY = "cloud.terminal.shells";

export interface ShellRecord {
  id: string;
  name: string;
  folder: string;
}

export function shellRecords(): ShellRecord[] {
  try {
    return storedShells(localStorage.getItem(SHELLS_KEY));
  } catch {
    return [];
  }
}

function keepShellRecords(list: ShellRecord[]): void {
  try {
    if (list.length) localStorage.setItem(SHELLS_KEY, JSON.stringify(list));
    else localStorage.removeItem(SHELLS_KEY);
  } catch {
    // Kept for this run only.
  }
}

// Shells of the Shell view that no keeper holds any more (their shell
// ended while the app was closed) are not brought back.
export function forgetShells(ids: readonly string[]): void {
  const gone = new Set(ids);
  const list = shellRecords();
  if (list.some((r) => gone.has(r.id))) keepShellRecords(list.filter((r) => !gone.has(r.id)));
}

// A Shell view's shell from the last run, behind the shown terminal: its
// start attaches it to the keeper that still holds it.
export function reopenShell(r: ShellRecord): void {
  if (sessions.has(r.id)) return;
  openTerminal({ ...r, starter: shellStarter(r.id, r.folder), behind: true });
}

export interface TerminalSpec {
  id: string;
  name: string;
  folder: string;
  starter: Starter;
  // Start the program at once (default); else the terminal waits for Enter.
  start?: boolean;
  // Text shown in the terminal before anything else.
  note?: string;
  // The companion tool's repair the terminal runs, with who follows it.
  action?: ActionRun;
  // The host's label for a session on a host; "this computer" otherwise.
  where?: string;
  // The host alias, for a terminal on a host without a session record of
  // its own: its end goes there.
  alias?: string;
  // Terminals that the session view lays out alike (beside a conversation,
  // say) share one size; without it, the terminal fills the view alone.
  layout?: string;
  // Opened behind the shown terminal, which keeps the view and the keys.
  behind?: boolean;
  // An agent's terminal (not a plain shell): while its program does not run,
  // the team stop's notice stands over it.
  agent?: boolean;
  // The Orchestrator's own session: a failed start names her, not the name.
  orchestrator?: boolean;
  // Text only, with no program behind it (it never starts one, so Enter
  // does nothing).
  viewOnly?: boolean;
  // What Enter does once the program has ended, in place of starting it
  // again (a sign-in starts its flow anew).
  onEnterEnded?: () => void;
}

// How a session's program ended: `reason` is the start failure the core
// gave (null for a plain end), `sentence` what the terminal showed for it.
export interface TerminalEnd {
  id: string;
  reason: string | null;
  sentence: string;
  where: string;
}
const endListeners = new Set<(end: TerminalEnd) => void>();
const startListeners = new Set<(id: string) => void>();

// Told when a session's program ends, parked sessions left out, and when
// its terminal starts a program again.
export function onTerminalEnded(fn: (end: TerminalEnd) => void, started?: (id: string) => void): void {
  endListeners.add(fn);
  if (started) startListeners.add(started);
}

// A terminal in the session view for a program the caller starts; it is
// selected (unless it opens `behind` the shown one). A terminal of the same
// id is shown again instead.
export function openTerminal(spec: TerminalSpec): void {
  const known = sessions.get(spec.id);
  if (known) {
    if (!spec.behind) select(spec.id);
    return;
  }
  const id = spec.id;
  const port = parserPort(id);
  // Without a parser the terminal parses everything itself, from the start.
  if (!port && !xtermParts.loaded) {
    // Its watchers tap it now: they are handed to the terminal once made.
    if (!tapsWaiting.has(id)) tapsWaiting.set(id, new Set());
    opensWaiting.add(id);
    // Closed meanwhile, it neither opens nor starts its program.
    awaitXterm(() => {
      if (opensWaiting.has(id) || sessions.has(id)) openTerminal(spec);
    });
    return;
  }
  opensWaiting.delete(id);
  // The terminal is wanted soon: xterm.js loads while the program starts.
  if (!xtermParts.loaded) awaitXterm();
  const host = document.createElement("div");
  host.className = "shell-term";
  host.dataset.id = id;
  host.hidden = true;
  document.getElementById("shell-area")!.appendChild(host);
  // A half also changes size alone, when what lies beside it in its half
  // shows or goes.
  sizeWatch().observe(host);
  const size = { cols: 80, rows: 24 };
  const s: ShellSession = {
    id,
    name: spec.name,
    folder: spec.folder,
    starter: spec.starter,
    taps: tapsWaiting.get(id) ?? new Set(),
    lastOutput: 0,
    term: null,
    fit: null,
    search: null,
    size,
    host,
    sheets: null,
    ended: true,
    exitSeen: true,
    parked: false,
    startedOnce: false,
    openedAt: Date.now(),
    stateAt: { state: "ended", at: Date.now() },
    starting: null,
    early: [],
    // Set below: without a parser the feed needs the terminal, made with the session.
    output: null as never,
    streaming: null,
    action: spec.action,
    where: spec.where || "this computer",
    alias: spec.alias ?? null,
    layout: spec.layout ?? "",
    agent: spec.agent === true,
    orchestrator: spec.orchestrator === true,
    viewOnly: spec.viewOnly === true,
    onEnterEnded: spec.onEnterEnded,
  };
  // Without a parser the terminal parses everything itself: it is made now
  // (in its element as it shows, where it measures its characters).
  if (!port) host.hidden = false;
  s.output = new Feed(id, port ? null : makeTerm(s, xtermParts.loaded!), port, { ...size, scrollback: SCROLLBACK });
  sessions.set(id, s);
  tapsWaiting.delete(id);
  // Hidden again behind the shown one.
  if (!port && spec.behind) layout();
  // Its program starts even if showing it failed: a start that is never
  // made would leave its caller waiting for an answer for ever.
  try {
    if (spec.behind) drawTabs(s);
    else select(id);
  } catch (e) {
    console.error("showing a new terminal", e);
  }
  if (spec.note) show(s, spec.note);
  if (spec.start !== false) void start(s);
}

// xterm.js, its add-ons and its style sheet: a chunk of their own, which the
// boot starts loading at once (the terminals feature's boot work).
export const xtermParts = onDemand(() => import("./xterm"));

// The session's terminal, made on first need: xterm.js's terminal, its
// element and style sheets cost the page's thread and memory for every
// session, shown or not. None while xterm.js is still loading: the shown
// sessions get theirs once it is there.
function termOf(s: ShellSession): Terminal | null {
  if (s.term) return s.term;
  const xterm = xtermParts.loaded;
  if (!xterm) {
    awaitXterm();
    return null;
  }
  const term = makeTerm(s, xterm);
  s.output.attach(term);
  return term;
}

// `then` runs with the session's terminal made (at once, or once xterm.js
// has loaded) unless the session has closed meanwhile.
function withTerm(s: ShellSession, then: () => void): void {
  if (termOf(s)) then();
  else
    awaitXterm(() => {
      if (sessions.get(s.id) === s && termOf(s)) then();
    });
}

const afterXterm: (() => void)[] = [];
let awaitingXterm = false;
// The terminals whose opening waits for xterm.js, and their taps, by id.
const opensWaiting = new Set<string>();
const tapsWaiting = new Map<string, Set<(bytes: Uint8Array) => void>>();
// The session that was given the keys while its terminal waited for
// xterm.js, shown then: its terminal takes them once it is made.
let keysWaiting: string | null = null;

// Gives the session's terminal the keys. One still waiting for xterm.js
// gets them once it is made, if its session shows now: a terminal that
// could not have taken them now (its view hidden) does not take them later.
function giveKeys(id: string): void {
  const s = sessions.get(id);
  if (!s) return;
  keysWaiting = !s.term && s.host.getClientRects().length ? id : null;
  s.term?.focus();
}

// Loads xterm.js; then the shown sessions get their terminals (the current
// one takes the keys if it was given them meanwhile, as when it was
// selected) and `then` runs.
function awaitXterm(then?: () => void): void {
  if (then) afterXterm.push(then);
  if (awaitingXterm) return;
  awaitingXterm = true;
  xtermParts.load().then(
    () => {
      awaitingXterm = false;
      layout();
      const waiting = keysWaiting;
      keysWaiting = null;
      const focusFree = !document.activeElement || document.activeElement === document.body;
      if (focusFree && nav.view === "session" && waiting && waiting === current) sessions.get(current)?.term?.focus();
      for (const f of afterXterm.splice(0)) f();
    },
    (e: unknown) => {
      awaitingXterm = false;
      afterXterm.length = 0;
      opensWaiting.clear();
      tapsWaiting.clear();
      keysWaiting = null;
      toast(errorSentence(`Could not load the terminal`, e), { error: true });
    },
  );
}

// Makes the web links of a terminal's lines clickable.
export function provideWebLinks(term: Terminal, activate: (url: string, ev: MouseEvent) => void): void {
  term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
      callback(
        webLinks(line).map((l) => ({
          range: { start: { x: l.start + 1, y }, end: { x: l.end, y } },
          text: l.url,
          activate: (ev: MouseEvent) => activate(l.url, ev),
        })),
      );
    },
  });
}

// Opens a path that a session's output names, in that session's folder.
function openSessionPath(s: ShellSession, path: string): void {
  const r = ws.state.sessions.find((x) => x.id === s.id);
  const host = r && typeof r.host === "string" && r.host ? r.host : null;
  const folder = host && typeof r?.rcwd === "string" && r.rcwd ? r.rcwd : s.folder;
  void openFileRequest({ folder, host, path, from: "terminal" }).catch((e: unknown) =>
    toast(errorSentence(`Could not open ${path}`, e), { error: true }),
  );
}

function copyLink(url: string): void {
  void navigator.clipboard.writeText(url).then(
    () => toast("Link copied"),
    () => undefined,
  );
}

function openTerminalLink(url: string): void {
  void commands.openWebLink(url).catch(() => undefined);
}

function makeTerm(s: ShellSession, xterm: typeof import("./xterm")): Terminal {
  const id = s.id;
  const look = terminalLook();
  const term = new xterm.Terminal({
    fontFamily: withSymbols(look.fontFamily),
    fontSize: look.fontSize,
    lineHeight: LINE_HEIGHT,
    cursorBlink: true,
    cols: s.size.cols,
    rows: s.size.rows,
    scrollback: s.parked ? PARKED_SCROLLBACK : SCROLLBACK,
    theme: lookTheme(look),
    // The find bar marks its matches with decorations.
    allowProposedApi: true,
  });
  const fit = new xterm.FitAddon();
  term.loadAddon(fit);
  const search = new xterm.SearchAddon({ highlightLimit: 1000 });
  term.loadAddon(search);
  search.onDidChangeResults((r) => {
    if (current === id) findCount(r.resultIndex, r.resultCount);
  });
  s.term = term;
  s.fit = fit;
  s.search = search;
  term.open(s.host);
  keysForTerminal(term);
  xterm.drawWithWebgl(term);
  // Web links in the output open in the browser (Shift-click copies one);
  // file paths relative to the session's folder open in the editor.
  provideWebLinks(term, (url, ev) => (ev.shiftKey ? copyLink(url) : openTerminalLink(url)));
  term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
      callback(
        pathLinks(line).map((l) => ({
          range: { start: { x: l.start + 1, y }, end: { x: l.end, y } },
          text: l.path,
          activate: () => openSessionPath(s, l.path),
        })),
      );
    },
  });
  term.onData((d) => onInput(s, d));
  term.onSelectionChange(() => {
    if (!terminalLook().copyOnSelect || !term.hasSelection()) return;
    navigator.clipboard.writeText(term.getSelection()).catch(() => undefined);
  });
  term.onResize(({ cols, rows }) => {
    s.size = { cols, rows };
    s.output.resize(cols, rows);
    // A start in flight sends its own size once its program runs.
    if (!s.ended && !s.starting) commands.resizePty(id, cols, rows).catch(() => undefined);
  });
  term.attachCustomKeyEventHandler((e) => {
    const bytes = replacedKeyInput(e, shortcuts.control);
    if (bytes === null) return true;
    e.preventDefault();
    if (e.type === "keydown") onInput(s, bytes);
    return false;
  });
  if (s.host.hidden) setSheets(s, false);
  return term;
}

// The computer a terminal's session now runs on (it moved), as its start
// failures name it: a host's label, or none for this computer.
export function setTerminalWhere(id: string, where: string | null): void {
  const s = sessions.get(id);
  if (s) s.where = where || "this computer";
}

export type TerminalState = "starting" | "running" | "ended";

export function terminalState(id: string): TerminalState | null {
  const s = sessions.get(id);
  return s ? stateOf(s) : null;
}

const stateOf = (s: ShellSession): TerminalState => (s.starting ? "starting" : s.ended ? "ended" : "running");

// Every change of a terminal's state is drawn; the time it changed is kept
// then.
function noteState(s: ShellSession): void {
  const now = stateOf(s);
  if (s.stateAt.state !== now) s.stateAt = { state: now, at: Date.now() };
}

// Since when the terminal is in its state, and since when it is open in
// this page; 0 for an unknown id.
export function terminalSince(id: string): number {
  const s = sessions.get(id);
  if (!s) return 0;
  noteState(s);
  return s.stateAt.at;
}

export function terminalOpenedAt(id: string): number {
  return sessions.get(id)?.openedAt ?? 0;
}

// The session was renamed: its tab and its start failures use the new name.
export function renameTerminal(id: string, name: string): void {
  const s = sessions.get(id);
  if (!s || s.name === name) return;
  s.name = name;
  drawSoon();
}

// Settles once the start under way (if any) has ended, either way.
export function startSettled(id: string): Promise<void> {
  return sessions.get(id)?.starting ?? Promise.resolve();
}

// Starts a terminal that waits for Enter (a restored session's).
// A line of the app's own in a session's terminal.
export function showInTerminal(id: string, text: string): void {
  const s = sessions.get(id);
  if (s) show(s, text);
}

export function startTerminal(id: string): void {
  const s = sessions.get(id);
  if (s && s.ended && !s.starting) void start(s);
}

// Shows the terminal in the session view.
export function showTerminal(id: string): boolean {
  if (!sessions.has(id)) return false;
  select(id);
  return true;
}

// In a split, makes the half showing this terminal the one that takes the
// keys; false when the terminal is not a half of the split.
export function focusHalf(id: string): boolean {
  if (!halves?.includes(id)) return false;
  if (current !== id) select(id);
  return true;
}

// Starts the terminal's program again when it has ended; the answer says
// whether the start succeeded.
export async function restartTerminal(id: string): Promise<boolean> {
  const s = sessions.get(id);
  if (!s) return false;
  if (!s.ended || s.starting) return false;
  s.failed = undefined;
  await start(s);
  return !s.ended;
}

// Why the terminal's last start failed, as its error said; none when it
// started or never failed.
export function startFailure(id: string): string | null {
  return sessions.get(id)?.failed ?? null;
}

// The host a session runs on: as its record says, else as its terminal
// was opened.
function hostOf(id: string, s = sessions.get(id)): string | null {
  const r = ws.state.sessions.find((x) => x.id === id);
  return r && typeof r.host === "string" && r.host ? r.host : (s?.alias ?? null);
}

// Ends the program, on its host too (also one whose terminal here has
// already ended); the terminal stays and Enter starts it again. With
// `detach` the program is only let go of (a session on a host goes on
// running there). With `again` a start follows at once, and the terminal
// does not say the program ended.
export async function killTerminal(id: string, detach = false, again = false): Promise<void> {
  const s = sessions.get(id);
  if (s?.viewOnly) return;
  const host = hostOf(id, s);
  const ask = endRequest(!s || s.ended, host, detach);
  if (!s || s.ended) {
    if (ask) await commands.killPty(id, host).catch(() => undefined);
    return;
  }
  if (s.starting && ask) s.lateEnd = ask;
  const exited = new Promise<void>((done) => (s.exitAwaited = done));
  const asked = await (ask === "detach" ? commands.detachPty(id) : commands.killPty(id, host)).then(
    () => true,
    () => false,
  );
  if (!s.exitSeen) {
    s.exitSeen = true;
    s.ended = true;
    // The last output comes before the line, unless its stream hangs on.
    if (s.streaming) await Promise.race([s.streaming, new Promise((res) => setTimeout(res, 2000))]);
    if (!again) show(s, ENDED_LINE);
    drawTabs(s);
    // Its "pty-exit" finds the end already handled: those that follow the
    // session hear of it here. A let-go program has not ended, and one
    // started again at once has no end to tell.
    if (!again && !detach) for (const fn of endListeners) fn({ id, reason: null, sentence: "", where: s.where });
  }
  // An ended program's "pty-exit" names only the id and comes once the page has
  // its last output: a start made before it came would take it for its own
  // end. A kill waits for it (at most 3 s); a let-go terminal sends none.
  if (asked && !detach) await Promise.race([exited, new Promise((res) => setTimeout(res, 3000))]);
  s.exitAwaited = undefined;
}

// Sets a resting session's terminal aside: its program is ended (on a host
// only let go of) without the ended line, and it keeps less scrollback
// until it starts again.
export async function parkTerminal(id: string, detach = false): Promise<void> {
  const s = sessions.get(id);
  if (!s || s.ended || s.starting) return;
  s.parked = true;
  s.exitSeen = true;
  s.ended = true;
  if (s.term) s.term.options.scrollback = PARKED_SCROLLBACK;
  drawTabs(s);
  await (detach ? commands.detachPty(id) : commands.killPty(id)).catch(() => undefined);
}

// When the terminal's program last printed; 0 before it has, or for an
// unknown id.
export function terminalLastOutput(id: string): number {
  return sessions.get(id)?.lastOutput ?? 0;
}

// The text a terminal holds now, its scrollback included, wrapped lines
// joined; empty for an unknown id or one not drawn.
export function terminalText(id: string): string {
  const buf = sessions.get(id)?.term?.buffer.active;
  if (!buf) return "";
  let out = "";
  for (let y = 0; y < buf.length; y++) {
    const line = buf.getLine(y);
    if (!line) continue;
    out += (y && !line.isWrapped ? "\n" : "") + line.translateToString(true);
  }
  return out;
}

export function terminalParked(id: string): boolean {
  return sessions.get(id)?.parked === true;
}

// Its program could not be started: it ended without running.
export function terminalStartFailed(id: string): boolean {
  return sessions.get(id)?.failed !== undefined;
}

// Made to wait for Enter, it has not started a program yet.
export function terminalNeverStarted(id: string): boolean {
  const s = sessions.get(id);
  return !!s && !s.startedOnce && !s.viewOnly;
}

// Types into the running program, as if the person had.
export async function typeInto(id: string, data: string): Promise<void> {
  await commands.writePty(id, data);
  noteTyped(id, data);
}

// The rows a session's terminal screen shows after all its output so far;
// null when they cannot be read now.
export function readScreen(id: string): Promise<string[] | null> {
  const s = sessions.get(id);
  if (!s) return Promise.resolve(null);
  return s.output.screen(() => (s.term ? screenRows(s.term) : null));
}

// Settles once the output of a terminal whose program ended is all taken
// (its stream read to the end).
export async function outputTaken(id: string): Promise<void> {
  const s = sessions.get(id);
  if (s?.streaming) await s.streaming;
}

// Calls `fn` with every piece of the terminal's output until the answer is
// called. A terminal whose opening still waits for xterm.js is tapped too:
// its output is seen from its start.
export function tapOutput(id: string, fn: (bytes: Uint8Array) => void): () => void {
  const taps = sessions.get(id)?.taps ?? tapsWaiting.get(id);
  if (!taps) return () => undefined;
  taps.add(fn);
  return () => taps.delete(fn);
}

// A place in a terminal's output that follows it as lines scroll away;
// disposed once its line has left the scrollback.
export interface TermMark {
  readonly line: number;
  readonly isDisposed: boolean;
}

// Marks the terminal's cursor line as it is now.
export function markTerminal(id: string): TermMark | null {
  const s = sessions.get(id);
  if (!s || !termOf(s)) return null;
  return s.output.mark();
}

// Shows the terminal scrolled to a mark; false when the mark is gone.
export function scrollTerminalTo(id: string, mark: TermMark): boolean {
  const s = sessions.get(id);
  if (!s || mark.isDisposed || mark.line < 0) return false;
  select(id);
  s.output.scrollTo(mark);
  return true;
}

export function currentTerminal(): string | null {
  return current;
}

// The terminals the two halves of a split show; none without a split.
export function splitHalves(): readonly string[] {
  return halves ?? [];
}

// What each half of a split shows of its session: its conversation beside
// the terminal ("chat") or the terminal alone; none without a split.
export function splitModes(): readonly PaneMode[] {
  return halves ? halfModes : [];
}

// Sets what the half showing this terminal shows, leaving the other half as
// it is; false when the terminal is not a half of the split.
export function setSplitMode(id: string, mode: PaneMode): boolean {
  const half = halves?.indexOf(id) ?? -1;
  if (half < 0) return false;
  if (halfModes[half] !== mode) {
    halfModes = half === 0 ? [mode, halfModes[1]] : [halfModes[0], mode];
    layout();
    drawTabs(null);
  }
  return true;
}

export function closeTerminal(id: string): void {
  closeShell(id);
}

// Ends a session that is closed for good, on its host and as the
// Orchestrator when its record says so; settles once the core answered.
// `s` is its terminal when the table no longer holds it.
export function endSessionProgram(id: string, s = sessions.get(id)): Promise<void> {
  const r = ws.state.sessions.find((x) => x.id === id);
  return commands.killPty(id, hostOf(id, s), r?.queen === true).then(
    () => undefined,
    () => undefined,
  );
}

const closingListeners = new Set<(id: string) => void>();
// Told when a terminal is about to close, before its program is asked to end.
export function onTerminalClosing(fn: (id: string) => void): void {
  closingListeners.add(fn);
}

const closeListeners = new Set<(id: string, ended: Promise<void>) => void>();
// Told when a terminal is closed (its program is ended with it); `ended`
// settles once the end of its program was asked for and answered.
export function onTerminalClosed(fn: (id: string, ended: Promise<void>) => void): void {
  closeListeners.add(fn);
}

// Closed terminals whose program's end is still under way: a start under
// the same id before the core answered would be ended with it, and one made
// before the program's "pty-exit" came would take that for its own end.
const ending = new Map<string, Promise<void>>();
const closedExits = new Map<string, () => void>();

export function terminalEnded(id: string): Promise<void> {
  return ending.get(id) ?? Promise.resolve();
}

function closeShell(id: string): void {
  const s = sessions.get(id);
  if (!s) {
    // One still waiting for xterm.js to open is not opened any more.
    opensWaiting.delete(id);
    tapsWaiting.delete(id);
    if (keysWaiting === id) keysWaiting = null;
    return;
  }
  for (const fn of closingListeners) fn(id);
  sessions.delete(id);
  forgetShells([id]);
  const run = s.action;
  s.action = undefined;
  // Letting the stream go first frees what waits for this view at once.
  if (!s.viewOnly) letOutputGo(id);
  // A program still starting is ended once it runs.
  if (s.starting && !s.viewOnly) s.lateEnd = "kill";
  const ended = s.viewOnly ? Promise.resolve() : Promise.all([endSessionProgram(id, s), s.starting]).then(() => undefined);
  const exited = s.ended ? Promise.resolve() : new Promise<void>((done) => closedExits.set(id, done));
  const over = ended
    .then(() => Promise.race([exited, new Promise((res) => setTimeout(res, 3000))]))
    .then(() => {
      if (ending.get(id) === over) ending.delete(id);
      // A repair still hears of its program's end, however late it comes.
      if (!run) closedExits.delete(id);
    });
  ending.set(id, over);
  // A repair's session has ended once its program really has.
  if (run) void exited.then(() => run.exited(id));
  for (const fn of closeListeners) fn(id, ended);
  s.output.close();
  s.term?.dispose();
  resizes?.unobserve(s.host);
  s.host.remove();
  leaveShown(id);
}

// The terminal is shown no more: the other half of a split, else the one
// shown before it, else any other, is shown instead.
function leaveShown(id: string): void {
  const shown = shownOrder.indexOf(id);
  if (shown >= 0) shownOrder.splice(shown, 1);
  if (halves?.includes(id)) {
    const stays = halves[0] === id ? halves[1] : halves[0];
    endSplit(stays);
    current = null;
    select(stays);
    return;
  }
  if (current === id) current = null;
  const next = shownOrder[shownOrder.length - 1] ?? [...sessions.keys()].pop();
  if (next) select(next);
  else {
    closeFind();
    drawTabs(null);
  }
}

// The two halves of a split view (terminal ids) and the half that has the
// keys; none while the view shows one terminal.
let halves: [string, string] | null = null;
let keyHalf: 0 | 1 = 0;
type PaneMode = (typeof ws.state)["paneMode"];
// Both halves begin in the mode the view showed; each then keeps its own.
let halfModes: [PaneMode, PaneMode] = ["chat", "chat"];
// Terminals shown, the latest last: the other half of a new split.
const shownOrder: string[] = [];

function select(id: string): void {
  if (current && current !== id) closeFind();
  if (halves) {
    if (halves[1 - keyHalf] === id) keyHalf = keyHalf === 0 ? 1 : 0;
    else halves[keyHalf] = id;
  }
  current = id;
  shownOrder.splice(0, shownOrder.length, ...shownOrder.filter((x) => x !== id && sessions.has(x)), id);
  layout();
  drawTabs(null);
  giveKeys(id);
}

// The split goes into the workspace document when it changes, so that a
// restart shows it again; until this page splits, the stored one stays.
let keptSplit = "";
// The first half's share of the width: even for a new split, as stored for
// a restored one.
let splitRatio = 0.5;

function keepSplit(): void {
  if (!halves && !keptSplit) return;
  const split = halves ? { a: halves[0], b: halves[1], focus: keyHalf, ratio: splitRatio, modes: halfModes } : null;
  const key = JSON.stringify(split);
  if (key === keptSplit) return;
  keptSplit = key;
  ws.state.split = split;
  persist();
}

// Shows two open terminals side by side, the keys in half `focus`; false
// when either is not open.
export function showSplit(a: string, b: string, focus: 0 | 1, ratio = 0.5): boolean {
  if (a === b || !sessions.has(a) || !sessions.has(b)) return false;
  halves = [a, b];
  keyHalf = focus;
  splitRatio = ratio;
  halfModes = [ws.state.paneMode, ws.state.paneMode];
  select(halves[focus]);
  return true;
}

// Shows the current terminal, or both halves of a split.
function layout(): void {
  keepSplit();
  const area = document.getElementById("shell-area");
  area?.classList.toggle("is-split", !!halves);
  area?.style.setProperty("--split", String(splitRatio));
  for (const s of sessions.values()) {
    const half = halves ? halves.indexOf(s.id) : s.id === current ? 0 : -1;
    s.host.hidden = half < 0;
    if (halves && half >= 0) s.host.dataset.half = String(half);
    else delete s.host.dataset.half;
    s.host.classList.toggle("has-keys", !!halves && s.id === current);
    if (s.host.hidden && s.term) {
      s.output.setVisible(false);
      setSheets(s, false);
    }
  }
  for (const s of sessions.values())
    if (!s.host.hidden) {
      termOf(s);
      setSheets(s, true);
      fitSession(s);
      s.output.setVisible(true);
    }
  parsers?.setShown([...sessions.values()].filter((s) => !s.host.hidden).map((s) => s.id));
}

// xterm.js gives each terminal its colours and sizes as style sheets of its
// own (some 800 rules, for its element alone): a hidden terminal's leave the
// document, which then holds and matches against only the shown ones'. They
// stay the terminal's (it still writes them when the theme changes) and go
// back before it is drawn again.
function setSheets(s: ShellSession, shown: boolean): void {
  if (shown) {
    for (const [sheet, parent] of s.sheets ?? []) parent.appendChild(sheet);
    s.sheets = null;
    return;
  }
  if (s.sheets) return;
  s.sheets = [...s.host.querySelectorAll<HTMLStyleElement>(".xterm-screen > style")].map((el) => [el, el.parentElement!]);
  for (const [sheet] of s.sheets) sheet.remove();
}

// Ctrl+D: split the view beside the terminal shown before, or go to the
// other half.
function splitView(): boolean {
  if (!current) return false;
  if (halves) {
    select(halves[keyHalf === 0 ? 1 : 0]);
    return true;
  }
  const other = [...shownOrder].reverse().find((x) => x !== current && sessions.has(x));
  // With no other terminal open there is nothing to split beside.
  if (!other) return true;
  halves = [current, other];
  keyHalf = 0;
  splitRatio = 0.5;
  halfModes = [ws.state.paneMode, ws.state.paneMode];
  layout();
  drawTabs(null);
  giveKeys(current);
  return true;
}

// Ctrl+Shift+D: close the half that has the keys; the other one stays.
function closeHalf(): boolean {
  if (!halves) return false;
  const stays = halves[keyHalf === 0 ? 1 : 0];
  endSplit(stays);
  select(stays);
  return true;
}

// The half that stays goes on showing what it showed.
function endSplit(stays: string): void {
  ws.state.paneMode = halfModes[halves?.indexOf(stays) === 1 ? 1 : 0];
  halves = null;
}

// ------------------------------------------------------------------ find

const FIND_OPTIONS: ISearchOptions = {
  decorations: {
    matchBackground: "#f5c84c59",
    matchOverviewRuler: "#d9a520",
    activeMatchBackground: "#ff9e2ccc",
    activeMatchColorOverviewRuler: "#ff8c00",
  },
};

function findBar(): HTMLElement | null {
  return document.getElementById("term-find");
}

function findField(): HTMLInputElement | null {
  return document.getElementById("term-find-q") as HTMLInputElement | null;
}

function findCount(index: number, count: number): void {
  const el = document.getElementById("term-find-n");
  if (!el) return;
  const q = findField()?.value ?? "";
  el.textContent = !q ? "" : count === 0 ? "No match" : index >= 0 ? `${index + 1} of ${count}` : `${count} found`;
}

// Opens the find bar over the shown terminal; false when none is shown.
function openFind(): boolean {
  const s = current ? sessions.get(current) : undefined;
  const bar = findBar();
  if (!s || !bar || nav.view !== "session") return false;
  bar.hidden = false;
  const q = findField()!;
  q.focus();
  q.select();
  return true;
}

function closeFind(): void {
  const bar = findBar();
  if (!bar || bar.hidden) return;
  bar.hidden = true;
  for (const s of sessions.values()) s.search?.clearDecorations();
  findCount(-1, 0);
}

function searchOf(s: ShellSession): SearchAddon | null {
  termOf(s);
  return s.search;
}

// The next (older with `back`) match of what the find field holds.
function findStep(back: boolean): boolean {
  const s = current ? sessions.get(current) : undefined;
  if (!s || nav.view !== "session") return false;
  const bar = findBar();
  if (bar?.hidden) openFind();
  const q = findField()?.value ?? "";
  if (q) {
    const search = searchOf(s);
    const found = search && (back ? search.findPrevious(q, FIND_OPTIONS) : search.findNext(q, FIND_OPTIONS));
    if (!found) findCount(-1, 0);
  }
  return true;
}

function wireFind(bar: HTMLElement): void {
  const q = findField()!;
  q.addEventListener("input", () => {
    const s = current ? sessions.get(current) : undefined;
    if (!s) return;
    if (!q.value) {
      s.search?.clearDecorations();
      findCount(-1, 0);
      return;
    }
    if (!searchOf(s)?.findPrevious(q.value, { ...FIND_OPTIONS, incremental: true })) findCount(-1, 0);
  });
  bar.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      closeFind();
      if (current) giveKeys(current);
    } else if (ev.key === "Enter" && ev.target === q) {
      ev.preventDefault();
      // Enter goes back through the output, Shift+Enter forward.
      findStep(!ev.shiftKey);
    }
  });
  bar.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>("button[data-find]");
    if (!b) return;
    if (b.dataset.find === "close") {
      closeFind();
      if (current) giveKeys(current);
    } else findStep(b.dataset.find === "prev");
  });
}

function clearShown(): boolean {
  const s = current ? sessions.get(current) : undefined;
  if (!s) return false;
  termOf(s)?.clear();
  return true;
}

function terminalEntries(): RunnableEntry[] {
  if (nav.view !== "session" || !current) return [];
  const cmd = (text: string, run: () => void, kbd: string, note?: string): RunnableEntry => ({
    id: `cmd:${text}`,
    section: "Commands",
    label: text,
    note,
    run,
    kbd: kbd || undefined,
  });
  const out = [cmd(halves ? "Other half" : "Split", () => void splitView(), shortcuts.kbd("split"))];
  if (halves) out.push(cmd("Close split", () => void closeHalf(), shortcuts.kbd("split.close")));
  const find = [
    cmd("Find in the terminal", () => void openFind(), shortcuts.kbd("find")),
    cmd("Next match", () => void findStep(false), shortcuts.label("find.next", 0), "in the terminal, when it has focus"),
    cmd("Previous match", () => void findStep(true), shortcuts.label("find.next", 1), "in the terminal, when it has focus"),
    cmd("Clear the terminal", () => void clearShown(), shortcuts.kbd("terminal.clear")),
  ];
  return [...out.map((e) => ({ ...e, slot: "split" as const })), ...find.map((e) => ({ ...e, slot: "find" as const }))];
}

// ------------------------------------------------------------------ events

type PtyOutput = PayloadOf<"pty-output">;
type PtyExit = PayloadOf<"pty-exit">;

// Settles once the terminal has parsed the output: the core waits for that
// before it reads more of a program that prints faster than the terminal.
function onOutput(p: PtyOutput): Promise<void> | undefined {
  const s = sessions.get(p.id);
  return s ? take(s, base64Bytes(p.data)) : undefined;
}

// The core tells the end once the stream's last bytes were handed over;
// the line follows them into the terminal.
async function onExit(p: PtyExit): Promise<void> {
  // The end of a closed terminal's program.
  const closed = closedExits.get(p.id);
  if (closed) {
    closedExits.delete(p.id);
    return closed();
  }
  const s = sessions.get(p.id);
  if (s?.exitAwaited) {
    s.exitAwaited();
    s.exitAwaited = undefined;
  }
  if (!s || s.exitSeen) return;
  s.exitSeen = true;
  s.ended = true;
  if (s.streaming) await s.streaming;
  const sentence = p.reason ? failedStartSentence(s.name, p.reason, s.where, s.orchestrator) : "";
  show(s, p.reason ? failedStartLine(sentence) : ENDED_LINE);
  drawTabs(s);
  for (const fn of endListeners) fn({ id: s.id, reason: p.reason ?? null, sentence, where: s.where });
  // A quick program can end before its start is confirmed: who follows it
  // hears of the start first.
  if (s.starting) await s.starting;
  const run = s.action;
  s.action = undefined;
  run?.exited(s.id);
}

// A session on this computer that runs one repair of the companion tool,
// shown in the session view.
export function openActionShell(folder: string, name: string, action: ActionRun): void {
  navigate("session");
  openShell(folder, name, action);
}

// ------------------------------------------------------------------ markup

// The team stop's notice over an agent's terminal whose program does not
// run (ended, parked or not started); its buttons act as in a chat.
function drawStopNotice(s: ShellSession): void {
  const html = s.agent && s.ended && !s.starting ? stoppedChatNotice() : "";
  let el = s.host.querySelector<HTMLElement>(":scope > .term-stopped");
  if (!html) {
    el?.remove();
    return;
  }
  if (!el) {
    el = document.createElement("div");
    el.className = "term-stopped";
    el.setAttribute("role", "status");
    el.addEventListener("click", chatNoticeClick);
    s.host.appendChild(el);
  }
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The stop notices to draw again: those of the sessions that changed, or
// all of them.
let noticesDue: Set<ShellSession> | "all" = new Set();
let stripDue = false;

function drawStopNotices(): void {
  noticesDue = "all";
  drawSoon();
}

// Tells those that follow the terminals at once; the tab strip and the
// stop notices (of `changed`, none for null, else of every session) are
// drawn once for everything that changes in this turn of the page:
// sessions restored or started together draw them once, not once each.
function drawTabs(changed?: ShellSession | null): void {
  if (changed) noteState(changed);
  if (changed === undefined) noticesDue = "all";
  else if (changed && noticesDue !== "all") noticesDue.add(changed);
  for (const fn of changeListeners) fn();
  drawSoon();
}

function drawSoon(): void {
  if (stripDue) return;
  stripDue = true;
  queueMicrotask(drawStrip);
}

function drawStrip(): void {
  stripDue = false;
  const due = noticesDue === "all" ? [...sessions.values()] : [...noticesDue].filter((s) => sessions.get(s.id) === s);
  noticesDue = new Set();
  for (const s of due) drawStopNotice(s);
  const strip = document.getElementById("shell-tabs");
  if (!strip) return;
  const items = [...sessions.values()].map((s) => ({
    id: s.id,
    label: s.ended && !s.starting && !s.viewOnly ? `${s.name} (ended)` : s.name,
    title: s.folder,
  }));
  strip.innerHTML = items.length
    ? tabs({ id: "shell-tablist", label: "Shell sessions", active: current ?? "", closable: true, items })
    : "";
  document.getElementById("shell-empty")!.hidden = items.length > 0;
}

function viewMarkup(): string {
  return (
    `<div class="shell-view">` +
    `<form id="shell-form" class="shell-bar">` +
    input({ id: "shell-folder", label: "Folder", placeholder: "Folder", mono: true, size: "sm" }) +
    button({ id: "shell-open", label: "Open shell", icon: "terminal", type: "submit", size: "sm" }) +
    `</form>` +
    `<div id="shell-tabs"></div>` +
    `<p id="shell-empty" class="shell-empty muted">Open a shell in a folder on this computer.</p>` +
    `<div id="shell-area" class="shell-area">` +
    `<div id="term-find" class="find-bar" role="search" aria-label="Find in the terminal" hidden>` +
    `<input id="term-find-q" class="ui-input" type="text" placeholder="Find in the terminal" aria-label="Find in the terminal" spellcheck="false" autocomplete="off">` +
    `<span id="term-find-n" class="find-n" role="status"></span>` +
    iconButton({ icon: "chevronUp", label: "Older match (Enter)", size: "sm", data: { find: "prev" } }) +
    iconButton({ icon: "chevron", label: "Newer match (Shift+Enter)", size: "sm", data: { find: "next" } }) +
    iconButton({ icon: "close", label: "Close (Esc)", size: "sm", data: { find: "close" } }) +
    `</div></div>` +
    `</div>`
  );
}

function showShellView(): void {
  navigate("session");
  const field = document.getElementById("shell-folder") as HTMLInputElement | null;
  if (field && !field.value) field.value = appInfo.home || "";
  if (current) giveKeys(current);
  else field?.focus();
}

// Fills the session view once the frame is in the page.
export function mountShellSessions(view: HTMLElement): void {
  view.innerHTML = viewMarkup();
  const compose = document.querySelector(".compose-a");
  if (compose) compose.insertAdjacentHTML("beforeend", button({ id: "compose-shell", label: "Open a shell", icon: "terminal" }));
  document.getElementById("compose-shell")?.addEventListener("click", showShellView);

  document.getElementById("shell-form")!.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const field = document.getElementById("shell-folder") as HTMLInputElement;
    const folder = expandHome(field.value, appInfo.home || "") || appInfo.home || "/";
    openShell(folder);
  });
  document.getElementById("shell-tabs")!.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const close = t.closest<HTMLElement>("[data-close]");
    if (close) return closeShell(close.dataset.close!);
    const tab = t.closest<HTMLElement>(".ui-tab[data-id]");
    if (tab) select(tab.dataset.id!);
  });
  sizeWatch().observe(document.getElementById("shell-area")!);
  wireFind(findBar()!);
  // A click into a half gives it the keys.
  document.getElementById("shell-area")!.addEventListener("mousedown", (ev) => {
    const host = (ev.target as Element).closest<HTMLElement>(".shell-term[data-half]");
    if (host?.dataset.id && host.dataset.id !== current) select(host.dataset.id);
  });
  const otherFind = keyHooks.openFind;
  keyHooks.openFind = () => openFind() || otherFind();
  keyHooks.findStep = findStep;
  keyHooks.split = splitView;
  keyHooks.closeSplit = closeHalf;
  registerPaletteEntries(terminalEntries);
  setTerminalFocuser(() => {
    const term = nav.view === "session" && current ? sessions.get(current)?.term : undefined;
    if (!term?.element?.isConnected || !term.element.getClientRects().length) return false;
    term.focus();
    return true;
  });
  // Every open terminal takes the Appearance settings at once.
  onTerminalLook((look) => {
    for (const s of sessions.values()) {
      if (!s.term) continue;
      s.term.options.fontFamily = withSymbols(look.fontFamily);
      s.term.options.fontSize = look.fontSize;
      fitSession(s);
    }
  });
  onChatNoticeChange(drawStopNotices);
  // Leaving the session view closes the find bar.
  onRender(() => {
    if (nav.view !== "session") closeFind();
  });
  // The palette and the area round the terminals follow the theme, the
  // computer's appearance under "System" and an imported profile.
  onTerminalColours((theme) => {
    for (const s of sessions.values()) if (s.term) s.term.options.theme = theme;
    paintArea(theme);
  });

  if (!hasBridge()) return;
  void listen("pty-output", onOutput);
  void listen("pty-exit", (p) => void onExit(p));
}
