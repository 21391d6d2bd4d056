// The terminals' parsers, run off the page's thread (parser_worker.ts):
// every byte of every session is parsed into a headless terminal, the
// state the visible terminal is brought up to date from while output
// floods (see feed.ts).
import { SerializeAddon } from "@xterm/addon-serialize";
import { Terminal } from "@xterm/headless";

import { type FromParser, type ToParser, restoreTail } from "./parser_protocol";

interface Parsed {
  term: Terminal;
  serialize: SerializeAddon;
  parsed: number; // writes parsed so far
  marks: Map<number, { line: number; isDisposed: boolean; dispose(): void }>;
}

// The headless terminal's inner state that the serializer leaves out; the
// names are xterm.js's own (the serializer itself reads `_core`).
interface InnerBuffer {
  ybase: number;
  scrollTop: number;
  scrollBottom: number;
  savedX: number;
  savedY: number;
  savedCurAttrData: { fg: number; bg: number };
  savedCharset?: unknown;
}
interface Core {
  buffer: InnerBuffer;
  buffers: { normal: InnerBuffer };
  coreService: { isCursorHidden: boolean };
  coreMouseService: { activeEncoding: string };
  _charsetService: { glevel: number; charset?: unknown };
  _inputHandler: { _parser: { currentState: number }; _utf8Decoder: { interim: Uint8Array }; _curAttrData: { fg: number; bg: number } };
}

// The serializer's parts, for the alternate screen on its own.
interface SerializeParts {
  _serializeBufferByScrollback(t: Terminal, buffer: unknown, scrollback: number | undefined): string;
  _serializeModes(t: Terminal): string;
}

// What a terminal showing an older state of this one is given to show the
// screen as it is now, leaving its scrollback alone: cheap enough for
// every frame while output floods.
const SCREEN_RESET =
  "\x1b[r\x1b[?6l\x1b[4l\x1b[?7h\x1b(B\x0f\x1b[0m" +
  "\x1b[?1l\x1b[?66l\x1b[?2004l\x1b[?45l\x1b[?1004l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1016l\x1b[?25h";

function screen(t: Terminal, parts: SerializeParts, core: Core): string {
  const alt = t.buffer.active.type === "alternate";
  return (
    (alt ? "\x1b[?1049h" : "\x1b[?1049l") +
    SCREEN_RESET +
    "\x1b[H\x1b[2J" +
    parts._serializeBufferByScrollback(t, t.buffer.active, 0) +
    parts._serializeModes(t).replace("\x1b[?6h", "") +
    restoreTail(core.coreService.isCursorHidden, core.coreMouseService.activeEncoding)
  );
}

function snapshot(post: (m: FromParser) => void, id: string, p: Parsed, full: boolean, ask: number): void {
  const t = p.term;
  const core = (t as unknown as { _core: Core })._core;
  const b = core.buffer;
  const parts = p.serialize as unknown as SerializeParts;
  const active = t.buffer.active;
  const alt = active.type === "alternate";
  const plainAttrs = (a: { fg: number; bg: number }) => a.fg === 0 && a.bg === 0;
  if (!full) {
    post({
      kind: "snapshot",
      id,
      ask,
      upTo: p.parsed,
      data: screen(t, parts, core),
      plain: false,
      full,
      marks: [],
      cursorLine: active.baseY + active.cursorY,
    });
    return;
  }
  let data = "\x1bc" + p.serialize.serialize({ excludeAltBuffer: true, excludeModes: true });
  // The alternate screen is entered with the attributes the normal one
  // saved (plain ones: see below).
  if (alt) data += "\x1b[0m\x1b[?1049h\x1b[H" + parts._serializeBufferByScrollback(t, t.buffer.alternate, undefined);
  // A saved cursor, put back where it was and with what it was saved with.
  const cursorX = active.cursorX;
  const saved = b.savedX !== 0 || b.savedY !== 0;
  const savedRow = b.savedY - b.ybase;
  const savedPlain = !saved || (savedRow >= 0 && cursorX < t.cols && plainAttrs(core._inputHandler._curAttrData));
  if (saved && savedPlain) data += `\x1b[${savedRow + 1};${b.savedX + 1}H\x1b7\x1b[${active.cursorY + 1};${cursorX + 1}H`;
  // Origin mode would move the cursor home; it is never plain (below).
  data +=
    parts._serializeModes(t).replace("\x1b[?6h", "") + restoreTail(core.coreService.isCursorHidden, core.coreMouseService.activeEncoding);
  // The visible terminal may parse the program's bytes itself again only
  // from a state it can be given whole.
  const plain =
    core._inputHandler._parser.currentState === 0 &&
    core._inputHandler._utf8Decoder.interim[0] === 0 &&
    core._charsetService.glevel === 0 &&
    core._charsetService.charset === undefined &&
    b.scrollTop === 0 &&
    b.scrollBottom === t.rows - 1 &&
    !t.modes.originMode &&
    savedPlain &&
    plainAttrs(b.savedCurAttrData) &&
    b.savedCharset === undefined &&
    plainAttrs(core.buffers.normal.savedCurAttrData);
  const marks: [number, number][] = [];
  for (const [n, m] of p.marks) {
    marks.push([n, m.isDisposed ? -1 : m.line]);
    if (m.isDisposed) p.marks.delete(n);
  }
  post({ kind: "snapshot", id, ask, upTo: p.parsed, data, plain, full, marks, cursorLine: active.baseY + active.cursorY });
}

// Handles the view's messages; answers go to `post`.
export function createParser(post: (m: FromParser) => void): (m: ToParser) => void {
  const terms = new Map<string, Parsed>();
  return (m) => {
    if (m.op === "open") {
      const term = new Terminal({ cols: m.cols, rows: m.rows, scrollback: m.scrollback, allowProposedApi: true });
      const serialize = new SerializeAddon();
      term.loadAddon(serialize as never);
      const p: Parsed = { term, serialize, parsed: 0, marks: new Map() };
      terms.set(m.id, p);
      // Answers to the program's questions (where is the cursor, what are
      // you) come from here; the visible terminal keeps its own to itself.
      term.onData((data) => post({ kind: "reply", id: m.id, data }));
      return;
    }
    const p = terms.get(m.id);
    if (!p) return;
    switch (m.op) {
      case "write":
        p.term.write(m.bytes, () => {
          p.parsed = m.n;
          post({ kind: "parsed", id: m.id, n: m.n });
        });
        break;
      case "resize":
        p.term.write(new Uint8Array(0), () => p.term.resize(m.cols, m.rows));
        break;
      case "snapshot":
        // After every write sent before the question.
        p.term.write(new Uint8Array(0), () => snapshot(post, m.id, p, m.full, m.ask));
        break;
      case "mark":
        p.term.write(new Uint8Array(0), () => {
          const marker = p.term.registerMarker(0);
          if (marker) p.marks.set(m.mark, marker);
        });
        break;
      case "close":
        p.term.dispose();
        terms.delete(m.id);
        break;
    }
  };
}
