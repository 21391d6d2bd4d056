// The terminals' parsers, run off the page's thread (parser_worker.ts):
// every byte of every session is parsed into a headless terminal, the
// state the visible terminal is brought up to date from while output
// floods (see feed.ts).
import { SerializeAddon } from "@xterm/addon-serialize";
import { Terminal } from "@xterm/headless";

import { collectSoon, joinBytes, screenRows } from "./logic";
import { type FromWorker, type HandedSession, handedBuffers, restoreTail, type ToWorker, writesOf } from "./parser_protocol";

type Marker = { line: number; isDisposed: boolean; dispose(): void };

interface ColdPiece {
  data: Uint8Array;
  deflated: boolean;
  lines: number;
}

// A session's state while it is hidden and quiet: what a reset terminal is
// given to be this one again (text with its attributes, a tenth or less of
// the cells it would fill), with its marks' lines and its cursor's, counted
// from the first of the older lines. The older lines stay the pieces they
// were kept as (`cold`, deflated on their own): the whole state is "\x1bc",
// those pieces in turn, then the rest of `data`. Packing a session holds no
// copy of its scrollback, and one made again keeps them as they are; fifty
// sessions that went quiet together each inflated and joined theirs, and
// took the web process 50–80 MiB higher in the seconds after.
// `data` is kept deflated (`deflated`) once that is done, in the
// background: a tenth again for most output.
interface Packed {
  data: Uint8Array;
  deflated: boolean;
  cold: ColdPiece[];
  coldLines: number;
  marks: Map<number, number>;
  cursorLine: number;
}

interface Parsed {
  term: Terminal | null; // null while packed
  serialize: SerializeAddon | null;
  cols: number;
  rows: number;
  scrollback: number;
  parsed: number; // writes parsed so far
  marks: Map<number, Marker>;
  gone: number[]; // marks gone with the scrollback, not reported yet
  packed: Packed | null;
  // The packed state a terminal is being made again from, while nothing
  // has changed it since: still the whole state.
  unpacked: Packed | null;
  hidden: boolean;
  busy: number; // writes and questions the terminal has not got to yet
  packTimer: ReturnType<typeof setTimeout> | null;
  // Messages that wait for the packed text to be inflated.
  held: ToWorker[] | null;
  // The oldest lines of the scrollback, as text with their attributes
  // (UTF-8: the serializer's text is a string of many small pieces, larger
  // than the cells it came from; deflated in the background; see
  // HOT_LINES), oldest first, and how many lines they hold.
  cold: ColdPiece[];
  coldLines: number;
  // Marks on those lines: their lines, counted from the first one.
  coldMarks: Map<number, number>;
  writing: number; // writes the terminal has not parsed yet
  // Lines printed lately, halved every SPILL_AFTER_MS, as of `flowAt`.
  flow: number;
  flowAt: number;
  // Lines past HOT_LINES (and a piece) still kept as cells while the
  // session floods (see FLOOD_LINES), and the timer that turns them into
  // text once it stops.
  extra: number;
  spillTimer: ReturnType<typeof setTimeout> | null;
}

// A hidden session is packed once it has printed nothing for this long, a
// shown one (whose visible terminal holds its lines and parses slow output
// itself) after this many times as long.
export const PACK_AFTER_MS = 5000;
export const SHOWN_PACK_FACTOR = 6;
// A worker that holds only packed states, and let go of at least this many
// lines since it started (about 2 KB each as cells), says it is spent.
export const SPENT_AFTER_LINES = 10_000;
// Lines of the scrollback a session's parser keeps as cells (about 2 KB
// each in a wide view: the whole scrollback of 50 printing sessions filled
// gigabytes); older ones are kept as text with their attributes, a
// twentieth of that or less, in pieces of COLD_PIECE lines.
export const HOT_LINES = 300;
export const COLD_PIECE = 200;
// While a session floods (more of its output waits for its parser, or it
// printed FLOOD_FLOW lines or more in the last SPILL_AFTER_MS or so), its
// older lines stay cells until it has printed nothing for SPILL_AFTER_MS:
// a flood of a million lines keeps only the last scrollback's worth, and
// turning each line into text (and deflating it) on its way through held
// the parser, and so the program, to a fraction of the rate it parses at.
// At most FLOOD_LINES such lines per worker, over all its sessions (a full
// scrollback of the shown one, some tens of MiB); past that, lines go to
// text as they come.
export const FLOOD_LINES = 20_000;
export const FLOOD_FLOW = 200;
export const SPILL_AFTER_MS = 100;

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

