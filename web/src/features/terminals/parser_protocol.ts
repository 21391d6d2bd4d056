// Messages between the terminal view and its parser worker.

export type ToParser =
  | { op: "open"; id: string; cols: number; rows: number; scrollback: number }
  // The n-th write of the session (counted from 1).
  | { op: "write"; id: string; bytes: Uint8Array; n: number }
  | { op: "resize"; id: string; cols: number; rows: number }
  // The state after every write sent before: with all of the scrollback
  // when `full`, else the screen alone.
  | { op: "snapshot"; id: string; ask: number; full: boolean }
  // A mark at the cursor line after every write sent before.
  | { op: "mark"; id: string; mark: number }
  // The text of the screen's rows after every write sent before.
  | { op: "screen"; id: string; ask: number }
  // Whether the session is shown: a hidden one that stays quiet is kept in
  // a compact form.
  | { op: "hidden"; id: string; hidden: boolean }
  | { op: "close"; id: string };

export type FromParser =
  | { kind: "parsed"; id: string; n: number }
  // Several sessions' "parsed", each with its latest write.
  | { kind: "parsedAll"; upTo: [string, number][] }
  | { kind: "reply"; id: string; data: string }
  // The screen's rows, top to bottom, without trailing blanks; null for a
  // session kept packed (nothing printed since it was packed).
  | { kind: "screen"; id: string; ask: number; lines: string[] | null }
  | {
      kind: "snapshot";
      id: string;
      ask: number;
      // The writes it holds.
      upTo: number;
      // Written into a terminal, gives it this state (when full: it starts
      // with a reset) or this screen.
      data: string | Uint8Array;
      // A terminal given `data` parses further bytes as this one would.
      plain: boolean;
      full: boolean;
      // Marks and their lines (-1: gone with the scrollback).
      marks: [number, number][];
      cursorLine: number;
    };

// A packed session as a worker hands it to the worker that takes its place.
export interface HandedSession {
  id: string;
  cols: number;
  rows: number;
  scrollback: number;
  parsed: number;
  hidden: boolean;
  // Marks gone with the scrollback, not reported yet.
  gone: number[];
  data: Uint8Array;
  deflated: boolean;
  // The older lines, pieces of text deflated on their own or not yet,
  // oldest first: the whole state is the first two bytes of `data`, these
  // in turn, then the rest of `data`.
  cold: { data: Uint8Array; deflated: boolean; lines: number }[];
  coldLines: number;
  marks: [number, number][];
  cursorLine: number;
}

// Between the pool and a worker: a worker that holds nothing but packed
// states says it is spent (the cells it let go of may not be given back to
// the system for a long while), and its sessions are handed to a new one.
// Writes of several sessions on one worker go as one message ("writes"):
// their bytes one after another in one buffer, the i-th write's up to
// `ends[i]`.
export type ToWorker =
  | ToParser
  | { op: "handOver" }
  | { op: "adopt"; sessions: HandedSession[] }
  | { op: "writes"; ids: string[]; ns: number[]; ends: number[]; bytes: Uint8Array };

export type WriteMessage = Extract<ToParser, { op: "write" }>;

// The writes one message carries, in order.
export function writesOf(m: Extract<ToWorker, { op: "write" | "writes" }>): WriteMessage[] {
  if (m.op === "write") return [m];
  let at = 0;
  return m.ids.map((id, i) => {
    const end = m.ends[i]!;
    const bytes = m.bytes.subarray(at, end);
    at = end;
    return { op: "write", id, bytes, n: m.ns[i]! };
  });
}
// The hand-over: null when a session is no longer packed.
export type FromWorker = FromParser | { kind: "spent" } | { kind: "handOver"; sessions: HandedSession[] | null };

// The buffers to move rather than copy with the sessions.
export function handedBuffers(sessions: HandedSession[]): Transferable[] {
  return [...new Set(sessions.flatMap((s) => [s.data, ...s.cold.map((c) => c.data)].map((d) => d.buffer as ArrayBuffer)))];
}

const MOUSE_ENCODINGS: Record<string, string> = { SGR: "\x1b[?1006h", SGR_PIXELS: "\x1b[?1016h" };

// What a reset terminal needs after the serialized buffer to match the
// parser's: a hidden cursor and the mouse report encoding (neither moves
// the cursor).
export function restoreTail(cursorHidden: boolean, mouseEncoding: string): string {
  return (cursorHidden ? "\x1b[?25l" : "") + (MOUSE_ENCODINGS[mouseEncoding] ?? "");
}

// The worker's side of the messages: "parsed" of every write is gathered
// and sent once the worker's current task is done (as "parsedAll"), so
// that many printing sessions do not send the page a message for every
// piece each of them prints. Other messages go at once, after what was
// gathered before them.
export function gatherParsed(
  post: (m: FromWorker, transfer?: Transferable[]) => void,
  later: (fn: () => void) => void,
): (m: FromWorker, transfer?: Transferable[]) => void {
  let upTo = new Map<string, number>();
  let due = false;
  const flush = () => {
    due = false;
    if (!upTo.size) return;
    const all = [...upTo];
    upTo = new Map();
    post(all.length === 1 ? { kind: "parsed", id: all[0]![0], n: all[0]![1] } : { kind: "parsedAll", upTo: all });
  };
  return (m, transfer) => {
    if (m.kind === "parsed") {
      upTo.set(m.id, m.n);
      if (!due) {
        due = true;
        later(flush);
      }
      return;
    }
    flush();
    post(m, transfer);
  };
}
