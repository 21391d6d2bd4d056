// The terminal view's rules that need no page: sizes, replaced keys, the
// Base64 payload of "pty-output", reading the output stream, the pace of
// output into the terminal and the texts written into an ended terminal.

import type { StreamAnswer } from "../../core/ipc";

export interface Size {
  cols: number;
  rows: number;
}

export const DEFAULT_SIZE: Size = { cols: 120, rows: 36 };

// The size for a fit proposal, or null when the proposal is too small to
// trust (the element is hidden or still being laid out).
export function fittedSize(proposed: Size | undefined, rowsThatFit: number): Size | null {
  // A view not laid out yet proposes nothing, or NaN from its computed size.
  if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows) || proposed.cols <= 10 || proposed.rows <= 2)
    return null;
  if (!Number.isFinite(rowsThatFit)) return null;
  return { cols: Math.max(20, proposed.cols - 2), rows: Math.max(2, Math.min(proposed.rows, rowsThatFit)) };
}

// The first size of a start: this terminal's own when its view shows it,
// else that of another open terminal (one shown now first, by its fitted
// size), else 120 x 36.
export function startSize(own: Size | null, others: ReadonlyArray<{ shown: Size | null; size: Size }>): Size {
  return own ?? others.find((o) => o.shown)?.shown ?? others[0]?.size ?? DEFAULT_SIZE;
}