// Everything of the terminal a reset one needs to be it, and whether it
// then parses further bytes as this one would.
function wholeState(t: Terminal, serialize: SerializeAddon, cold = ""): { data: string; plain: boolean; cursorLine: number } {
  const core = (t as unknown as { _core: Core })._core;
  const b = core.buffer;
  const parts = serialize as unknown as SerializeParts;
  const active = t.buffer.active;
  const alt = active.type === "alternate";
  const plainAttrs = (a: { fg: number; bg: number }) => a.fg === 0 && a.bg === 0;
  let data = "\x1bc" + cold + serialize.serialize({ excludeAltBuffer: true, excludeModes: true });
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
  return { data, plain, cursorLine: active.baseY + active.cursorY };
}

function snapshot(post: (m: FromWorker) => void, id: string, p: Parsed, full: boolean, ask: number): void {
  const marks: [number, number][] = p.gone.map((n) => [n, -1]);
  p.gone = [];
  const whole = p.packed ?? p.unpacked;
  if (whole && full) {
    for (const [n, line] of whole.marks) marks.push([n, line]);
    const { data, cursorLine, cold } = whole;
    const state = { kind: "snapshot" as const, id, ask, upTo: p.parsed, data, plain: true, full: true, marks, cursorLine };
    if (!cold.length) return post(state);
    // Busy until then: not handed over (with its buffers) meanwhile.
    p.busy++;
    void coldBytes(cold)
      .then(
        (bytes) => post({ ...state, data: withColdBytes(data, bytes) }),
        (e: unknown) => {
          console.error("a terminal's older lines could not be inflated", e);
          post(state);
        },
      )
      .finally(() => p.busy--);
    return;
  }
  const t = p.term!;
  const active = t.buffer.active;
  if (!full) {
    const core = (t as unknown as { _core: Core })._core;
    const data = screen(t, p.serialize as unknown as SerializeParts, core);
    post({ kind: "snapshot", id, ask, upTo: p.parsed, data, plain: false, full, marks: [], cursorLine: active.baseY + active.cursorY });
    return;
  }
  const { data, plain, cursorLine } = wholeState(t, p.serialize!);
  for (const [n, line] of p.coldMarks) marks.push([n, line]);
  for (const [n, m] of p.marks) {
    marks.push([n, m.isDisposed ? -1 : m.line + p.coldLines]);
    if (m.isDisposed) p.marks.delete(n);
  }
  const state = { kind: "snapshot" as const, id, ask, upTo: p.parsed, data, plain, full, marks, cursorLine: cursorLine + p.coldLines };
  if (!p.cold.length) return post(state);
  // The older lines first, once those deflated are inflated: the state is
  // the one asked for (the view waits for its answer).
  void coldText([...p.cold]).then(
    (cold) => post({ ...state, data: withCold(data, cold) }),
    (e: unknown) => {
      console.error("a terminal's older lines could not be inflated", e);
      post(state);
    },
  );
}

// A whole state ("\x1bc" and the lines as cells) with the older lines before.
function withCold(whole: string, cold: string): string {
  return whole.slice(0, 2) + cold + whole.slice(2);
}

const encoder = new TextEncoder();

// Lets go of the oldest lines of the normal buffer's scrollback, and of
// the marks on them, as xterm.js does when its scrollback is made shorter
// (not through that: a resize would also move a cursor that waits to wrap
// at the right margin). The names are xterm.js's own.
// Its ring of lines keeps the ones let go in their places until the ring
// comes round to them; they go at once.
interface TrimmedBuffer {
  lines: { trimStart(n: number): void; readonly maxLength: number; _array: unknown[]; _startIndex: number };
  ybase: number;
  ydisp: number;
  savedY: number;
}
function dropOldest(t: Terminal, n: number): void {
  const b = (t as unknown as { _core: { buffers: { normal: TrimmedBuffer } } })._core.buffers.normal;
  const ring = b.lines;
  const first = ring._startIndex;
  ring.trimStart(n);
  for (let i = 0; i < n; i++) {
    const at = (first + i) % ring.maxLength;
    const line = ring._array[at] as Line | undefined;
    if (line && spare.length < SPARE_LINES) spare.push(line);
    ring._array[at] = undefined;
  }
  b.ybase = Math.max(b.ybase - n, 0);
  b.ydisp = Math.max(b.ydisp - n, 0);
  b.savedY = Math.max(b.savedY - n, 0);
}

