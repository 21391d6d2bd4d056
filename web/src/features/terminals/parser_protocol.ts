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
  | { op: "close"; id: string };

export type FromParser =
  | { kind: "parsed"; id: string; n: number }
  | { kind: "reply"; id: string; data: string }
  | {
      kind: "snapshot";
      id: string;
      ask: number;
      // The writes it holds.
      upTo: number;
      // Written into a terminal, gives it this state (when full: it starts
      // with a reset) or this screen.
      data: string;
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