// The Shell view's shells as the local store keeps them: entries with an
// id, a name and a folder, each id once.
export function storedShells(text: string | null): Array<{ id: string; name: string; folder: string }> {
  let v: unknown;
  try {
    v = JSON.parse(text ?? "null");
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const out: Array<{ id: string; name: string; folder: string }> = [];
  for (const e of v as unknown[]) {
    if (!e || typeof e !== "object") continue;
    const { id, name, folder } = e as Record<string, unknown>;
    if (typeof id !== "string" || !id || typeof name !== "string" || typeof folder !== "string" || !folder) continue;
    if (!out.some((o) => o.id === id)) out.push({ id, name, folder });
  }
  return out;
}

export interface KeyLike {
  key: string;
  type: string;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

// The main modifier (Command on macOS, Control elsewhere) and Alt with the
// arrows and Backspace move or delete by line or word as terminal programs
// expect; null for every other key.
export function replacedKeyInput(e: KeyLike, control = false): string | null {
  if (e.type !== "keydown" || e.shiftKey) return null;
  const main = control ? e.ctrlKey && !e.metaKey : e.metaKey && !e.ctrlKey;
  if (main && !e.altKey) {
    if (e.key === "ArrowLeft") return "\x01";
    if (e.key === "ArrowRight") return "\x05";
    if (e.key === "Backspace") return "\x15";
  } else if (e.altKey && !e.ctrlKey && !e.metaKey) {
    if (e.key === "ArrowLeft") return "\x1bb";
    if (e.key === "ArrowRight") return "\x1bf";
    if (e.key === "Backspace") return "\x1b\x7f";
  }
  return null;
}

// Bytes, not text: a chunk may end inside a character that the next one
// completes, and the terminal joins them.
export function base64Bytes(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The terminal drops output when too much waits in it, so output is handed
// over as it parses what it already has.
export const TERMINAL_BUDGET = 1 << 20;
// The terminal parses each write whole before it looks at the clock, so
// large output goes in in slices it parses within a frame: typing and
// drawing are not held up behind megabytes of output.
export const WRITE_SLICE = 1 << 16;

// Output on its way into one terminal, in order. Output from the core is
// answered with a promise that settles once the terminal has parsed it (or
// is gone): the core holds back a program that prints faster than that, so
// output never piles up in the page.
export class OutputPacer {
  private backlog: { bytes: Uint8Array; parsed?: () => void }[] = [];
  private inTerminal = 0; // bytes handed to the terminal and not yet parsed
  private readonly waiting = new Set<() => void>();

  constructor(
    private readonly write: (bytes: Uint8Array, parsed: () => void) => void,
    private readonly budget = TERMINAL_BUDGET,
    private readonly slice = WRITE_SLICE,
  ) {}

  // Text of our own, after the output that came before it (`parsed` once
  // it is parsed, or not wanted any more).
  show(bytes: Uint8Array, parsed?: () => void): void {
    this.backlog.push({ bytes, parsed });
    this.pump();
  }

  take(bytes: Uint8Array): Promise<void> {
    return new Promise((resolve) => {
      const parsed = () => {
        this.waiting.delete(parsed);
        resolve();
      };
      this.waiting.add(parsed);
      // The piece counts as parsed with its last slice.
      for (let at = 0; at < bytes.length; at += this.slice) {
        const end = Math.min(at + this.slice, bytes.length);
        this.backlog.push({ bytes: bytes.subarray(at, end), parsed: end === bytes.length ? parsed : undefined });
      }
      if (!bytes.length) this.backlog.push({ bytes, parsed });
      this.pump();
    });
  }

  // Bytes handed over and not yet parsed.
  get queued(): number {
    return this.inTerminal + this.backlog.reduce((sum, b) => sum + b.bytes.length, 0);
  }

  // What has not gone into the terminal yet is not wanted any more.
  drop(): void {
    const dropped = this.backlog;
    this.backlog = [];
    for (const { parsed } of dropped) parsed?.();
  }

  // The terminal is gone: nothing waits for it any more.
  close(): void {
    this.backlog = [];
    for (const parsed of [...this.waiting]) parsed();
  }

  private pump(): void {
    while (this.inTerminal < this.budget && this.backlog.length) {
      const { bytes, parsed } = this.backlog.shift()!;
      this.inTerminal += bytes.length;
      this.write(bytes, () => {
        this.inTerminal -= bytes.length;
        parsed?.();
        this.pump();
      });
    }
  }
}

// Output the page may have taken from a stream and not parsed yet, beside
// the newest answer, and still ask for more of it. Small pieces (an echo
// among many printing sessions) then go in as they come instead of each
// waiting for the parser to catch up with the one before; a flood's
// answers are larger, so one of them is read ahead at most.
export const READ_AHEAD = 256 << 10;

// One stream's part of an answer for all streams: the core frames each as
// the name's length (4 bytes, little-endian), the name, 1 when the stream
// ended with these bytes (else 0), the bytes' length (4 bytes), the bytes.
export interface GatheredPiece {
  name: string;
  bytes: Uint8Array;
  end: boolean;
}

const nameDecoder = new TextDecoder();

export function gatheredPieces(data: Uint8Array): GatheredPiece[] {
  const out: GatheredPiece[] = [];
  let at = 0;
  const cut = () => new Error("The terminal output arrived cut short.");
  const u32 = () => {
    if (at + 4 > data.length) throw cut();
    const n = (data[at]! | (data[at + 1]! << 8) | (data[at + 2]! << 16) | (data[at + 3]! << 24)) >>> 0;
    at += 4;
    return n;
  };
  while (at < data.length) {
    const k = u32();
    if (at + k + 1 > data.length) throw cut();
    const name = nameDecoder.decode(data.subarray(at, at + k));
    at += k;
    const end = data[at++] === 1;
    const n = u32();
    if (at + n > data.length) throw cut();
    out.push({ name, bytes: data.subarray(at, at + n), end });
    at += n;
  }
  return out;
}

interface GatheredStream {
  take: (bytes: Uint8Array) => Promise<void>;
  prompt: () => boolean;
  unparsed: { size: number; done: boolean }[];
  held: number;
  skipped: boolean;
  last: Promise<void>;
  settle: () => void;
}

// Reads the output streams of all sessions with one ask at a time for all
// of them, each into its terminal, until its end: fifty printing sessions
// cost the page one answer for all instead of one answer each, and under
// load the answers grow rather than their number. A stream whose older
// answers still hold more than `ahead` bytes not parsed is left out of the
// asks until its terminal catches up, so the core holds its program back
// while the others go on. Soon after an answer the core waits a little
// for more, but for the streams an ask names as prompt: those whose
// `prompt` says a key's echo is on its way.
// Each stream is handed views into the answer: what is kept is copied.
export class GatheredReader {
  private readonly streams = new Map<string, GatheredStream>();
  private asks = 0;
  private running = false;
  private prompted: string[] = []; // by the newest ask

  constructor(
    private readonly read: (skip: string[], prompt: string[]) => Promise<StreamAnswer>,
    private readonly ahead = READ_AHEAD,
  ) {}

  // Settles once the stream's last bytes are parsed, or it was let go.
  add(name: string, take: (bytes: Uint8Array) => Promise<void>, prompt: () => boolean = () => false): Promise<void> {
    this.remove(name);
    let settle: () => void = () => undefined;
    const ended = new Promise<void>((resolve) => (settle = resolve));
    this.streams.set(name, { take, prompt, unparsed: [], held: 0, skipped: false, last: Promise.resolve(), settle });
    if (!this.running) this.ask();
    return ended;
  }

  // The stream's `prompt` turned true: an ask that does not name it is
  // made again (the core answers the older one with nothing).
  hurry(name: string): void {
    const g = this.streams.get(name);
    if (!g || !this.running || g.skipped || this.prompted.includes(name) || !g.prompt()) return;
    this.ask();
  }

  // The stream was let go: what still comes for it is dropped.
  remove(name: string): void {
    const g = this.streams.get(name);
    if (!g) return;
    this.streams.delete(name);
    g.settle();
  }

  private behind(g: GatheredStream): boolean {
    while (g.unparsed.length && g.unparsed[0]!.done) g.held -= g.unparsed.shift()!.size;
    const newest = g.unparsed[g.unparsed.length - 1];
    return g.unparsed.length > 1 && g.held - newest!.size > this.ahead;
  }

  private ask(): void {
    const skip: string[] = [];
    const prompt: string[] = [];
    for (const [name, g] of this.streams) {
      g.skipped = this.behind(g);
      if (g.skipped) skip.push(name);
      else if (g.prompt()) prompt.push(name);
    }
    // Every stream waits for its parser: the first to catch up asks, and
    // a stream added asks.
    if (this.streams.size > 0 && skip.length === this.streams.size) {
      this.running = false;
      return;
    }
    const n = ++this.asks;
    this.running = true;
    this.prompted = prompt;
    this.read(skip, prompt).then(
      (answer) => {
        if (answer.bytes.length) this.hand(answer.bytes);
        // The page's streams went away at once.
        if (answer.end) return this.stop();
        if (n === this.asks) this.ask();
      },
      () => this.stop(),
    );
  }

  private stop(): void {
    this.running = false;
    for (const name of [...this.streams.keys()]) this.remove(name);
  }

  private hand(data: Uint8Array): void {
    let pieces: GatheredPiece[];
    try {
      pieces = gatheredPieces(data);
    } catch (e) {
      console.error("terminal output", e);
      return;
    }
    for (const { name, bytes, end } of pieces) {
      const g = this.streams.get(name);
      if (!g) continue;
      if (bytes.length) {
        const piece = { size: bytes.length, done: false };
        g.unparsed.push(piece);
        g.held += piece.size;
        g.last = g.take(bytes).then(() => {
          piece.done = true;
          // Caught up: asked for again.
          if (g.skipped && this.streams.get(name) === g && !this.behind(g)) this.ask();
        });
      }
      if (end) {
        this.streams.delete(name);
        void g.last.then(g.settle);
      }
    }
  }
}

// What ending a session's terminal asks of the core: with `detach` a
// session on a host is only let go of (its agent goes on there); else its
// program is ended, on its host too. A terminal that has already ended asks
// nothing, unless its session is on a host, where its agent may still run
// (a parked session, or one whose link was given up).
export function endRequest(ended: boolean, host: string | null, detach: boolean): "detach" | "kill" | null {
  if (ended) return host && !detach ? "kill" : null;
  return detach ? "detach" : "kill";
}

export const ENDED_LINE = "\r\n\x1b[2m[process ended \u2014 press Enter to restart]\x1b[0m\r\n";

// `who` is the session's name, or the Orchestrator for her own session;
// `where` is the host's label, or "this computer".
export function failedStartSentence(name: string, reason: string, where = "this computer", orchestrator = false): string {
  const who = orchestrator ? "The Orchestrator" : `\u201c${name}\u201d`;
  return `${who} could not start on ${where}: ${reason} Press Enter in the terminal to try again.`;
}

export function failedStartLine(sentence: string): string {
  return `\r\n\x1b[31m${sentence}\x1b[0m\r\n`;
}

export function couldNotStartLine(error: string): string {
  return `\x1b[31mCould not start: ${error}\x1b[0m\r\n`;
}

export function folderName(folder: string): string {
  const parts = folder.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || "/";
}

// JavaScriptCore collects garbage only as the thread allocates again: the
// cells of a terminal let go of stayed in memory for minutes, hundreds of
// MiB for a few full scrollbacks. A short run of throwaway allocations
// after a large terminal is let go of gets them collected; `cells` small
// ones per round, a few rounds apart.
// The pieces one after another in one array.
export function joinBytes(pieces: Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of pieces) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const junk: unknown[] = new Array(1024);
let collecting = false;

export function collectSoon(cells: number): void {
  if (collecting) return;
  collecting = true;
  let round = 0;
  const step = () => {
    for (let i = 0; i < cells; i++) junk[i & 1023] = [i, i];
    for (let i = 0; i < 32; i++) junk[i] = new ArrayBuffer(1 << 20);
    junk.fill(undefined);
    if (++round < 16) setTimeout(step, 200);
    else collecting = false;
  };
  setTimeout(step, 200);
}

// The web links in one line of terminal text, with their columns.
export function webLinks(line: string): Array<{ url: string; start: number; end: number }> {
  const out: Array<{ url: string; start: number; end: number }> = [];
  for (const m of line.matchAll(/https?:\/\/[^\s"'<>]+/g)) {
    const url = m[0].replace(/[.,;:!?)\]]+$/, "");
    out.push({ url, start: m.index!, end: m.index! + url.length });
  }
  return out;
}

// The relative file paths in one line of terminal text (a folder part, a
// name with an extension, an optional ":line" or ":line:col"), with their
// columns; paths inside web links are left to those.
export function pathLinks(line: string): Array<{ path: string; start: number; end: number }> {
  const web = webLinks(line);
  const out: Array<{ path: string; start: number; end: number }> = [];
  for (const m of line.matchAll(/(?:\.{1,2}\/)?[\w@+-][\w@.+-]*(?:\/[\w@.+-]+)+\.[A-Za-z][\w]{0,9}(?::\d+(?::\d+)?)?/g)) {
    const start = m.index!;
    const end = start + m[0].length;
    const before = start > 0 ? line[start - 1] : "";
    if (before && /[\w/.~:@-]/.test(before)) continue;
    if (web.some((w) => start < w.end && end > w.start)) continue;
    out.push({ path: m[0], start, end });
  }
  return out;
}

// The rows the screen shows, as text without trailing blanks.
export function screenRows(t: {
  rows: number;
  buffer: { active: { baseY: number; getLine(y: number): { translateToString(trim: boolean): string } | undefined } };
}): string[] {
  const active = t.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < t.rows; y++)
    rows.push(
      active
        .getLine(active.baseY + y)
        ?.translateToString(true)
        .trimEnd() ?? "",
    );
  return rows;
}

// The technical symbols terminal programs draw and the chosen family lacks
// come from the faces the page carries, before the system's fallbacks. The
// chosen family comes first, a quoted name that may hold commas itself.
export function withSymbols(stack: string): string {
  const first = /^("(?:[^"\\]|\\.)*"|[^,]*)/.exec(stack)![0];
  return first + ', "Ondrel Mono Symbols"' + stack.slice(first.length);
}

// How many characters the line being typed at a program's prompt may hold
// after `data` is typed into it, counted from `count`: Enter, Ctrl+C and
// Ctrl+U end the line, Backspace takes one back; escape sequences (arrows,
// paste marks) and other control keys count for nothing.
export function typedLineAfter(count: number, data: string): number {
  // eslint-disable-next-line no-control-regex
  const keys = data.replace(/\x1b(?:\[[0-9;?]*[ -/]*[@-~]|O.|.)?/g, "");
  let n = count;
  for (const ch of keys) {
    if (ch === "\r" || ch === "\n" || ch === "\x03" || ch === "\x15") n = 0;
    else if (ch === "\x7f" || ch === "\b") n = Math.max(0, n - 1);
    else if (ch >= " ") n++;
  }
  return n;
}