// A line of cells, as far as reusing one goes (xterm.js's BufferLine).
interface Line {
  length: number;
  clone(): Line;
  copyFrom(line: Line): void;
}

// Lines let go of (dropOldest) are kept for the new lines the terminals
// make: each new line's cells were a typed array that lived a few seconds
// (it went to text, 200 lines at a time), and 50 printing sessions made
// hundreds of MiB of such garbage between a worker's full collections.
// xterm.js makes a terminal's new line as a copy of a blank one (`clone`),
// until its ring is full: a copy now goes into a spare line of its width.
// A flood that fills the ring has xterm.js reuse the ring's own lines.
const SPARE_LINES = 1000;
const spare: Line[] = [];
let reusing = false;
function reuseLines(t: Terminal): void {
  if (reusing) return;
  const line = (
    t as unknown as { _core: { buffers: { normal: { lines: { get(i: number): Line | undefined } } } } }
  )._core.buffers.normal.lines.get(0);
  if (!line) return;
  reusing = true;
  const proto = Object.getPrototypeOf(line) as Line;
  const clone = proto.clone;
  proto.clone = function (this: Line): Line {
    let into = spare.pop();
    // Spare lines of another width are let go.
    while (into && into.length !== this.length) into = spare.pop();
    if (!into) return clone.call(this);
    into.copyFrom(this);
    return into;
  };
}

const decoder = new TextDecoder();

// The older lines as UTF-8, piece by piece.
async function coldBytes(pieces: ColdPiece[]): Promise<Uint8Array[]> {
  return Promise.all(
    pieces.map(async ({ data, deflated }) => (deflated ? await through(data, new DecompressionStream("deflate-raw")) : data)),
  );
}

// A whole state ("\x1bc" and the lines as cells, as UTF-8) with the older
// lines before.
function withColdBytes(whole: Uint8Array, cold: Uint8Array[]): Uint8Array {
  return joinBytes([whole.subarray(0, 2), ...cold, whole.subarray(2)]);
}

async function coldText(pieces: ColdPiece[]): Promise<string> {
  const texts = await Promise.all(
    pieces.map(async (c) => {
      const { data, deflated } = c;
      return decoder.decode(deflated ? await through(data, new DecompressionStream("deflate-raw")) : data);
    }),
  );
  return texts.join("");
}

function squeezePiece(c: ColdPiece): void {
  if (!squeezes) return;
  through(c.data, new CompressionStream("deflate-raw")).then(
    (small) => {
      c.data = small;
      c.deflated = true;
    },
    (e) => console.error("a terminal's older lines could not be deflated", e),
  );
}

// The oldest lines of the scrollback beyond HOT_LINES (`hot`) go from
// cells to text, a piece at a time; the text holds no more lines than the
// scrollback would.
function spill(p: Parsed, hot: number, piece: number): void {
  const t = p.term;
  const serialize = p.serialize;
  if (!t || !serialize) return;
  const normal = t.buffer.normal;
  while (normal.baseY > hot + piece) {
    let n = piece;
    // A wrapped line stays whole: the piece ends where a line ends.
    while (n < normal.baseY && normal.getLine(n)?.isWrapped) n++;
    const text = serialize.serialize({ range: { start: 0, end: n - 1 }, excludeAltBuffer: true, excludeModes: true });
    const cold = { data: encoder.encode(text + "\x1b[0m\r\n"), deflated: false, lines: n };
    p.cold.push(cold);
    squeezePiece(cold);
    // Marks go with their lines.
    for (const [id, m] of p.marks)
      if (!m.isDisposed && m.line < n) {
        p.coldMarks.set(id, p.coldLines + m.line);
        m.dispose();
        p.marks.delete(id);
      }
    p.coldLines += n;
    dropOldest(t, n);
  }
  // As many lines as the scrollback holds: a piece goes (whole) once the
  // others hold them; a terminal given the state lets go of the rest.
  while (p.cold.length && p.coldLines - p.cold[0]!.lines + normal.baseY >= p.scrollback) {
    const gone = p.cold.shift()!.lines;
    p.coldLines -= gone;
    for (const [id, line] of p.coldMarks)
      if (line < gone) {
        p.coldMarks.delete(id);
        p.gone.push(id);
      } else p.coldMarks.set(id, line - gone);
  }
}

