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
// else the size the view last gave a terminal laid out alike, else 120 x 36.
export function startSize(own: Size | null, last: Size | null): Size {
  return own ?? last ?? DEFAULT_SIZE;
}

// The view sizes last given to terminals, by the layout they are shown in
// (beside a conversation or on their own).
export type ViewSizes = Record<string, Size>;

// The size for a terminal of `layout`: the one its layout last had, else
// another layout's (its height is the same).
export function viewSizeFor(sizes: ViewSizes, layout: string): Size | null {
  return sizes[layout] ?? Object.values(sizes)[0] ?? null;
}

// The view sizes as the local store keeps them, without any entry that is
// not a size a view can give.
export function storedSizes(text: string | null): ViewSizes {
  let v: unknown;
  try {
    v = JSON.parse(text ?? "null");
  } catch {
    return {};
  }
  const out: ViewSizes = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  const fits = (n: unknown, min: number): n is number => Number.isInteger(n) && (n as number) >= min && (n as number) <= 4096;
  for (const [layout, size] of Object.entries(v as Record<string, unknown>)) {
    if (!size || typeof size !== "object") continue;
    const { cols, rows } = size as Record<string, unknown>;
    if (fits(cols, 20) && fits(rows, 2)) out[layout] = { cols, rows };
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

  // Text of our own, after the output that came before it.
  show(bytes: Uint8Array): void {
    this.backlog.push({ bytes });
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

// Reads a session's output stream into its terminal until the stream ends
// (resolves) or can no longer be read (rejects). The next answer is asked
// for while the terminal parses the one before, but not before it has
// parsed the one before that: a view that falls behind stops asking, and
// the core then holds the program back. `rest`, told the size of each
// answer, may hold the next ask back a while.
export async function pumpStream(
  read: () => Promise<StreamAnswer>,
  take: (bytes: Uint8Array) => Promise<void>,
  rest?: (bytes: number) => Promise<void> | undefined,
): Promise<void> {
  let parsing: Promise<void> = Promise.resolve();
  for (;;) {
    const { bytes, end } = await read();
    const parsed = bytes.length ? take(bytes) : parsing;
    if (end) return parsed;
    await parsing;
    parsing = parsed;
    const resting = rest?.(bytes.length);
    if (resting) await resting;
  }
}

export const ENDED_LINE = "\r\n\x1b[2m[process ended \u2014 press Enter to restart]\x1b[0m\r\n";

// `where` is the host's label, or "this computer".
export function failedStartSentence(name: string, reason: string, where = "this computer"): string {
  return `\u201c${name}\u201d could not start on ${where}: ${reason} Press Enter in the terminal to try again.`;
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
