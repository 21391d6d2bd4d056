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
  // Whether the session is shown: a hidden one that stays quiet is kept in
  // a compact form.
  | { op: "hidden"; id: string; hidden: boolean }
  | { op: "close"; id: string };

export type FromParser =
  | { kind: "parsed"; id: string; n: number }
  // Several sessions' "parsed", each with its latest write.
  | { kind: "parsedAll"; upTo: [string, number][] }
  | { kind: "reply"; id: string; data: string }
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
export function gatherParsed(post: (m: FromParser) => void, later: (fn: () => void) => void): (m: FromParser) => void {
  let upTo = new Map<string, number>();
  let due = false;
  const flush = () => {
    due = false;
    if (!upTo.size) return;
    const all = [...upTo];
    upTo = new Map();
    post(all.length === 1 ? { kind: "parsed", id: all[0]![0], n: all[0]![1] } : { kind: "parsedAll", upTo: all });
  };
  return (m) => {
    if (m.kind === "parsed") {
      upTo.set(m.id, m.n);
      if (!due) {
        due = true;
        later(flush);
      }
      return;
    }
    flush();
    post(m);
  };
}