// The lines a write brings, about.
function lineFeeds(bytes: Uint8Array): number {
  let n = 0;
  for (let i = bytes.indexOf(10); i >= 0; i = bytes.indexOf(10, i + 1)) n++;
  return n;
}

// Where the streams or their format are missing, the text stays as it is.
const squeezes = (() => {
  try {
    new CompressionStream("deflate-raw");
    new DecompressionStream("deflate-raw");
    return true;
  } catch {
    return false;
  }
})();

async function through(data: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const blob = new Blob([data as Uint8Array<ArrayBuffer>]);
  return new Uint8Array(await new Response(blob.stream().pipeThrough(stream)).arrayBuffer());
}

// A disposed terminal stays referenced for a while (its pending tasks);
// its lines go at once. Answers how many there were.
function drop(term: Terminal): number {
  const lines = term.buffer.normal.length;
  term.reset();
  term.dispose();
  if (lines > COLLECT_ABOVE_LINES) collectSoon(1_000_000);
  return lines;
}

const COLLECT_ABOVE_LINES = 2000;

// Handles the view's messages; answers go to `post`. A hidden session is
// packed after `packAfterMs` without output; once every session is packed
// and `spentAfterLines` lines were let go, the parser says it is spent.
export function createParser(
  post: (m: FromWorker, transfer?: Transferable[]) => void,
  packAfterMs = PACK_AFTER_MS,
  spentAfterLines = SPENT_AFTER_LINES,
  hotLines = HOT_LINES,
  coldPiece = COLD_PIECE,
): (m: ToWorker) => void {
  const terms = new Map<string, Parsed>();
  let letGo = 0; // lines of terminals dropped
  let extraLines = 0; // of all sessions' `extra`
  // The older lines of the session go to text now.
  const spillNow = (p: Parsed) => {
    if (p.spillTimer !== null) clearTimeout(p.spillTimer);
    p.spillTimer = null;
    spill(p, hotLines, coldPiece);
    extraLines -= p.extra;
    p.extra = 0;
  };
  // After a write is parsed: its older lines go to text, unless it floods
  // and the worker keeps few enough lines as cells for floods.
  const spillOrKeep = (p: Parsed, flooding: boolean) => {
    const t = p.term;
    if (!t) return;
    const over = Math.max(0, t.buffer.normal.baseY - hotLines - coldPiece);
    if (!flooding || extraLines - p.extra + over > FLOOD_LINES) return spillNow(p);
    extraLines += over - p.extra;
    p.extra = over;
    if (!over) return;
    if (p.spillTimer !== null) clearTimeout(p.spillTimer);
    p.spillTimer = setTimeout(() => {
      p.spillTimer = null;
      if (p.term) spillNow(p);
    }, SPILL_AFTER_MS);
  };
  const forgetExtra = (p: Parsed) => {
    if (p.spillTimer !== null) clearTimeout(p.spillTimer);
    p.spillTimer = null;
    extraLines -= p.extra;
    p.extra = 0;
  };
  let saidSpent = false;
  const allPacked = () => [...terms.values()].every((p) => p.packed && p.busy === 0 && !p.held);
  const maybeSpent = () => {
    if (saidSpent || letGo < spentAfterLines || !allPacked()) return;
    saidSpent = true;
    post({ kind: "spent" });
  };
  const handOver = () => {
    saidSpent = false;
    if (!allPacked()) return post({ kind: "handOver", sessions: null });
    const sessions: HandedSession[] = [...terms].map(([id, p]) => ({
      id,
      cols: p.cols,
      rows: p.rows,
      scrollback: p.scrollback,
      parsed: p.parsed,
      hidden: p.hidden,
      gone: p.gone,
      data: p.packed!.data,
      deflated: p.packed!.deflated,
      cold: p.packed!.cold.map(({ data, deflated, lines }) => ({ data, deflated, lines })),
      coldLines: p.packed!.coldLines,
      marks: [...p.packed!.marks],
      cursorLine: p.packed!.cursorLine,
    }));
    terms.clear();
    post({ kind: "handOver", sessions }, handedBuffers(sessions));
  };
  const adopt = (sessions: HandedSession[]) => {
    for (const s of sessions) {
      const p: Parsed = {
        term: null,
        serialize: null,
        cols: s.cols,
        rows: s.rows,
        scrollback: s.scrollback,
        parsed: s.parsed,
        marks: new Map(),
        gone: s.gone,
        packed: {
          data: s.data,
          deflated: s.deflated,
          cold: s.cold,
          coldLines: s.coldLines,
          marks: new Map(s.marks),
          cursorLine: s.cursorLine,
        },
        unpacked: null,
        hidden: s.hidden,
        busy: 0,
        packTimer: null,
        held: null,
        cold: [],
        coldLines: 0,
        coldMarks: new Map(),
        writing: 0,
        flow: 0,
        flowAt: 0,
        extra: 0,
        spillTimer: null,
      };
      terms.set(s.id, p);
      for (const c of s.cold) if (!c.deflated) squeezePiece(c);
      deflate(s.id, p);
    }
  };
  // The packed text deflated, unless something needed it meanwhile.
  const deflate = (id: string, p: Parsed): Promise<void> => {
    const packed = p.packed;
    if (!squeezes || !packed || packed.deflated) return Promise.resolve();
    return through(packed.data, new CompressionStream("deflate-raw")).then(
      (small) => {
        if (terms.get(id) !== p || p.packed !== packed || p.held) return;
        packed.data = small;
        packed.deflated = true;
      },
      (e) => console.error("a terminal's state could not be deflated", e),
    );
  };
  // Messages for a session whose packed text is deflated wait for it.
  const inflate = (id: string, p: Parsed, m: ToWorker) => {
    const packed = p.packed!;
    p.held = [m];
    through(packed.data, new DecompressionStream("deflate-raw"))
      .then((raw) => {
        packed.data = raw;
        packed.deflated = false;
      })
      .catch((e) => {
        // Not to be had: its lines are lost, the session goes on.
        console.error("a terminal's state could not be inflated", e);
        packed.data = new Uint8Array(0);
        packed.deflated = false;
      })
      .finally(() => {
        const held = p.held ?? [];
        p.held = null;
        for (const h of held) handle(h);
        if (terms.get(id) === p) deflate(id, p);
      });
  };
  const open = (id: string, p: Parsed): Terminal => {
    const term = new Terminal({ cols: p.cols, rows: p.rows, scrollback: p.scrollback, allowProposedApi: true });
    const serialize = new SerializeAddon();
    term.loadAddon(serialize as never);
    reuseLines(term);
    p.term = term;
    p.serialize = serialize;
    // Answers to the program's questions (where is the cursor, what are
    // you) come from here; the visible terminal keeps its own to itself.
    term.onData((data) => post({ kind: "reply", id, data }));
    return term;
  };
  // The session's terminal, made again from its packed state if need be;
  // the older lines stay the pieces they are.
  const live = (id: string, p: Parsed): Terminal => {
    if (p.term) return p.term;
    const packed = p.packed!;
    p.packed = null;
    p.unpacked = packed;
    const term = open(id, p);
    p.cold = [...packed.cold];
    p.coldLines = packed.coldLines;
    for (const [n, line] of packed.marks) if (line < packed.coldLines) p.coldMarks.set(n, line);
    p.busy++;
    term.write(packed.data, () => {
      p.busy--;
      for (const [n, line] of packed.marks) {
        if (line < packed.coldLines) continue;
        const marker = term.registerMarker(line - packed.cursorLine);
        if (marker) p.marks.set(n, marker);
        else p.gone.push(n);
      }
    });
    return term;
  };
  // After everything sent before it.
  const after = (id: string, p: Parsed, fn: (t: Terminal) => void) => {
    const term = live(id, p);
    p.busy++;
    term.write(new Uint8Array(0), () => {
      p.busy--;
      if (p.term === term) fn(term);
    });
  };
  const pack = (id: string, p: Parsed) => {
    const term = p.term;
    if (!term || p.busy > 0) return;
    if (p.extra) spillNow(p);
    // Made again from a packed state and not changed since: that state.
    let whole = p.unpacked;
    if (!whole) {
      const { data, plain, cursorLine } = wholeState(term, p.serialize!);
      // A state the text cannot give back stays as cells.
      if (!plain) return;
      whole = {
        data: encoder.encode(data),
        deflated: false,
        cold: p.cold,
        coldLines: p.coldLines,
        marks: new Map(),
        cursorLine: cursorLine + p.coldLines,
      };
    }
    packAs(id, p, term, whole);
  };
  const packAs = (id: string, p: Parsed, term: Terminal, whole: Packed): void => {
    const marks = new Map<number, number>(p.coldMarks);
    for (const [n, m] of p.marks) {
      if (m.isDisposed) p.gone.push(n);
      else marks.set(n, m.line + p.coldLines);
    }
    // The packed state holds the older lines now.
    p.cold = [];
    p.coldLines = 0;
    p.coldMarks.clear();
    p.marks.clear();
    p.packed = { data: whole.data, deflated: false, cold: whole.cold, coldLines: whole.coldLines, marks, cursorLine: whole.cursorLine };
    p.unpacked = null;
    forgetExtra(p);
    letGo += drop(term);
    p.term = null;
    p.serialize = null;
    void deflate(id, p);
    maybeSpent();
  };
  const quiet = (id: string, p: Parsed) => {
    if (p.packTimer !== null) clearTimeout(p.packTimer);
    p.packTimer = setTimeout(
      () => {
        p.packTimer = null;
        if (p.busy > 0 || p.held) quiet(id, p);
        else pack(id, p);
      },
      p.hidden ? packAfterMs : packAfterMs * SHOWN_PACK_FACTOR,
    );
  };
  const handle = (m: ToWorker): void => {
    if (m.op === "writes") return writesOf(m).forEach(handle);
    if (m.op === "handOver") return handOver();
    if (m.op === "adopt") return adopt(m.sessions);
    if (m.op === "open") {
      const p: Parsed = {
        term: null,
        serialize: null,
        cols: m.cols,
        rows: m.rows,
        scrollback: m.scrollback,
        parsed: 0,
        marks: new Map(),
        gone: [],
        packed: null,
        unpacked: null,
        hidden: false,
        busy: 0,
        packTimer: null,
        held: null,
        cold: [],
        coldLines: 0,
        coldMarks: new Map(),
        writing: 0,
        flow: 0,
        flowAt: 0,
        extra: 0,
        spillTimer: null,
      };
      open(m.id, p);
      terms.set(m.id, p);
      return;
    }
    const p = terms.get(m.id);
    if (!p) return;
    if (p.held) return void p.held.push(m);
    if (p.packed?.deflated && m.op !== "hidden" && m.op !== "close" && m.op !== "screen") return inflate(m.id, p, m);
    switch (m.op) {
      case "write": {
        p.busy++;
        p.writing++;
        const lines = lineFeeds(m.bytes);
        live(m.id, p).write(m.bytes, () => {
          p.busy--;
          p.writing--;
          p.parsed = m.n;
          const now = performance.now();
          p.flow = p.flow * Math.pow(0.5, Math.max(0, now - p.flowAt) / SPILL_AFTER_MS) + lines;
          p.flowAt = now;
          spillOrKeep(p, p.flow >= FLOOD_FLOW || p.writing > 0);
          post({ kind: "parsed", id: m.id, n: m.n });
        });
        quiet(m.id, p);
        break;
      }
      case "resize":
        // A packed state is made again at the size it was packed at.
        live(m.id, p);
        p.cols = m.cols;
        p.rows = m.rows;
        after(m.id, p, (t) => t.resize(m.cols, m.rows));
        break;
      case "snapshot":
        // After every write sent before the question; a packed state is
        // the whole state already.
        if ((p.packed || p.unpacked) && m.full) snapshot(post, m.id, p, true, m.ask);
        else
          after(m.id, p, () => {
            // The whole state with the older lines as text, once.
            if (m.full && p.extra) spillNow(p);
            snapshot(post, m.id, p, m.full, m.ask);
          });
        break;
      case "screen":
        // A packed session printed nothing since its screen was last read:
        // it is not made again for that.
        if (p.packed) post({ kind: "screen", id: m.id, ask: m.ask, lines: null });
        else after(m.id, p, (t) => post({ kind: "screen", id: m.id, ask: m.ask, lines: screenRows(t) }));
        break;
      case "mark":
        after(m.id, p, (t) => {
          const marker = t.registerMarker(0);
          if (marker) p.marks.set(m.mark, marker);
        });
        break;
      case "hidden":
        // Shown again, it stays packed until it prints: the visible
        // terminal is given the packed state, and terminals made again all
        // at once would interleave their cells with the shown one's, which
        // then keep the others' memory from being freed.
        p.hidden = m.hidden;
        quiet(m.id, p);
        break;
      case "close":
        if (p.packTimer !== null) clearTimeout(p.packTimer);
        forgetExtra(p);
        if (p.term) letGo += drop(p.term);
        terms.delete(m.id);
        maybeSpent();
        break;
    }
    // Changed: no longer the packed state.
    if (m.op === "write" || m.op === "resize" || m.op === "mark") {
      p.unpacked = null;
    }
  };
  return handle;
}
