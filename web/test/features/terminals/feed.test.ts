import { SerializeAddon } from "@xterm/addon-serialize";
import { Terminal } from "@xterm/headless";
import { describe, expect, it } from "vitest";

import {
  DIRECT_LIMIT,
  DRAW_EVERY_MOST_MS,
  DRAW_EVERY_MS,
  DRAW_SHARE,
  ECHO_DRAWS,
  ECHO_WAIT_MS,
  Feed,
  HELD_LIMIT,
  LET_GO_AFTER_MS,
  QUIET_MS,
  TYPED_MS,
  type Clock,
} from "../../../src/features/terminals/feed";
import { screenRows } from "../../../src/features/terminals/logic";
import { createParser, SPILL_AFTER_MS } from "../../../src/features/terminals/parser";
import { ParserPool } from "../../../src/features/terminals/parser_pool";
import { gatherParsed, type FromParser, type FromWorker, type ToParser } from "../../../src/features/terminals/parser_protocol";
import { until } from "../../until";
import { InThreadWorker } from "./in_thread_worker";

const SIZE = { cols: 80, rows: 24, scrollback: 1000 };

// A real clock with frames every few milliseconds, as a page has.
const clock: Clock = {
  now: () => performance.now(),
  frame: (fn) => setTimeout(fn, 4),
  after: (ms, fn) => setTimeout(fn, ms),
};

function headless(): { term: Terminal; serialize: SerializeAddon } {
  const term = new Terminal({ ...SIZE, allowProposedApi: true });
  const serialize = new SerializeAddon();
  term.loadAddon(serialize as never);
  return { term, serialize };
}

// Everything a person can see or scroll to, cell attributes included.
function state(t: { term: Terminal; serialize: SerializeAddon }): { text: string[]; cells: string; cursor: [number, number] } {
  const b = t.term.buffer.active;
  const text: string[] = [];
  for (let i = 0; i < b.length; i++) text.push(b.getLine(i)!.translateToString(true));
  return { text, cells: t.serialize.serialize(), cursor: [b.cursorX, b.cursorY] };
}

// A feed whose parser runs in this thread, its messages passed on later as
// a worker's would be. With `quick`, a hidden terminal lets go of its lines
// and its parser packs its state within a few milliseconds. With
// `handOver`, the parser runs in a pool whose worker is replaced whenever
// all it holds is packed. With `unmade`, the feed starts without its
// terminal (made when the session is first shown). With `hot`, the parser
// keeps that many lines of its scrollback as cells, the older ones as text
// in pieces of `hot / 4` lines.
function rig(quick = false, handOver = false, unmade = false, hot?: number) {
  const mirror = headless();
  const replies: string[] = [];
  const mirrorSaid: string[] = [];
  mirror.term.onData((d) => mirrorSaid.push(d));
  let feed: Feed;
  const snapshots = { partial: 0, full: 0, packed: 0 };
  const receive = (m: FromWorker) => {
    if (m.kind === "snapshot") snapshots[m.full ? "full" : "partial"]++;
    if (m.kind === "snapshot" && typeof m.data !== "string") snapshots.packed++;
    if (m.kind === "reply") replies.push(m.data);
    else if (m.kind !== "spent" && m.kind !== "handOver") feed.receive(m);
  };
  const parser = createParser((m) => setTimeout(() => receive(m)), quick ? 20 : undefined, undefined, hot, hot && hot / 4);
  const workers: InThreadWorker[] = [];
  const pool = new ParserPool(
    1,
    () => {
      workers.push(new InThreadWorker(20, 0));
      return workers[workers.length - 1]!;
    },
    { message: receive, lost: () => feed.parserGone() },
  );
  const writes: number[] = [];
  const realWrite = mirror.term.write.bind(mirror.term);
  mirror.term.write = ((data: Uint8Array, cb?: () => void) => {
    writes.push(data.length);
    realWrite(data, cb);
  }) as typeof mirror.term.write;
  const feedClock: Clock = quick ? { ...clock, after: (ms, fn) => clock.after(ms === LET_GO_AFTER_MS ? 10 : ms, fn) } : clock;
  const port = handOver ? pool.port("s")! : { post: (m: ToParser) => setTimeout(() => parser(structuredClone(m))) };
  feed = new Feed("s", unmade ? null : (mirror.term as never), port, SIZE, feedClock);
  const settled = async () => {
    await until(() => feed.upToDate);
    await new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
  };
  // Hidden, the visible terminal lets go of its lines (10 ms on this
  // clock, later on a busy machine): only a screen's worth is left.
  const letGone = async () => {
    await until(() => mirror.term.buffer.normal.length === SIZE.rows);
  };
  return { mirror, feed, replies, mirrorSaid, writes, settled, letGone, snapshots, workers };
}

function direct(chunks: Uint8Array[]): Promise<ReturnType<typeof headless>> {
  const t = headless();
  for (const c of chunks) t.term.write(c);
  return new Promise((r) => t.term.write(new Uint8Array(0), () => r(t)));
}

// Fed as the stream hands output over: the next piece once the one before
// it is parsed.
// With `pause`, the output stops after each piece long enough to settle,
// wherever the piece was cut.
async function pump(feed: Feed, chunks: Uint8Array[], pause = 0): Promise<void> {
  let parsing: Promise<void> = Promise.resolve();
  for (const c of chunks) {
    const p = feed.take(c);
    await parsing;
    parsing = p;
    if (pause) {
      await parsing;
      await new Promise((r) => setTimeout(r, pause));
    }
  }
  await parsing;
}

const enc = new TextEncoder();

// The length of what xterm.js decodes writes into.
const parseBuffer = (term: Terminal) =>
  (term as unknown as { _core: { _inputHandler: { _parseBuffer: Uint32Array } } })._core._inputHandler._parseBuffer.length;

// Cut at random places: inside escapes and inside characters.
function cut(bytes: Uint8Array, seed: number, most: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  let x = seed;
  for (let at = 0; at < bytes.length;) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    const n = 1 + (x % most);
    out.push(bytes.slice(at, at + n));
    at += n;
  }
  return out;
}

// Pieces too large to parse in the page, each followed by a few bytes: a
// pause after a large one leaves the parser wherever it was cut.
function cutMixed(bytes: Uint8Array, seed: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  let x = seed;
  for (let at = 0, big = true; at < bytes.length; big = !big) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    const n = big ? 300000 + (x % 7919) : 1 + (x % 40);
    out.push(bytes.slice(at, at + n));
    at += n;
  }
  return out;
}

function seq(n: number): Uint8Array {
  const lines: string[] = [];
  for (let i = 1; i <= n; i++) lines.push(String(i));
  return enc.encode(lines.join("\r\n") + "\r\n");
}

// Colours (16, 256 and true colour), bold, underline styles, wide
// characters, erasing, cursor moves, wrapped lines, a scroll region, the
// alternate screen, a saved cursor and the line-drawing set.
function colourful(n: number): Uint8Array {
  let s = "";
  let x = 7;
  const r = (m: number) => ((x = (x * 1103515245 + 12345) & 0x7fffffff), x % m);
  for (let i = 0; i < n; i++) {
    switch (r(12)) {
      case 0:
        s += `\x1b[${30 + r(8)};${40 + r(8)}mcolour ${i}\x1b[0m\r\n`;
        break;
      case 1:
        s += `\x1b[38;5;${r(256)}m\x1b[48;2;${r(256)};${r(256)};${r(256)}m${"x".repeat(r(200))}\x1b[m\r\n`;
        break;
      case 2:
        s += `\x1b[1;4:3;58;5;${r(256)}mbold curly\x1b[22;24m plain\r\n`;
        break;
      case 3:
        s += `wide 漢字テスト 🎉 ${i}\r\n`;
        break;
      case 4:
        s += `\x1b[${1 + r(24)};${1 + r(80)}H\x1b[K${i}\x1b[24;1H\r\n`;
        break;
      case 5:
        s += `${"-".repeat(79)}\x1b[2A\x1b[5C\x1b[1J\x1b[3B\r\n`;
        break;
      case 6:
        s += `\x1b[5;15r\x1b[10;1Hregion ${i}\n\n\n\x1b[r\x1b[24;1H\r\n`;
        break;
      case 7:
        s += `\x1b[?1049h\x1b[Halt ${i}\x1b[?1049l\r\n`;
        break;
      case 8:
        s += `\x1b7\x1b[1;70Hsaved\x1b8after ${i}\r\n`;
        break;
      case 9:
        s += `\x1b(0lqqk\x1b(B box ${i}\r\n`;
        break;
      case 10:
        s += `\x1b[7;${31 + r(7)}minverse\x1b[27m ${i}\x1b[39m\r\n`;
        break;
      default:
        s += `plain line ${i} ${"y".repeat(r(120))}\r\n`;
    }
  }
  return enc.encode(s);
}

describe("the terminal feed", () => {
  it.each([
    ["seq 1 200000 in 1 MB pieces", () => cut(seq(200000), 3, 1 << 20), 0],
    ["seq 1 50000 in pieces of up to 300 KB", () => cut(seq(50000), 5, 300000), 0],
    ["a colourful stream in pieces cut anywhere", () => cut(colourful(20000), 11, 400000), 0],
    ["a colourful stream that pauses inside escapes and characters", () => cutMixed(colourful(30000), 13), 120],
  ])(
    "shows exactly what a terminal fed directly shows after a flood: %s",
    async (_name, make, pause) => {
      const chunks = make();
      const r = rig();
      await pump(r.feed, chunks, pause);
      await r.settled();
      expect(r.snapshots.full).toBeGreaterThan(0);
      expect(state(r.mirror)).toEqual(state(await direct(chunks)));
      // Typing afterwards is parsed where it is seen.
      const more = enc.encode("\x1b[32mecho\x1b[0m typed\r\n$ ");
      const before = r.writes.length;
      await r.feed.take(more);
      await r.settled();
      expect(r.writes.length).toBeGreaterThan(before);
      expect(state(r.mirror)).toEqual(state(await direct([...chunks, more])));
    },
    120_000,
  );

  // A flood that stops in a state the visible terminal cannot be given by
  // the serialized screen alone; what follows comes slowly.
  it.each([
    ["inside an escape", "\x1b[3", "1mred\x1b[0m\r\n"],
    ["inside a character", new Uint8Array([0xe6, 0xbc]), new Uint8Array([0xa2, 0x0d, 0x0a])],
    ["with a scroll region", "\x1b[3;10r\x1b[10;1H", "a\nb\nc\nd\r\n"],
    ["with the line-drawing set", "\x1b(0", "lqqk\x1b(B\r\n"],
    ["with a saved cursor", "\x1b[5;9H\x1b7\x1b[20;1H", "x\x1b8saved\r\n"],
    ["with origin mode", "\x1b[4;12r\x1b[?6h", "\x1b[2;3Hin\x1b[?6l\x1b[r\r\n"],
    ["on the alternate screen with colours set", "\x1b[?1049h\x1b[H\x1b[31;44m", "alt text\x1b[?1049l after\r\n"],
    ["with a hidden cursor and mouse reports", "\x1b[?25l\x1b[?1002h\x1b[?1006h", "shown\x1b[?25h\r\n"],
    ["at the right margin", `\r${"z".repeat(80)}`, "next\r\n"],
  ])("goes on exactly after a flood that stops %s", async (_name, stop, after) => {
    const bytes = (v: string | Uint8Array) => (typeof v === "string" ? enc.encode(v) : v);
    const flood = new Uint8Array([...seq(60000), ...bytes(stop)]);
    const r = rig();
    await pump(r.feed, [flood], 120);
    await pump(r.feed, [bytes(after)]);
    await r.settled();
    expect(state(r.mirror)).toEqual(state(await direct([flood, bytes(after)])));
  });

  // The screen alone, given at frame rate while output floods, over
  // whatever the visible terminal showed before.
  it.each([
    ["a colourful stream", () => colourful(700)],
    ["the alternate screen with a scroll region", () => enc.encode("\x1b[?1049h\x1b[3;9r\x1b[31mred\x1b[5;1Hx\x1b[?2004h")],
    ["lines wider than the screen", () => enc.encode("a".repeat(300) + "\r\n" + "b".repeat(170))],
  ])("gives the screen exactly: %s", async (_name, make) => {
    let data = "";
    const parser = createParser((m) => {
      if (m.kind === "snapshot") data = m.data;
    });
    parser({ op: "open", id: "p", ...SIZE });
    const bytes = make();
    parser({ op: "write", id: "p", bytes, n: 1 });
    parser({ op: "snapshot", id: "p", ask: 1, full: false });
    await until(() => !!data);
    const mirror = await direct([seq(3000), enc.encode("\x1b[5;20r\x1b[?6h\x1b(0\x1b[?1h\x1b[44m")]);
    await new Promise<void>((r) => mirror.term.write(data, r));
    const screenOf = (t: { term: Terminal; serialize: SerializeAddon }) => ({
      // The screen shown (the normal one behind the alternate one is not).
      cells: (
        t.serialize as unknown as { _serializeBufferByScrollback(t: Terminal, b: unknown, n: number): string }
      )._serializeBufferByScrollback(t.term, t.term.buffer.active, 0),
      modes: t.term.modes,
      cursor: [t.term.buffer.active.cursorX, t.term.buffer.active.cursorY],
      alt: t.term.buffer.active.type,
    });
    expect(screenOf(mirror)).toEqual(screenOf(await direct([bytes])));
  });

  it("parses slow output in the visible terminal itself, and floods only in the parser", async () => {
    const r = rig();
    await pump(r.feed, [enc.encode("$ "), enc.encode("l"), enc.encode("s\r\n")]);
    expect(r.feed.parsesItself).toBe(true);
    const flood = seq(100000);
    const p = pump(r.feed, cut(flood, 1, 1 << 20));
    await p;
    expect(r.writes.reduce((a, b) => a + b, 0)).toBeLessThan(flood.length / 2);
    await r.settled();
    expect(state(r.mirror).text).toEqual(state(await direct([enc.encode("$ ls\r\n"), flood])).text);
  }, 60_000);

  it("answers the program's questions once, from the parser", async () => {
    const r = rig();
    await pump(r.feed, [enc.encode("\x1b[6n\x1b[c\x1b[5n")]);
    await r.settled();
    await new Promise((res) => setTimeout(res, 20));
    expect(r.replies.join("")).toBe("\x1b[1;1R\x1b[?1;2c\x1b[0n");
    expect(r.mirrorSaid).toEqual([]);
  });

  it("does not draw a hidden terminal, and brings it up to date when shown", async () => {
    const r = rig();
    await pump(r.feed, [enc.encode("before\r\n")]);
    await r.settled();
    r.feed.setVisible(false);
    const before = r.writes.length;
    const hidden = colourful(300);
    await pump(r.feed, cut(hidden, 2, 5000));
    await new Promise((res) => setTimeout(res, 200));
    expect(r.writes.length).toBe(before);
    r.feed.setVisible(true);
    await r.settled();
    expect(state(r.mirror)).toEqual(state(await direct([enc.encode("before\r\n"), hidden])));
  });

  // Hidden long enough, the visible terminal lets go of its lines and the
  // parser keeps its state as text; shown again, both are as they were.
  it.each(
    [
      ["plain lines", seq(3000), "", true],
      ["colours, line drawing and a saved cursor", colourful(2000), "", true],
      ["wide characters, one at the right margin", enc.encode(`${"漢字 🎉 wide\r\n".repeat(400)}${"x".repeat(79)}字`), "", true],
      [
        "a full-screen program on the alternate screen",
        new Uint8Array([...seq(500), ...enc.encode("\x1b[?1049h\x1b[?1h\x1b[H\x1b[2J\x1b[44m top \x1b[0m\x1b[12;30Hvim\x1b[5;9H")]),
        "",
        true,
      ],
      [
        "the cursor mid-screen, hidden, mouse reports on",
        enc.encode(`${"line\r\n".repeat(900)}\x1b[10;20Hmiddle\x1b[3;7H\x1b[?25l\x1b[?1002h\x1b[?1006h`),
        "",
        true,
      ],
      ["output while it was hidden", seq(2000), "\x1b[31mwhile hidden\x1b[0m\r\n", true],
      ["a full-screen program drawing while hidden", enc.encode("\x1b[?1049h\x1b[H"), colourful(300), true],
      ["a state the text cannot give (inside an escape)", new Uint8Array([...seq(800), ...enc.encode("\x1b[3")]), "", false],
    ].flatMap(([name, ...rest]) =>
      [false, true].map((handOver) => [`${name}${handOver ? ", handed to a new worker" : ""}`, ...rest, handOver] as const),
    ),
  )("comes back exactly after it let go of its lines: %s", async (_name, before, whileHidden, packs, handOver) => {
    const bytes = (v: string | Uint8Array) => (typeof v === "string" ? enc.encode(v) : v);
    const r = rig(true, handOver);
    await pump(r.feed, [before], 120);
    await r.settled();
    r.feed.setVisible(false);
    await r.letGone();
    // Only a screen's worth is left in the hidden terminal, and the buffer
    // its largest write was decoded into is small again.
    expect(r.mirror.term.buffer.normal.length).toBe(SIZE.rows);
    expect(parseBuffer(r.mirror.term)).toBeLessThanOrEqual(4096);
    if (whileHidden) {
      await pump(r.feed, [bytes(whileHidden)]);
      await new Promise((res) => setTimeout(res, 150));
    }
    r.feed.setVisible(true);
    await r.settled();
    expect(r.snapshots.packed > 0).toBe(packs);
    // Its worker was replaced while all it held was packed.
    if (handOver) expect(r.workers.length > 1).toBe(packs);
    expect(state(r.mirror)).toEqual(state(await direct([before, bytes(whileHidden)])));
    // What comes next is parsed where it is seen, as before.
    const more = enc.encode("\x1b[32mtyped\x1b[0m\r\n$ ");
    await pump(r.feed, [more]);
    await r.settled();
    expect(r.feed.parsesItself).toBe(true);
    expect(state(r.mirror)).toEqual(state(await direct([before, bytes(whileHidden), more])));
  });

  it.each([
    ["", false],
    [", handed to a new worker", true],
  ])("keeps marks and the reader's place while a hidden terminal has let go of its lines%s", async (_name, handOver) => {
    const r = rig(true, handOver);
    await pump(r.feed, [seq(100)]);
    const mark = r.feed.mark()!;
    await pump(r.feed, [enc.encode("marked\r\n"), seq(600)], 120);
    await r.settled();
    r.mirror.term.scrollToLine(40);
    r.feed.setVisible(false);
    await r.letGone();
    r.feed.setVisible(true);
    await r.settled();
    expect(r.snapshots.packed).toBeGreaterThan(0);
    expect(r.mirror.term.buffer.active.viewportY).toBe(40);
    expect(r.mirror.term.buffer.active.getLine(mark.line)!.translateToString(true)).toBe("marked");
    // Scrolled to a mark while the lines are away: there once they are back.
    r.feed.setVisible(false);
    await r.letGone();
    r.feed.scrollTo(mark);
    r.feed.setVisible(true);
    await r.settled();
    expect(r.mirror.term.buffer.active.viewportY).toBe(mark.line);
    // A mark made while the lines are away, on the parser's line.
    r.feed.setVisible(false);
    await r.letGone();
    const later = r.feed.mark()!;
    await pump(r.feed, [enc.encode("marked later\r\n"), seq(100)]);
    r.feed.scrollTo(later);
    r.feed.setVisible(true);
    await r.settled();
    expect(r.mirror.term.buffer.active.viewportY).toBe(later.line);
    expect(r.mirror.term.buffer.active.getLine(later.line)!.translateToString(true)).toBe("marked later");
    // Old lines going while it is hidden move a mark up with its line.
    r.feed.setVisible(false);
    await r.letGone();
    const at = later.line;
    await pump(r.feed, [seq(400)]);
    r.feed.setVisible(true);
    await r.settled();
    expect(later.line).toBeLessThan(at);
    expect(r.mirror.term.buffer.active.getLine(later.line)!.translateToString(true)).toBe("marked later");
  });

  // The parser may hold more lines than the visible terminal keeps (up to
  // a piece of its older lines beyond the scrollback): a mark on one the
  // visible terminal drops with the whole state is gone, not on another line.
  it("counts a mark on a line the visible terminal dropped with the whole state as gone", async () => {
    const mirror = headless();
    let parsed = 0;
    let feed: Feed;
    const lines = 1100;
    const post = (m: ToParser) =>
      setTimeout(() => {
        if (m.op === "write") feed.receive({ kind: "parsed", id: "s", n: ++parsed });
        if (m.op === "snapshot" && !m.full)
          feed.receive({
            kind: "snapshot",
            id: "s",
            ask: m.ask,
            upTo: parsed,
            data: "",
            plain: false,
            full: false,
            marks: [],
            cursorLine: 0,
          });
        if (m.op === "snapshot" && m.full)
          feed.receive({
            kind: "snapshot",
            id: "s",
            ask: m.ask,
            upTo: parsed,
            data: new TextDecoder().decode(seq(lines)),
            plain: false,
            full: true,
            // Parser lines: the 6th and the 1091st of the output.
            marks: [
              [1, 5],
              [2, 1090],
            ],
            cursorLine: lines,
          });
      });
    // Made when first shown, after some output: given the whole state.
    feed = new Feed("s", null, { post }, SIZE, clock);
    await feed.take(enc.encode("x"));
    feed.attach(mirror.term as never);
    const early = feed.mark()!;
    const late = feed.mark()!;
    feed.setVisible(true);
    await until(() => feed.upToDate);
    await new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
    await new Promise((r) => setTimeout(r, 20));
    expect(late.isDisposed).toBe(false);
    expect(mirror.term.buffer.active.getLine(late.line)?.translateToString(true)).toBe("1091");
    expect([early.isDisposed, early.line]).toEqual([true, -1]);
  });

  // The older lines stay the pieces they were kept as through packing,
  // output that makes the terminal again (and lets the oldest pieces go
  // with the scrollback), packing again and the hand-over to new workers.
  it.each([
    ["", false],
    [", handed to a new worker", true],
  ])("keeps the older lines and a mark on them through packing again and again%s", async (_name, handOver) => {
    const r = rig(true, handOver);
    const first = seq(300);
    await pump(r.feed, [first]);
    const mark = r.feed.mark()!;
    const marked = enc.encode("\x1b[33mmarked\x1b[0m\r\n");
    // (Away from the screen the colourful output moves about on.)
    const rest = [marked, seq(100), colourful(200)];
    await pump(r.feed, rest, 120);
    await r.settled();
    r.feed.setVisible(false);
    const more = [seq(250), seq(300)];
    for (const out of more) {
      await new Promise((res) => setTimeout(res, 150));
      await pump(r.feed, [out]);
    }
    await new Promise((res) => setTimeout(res, 150));
    r.feed.setVisible(true);
    await r.settled();
    expect(r.snapshots.packed).toBeGreaterThan(0);
    if (handOver) expect(r.workers.length).toBeGreaterThan(2);
    const want = await direct([first, ...rest, ...more]);
    expect(state(r.mirror)).toEqual(state(want));
    expect(mark.isDisposed).toBe(false);
    expect(r.mirror.term.buffer.active.getLine(mark.line)!.translateToString(true)).toBe("marked");
  });

  it("goes on exactly in a shown terminal whose parser packed it while it was quiet", async () => {
    const r = rig(true, true);
    const before = colourful(1500);
    await pump(r.feed, [before], 120);
    await r.settled();
    // Packed, and handed to a new worker.
    await until(() => r.workers.length > 1);
    const flood = seq(20000);
    await pump(r.feed, [enc.encode("$ "), flood]);
    await r.settled();
    expect(state(r.mirror)).toEqual(state(await direct([before, enc.encode("$ "), flood])));
  });

  it("reflows a terminal resized while its lines were let go as one never packed", async () => {
    const r = rig(true);
    const before = enc.encode(`${"w".repeat(150)}\r\n`.repeat(300) + "\x1b[31mend\x1b[0m");
    await pump(r.feed, [before], 120);
    await r.settled();
    r.feed.setVisible(false);
    await new Promise((res) => setTimeout(res, 150));
    r.mirror.term.resize(120, 30);
    r.feed.resize(120, 30);
    r.feed.setVisible(true);
    await r.settled();
    const t = await direct([before]);
    t.term.resize(120, 30);
    await new Promise<void>((res) => t.term.write(new Uint8Array(0), res));
    expect(state(r.mirror)).toEqual(state(t));
  });

  it("holds nothing for a terminal not made yet, and shows the parser's state once it is made and shown", async () => {
    const r = rig(false, false, true);
    const out = colourful(300);
    await pump(r.feed, cut(out, 4, 3000));
    expect(r.feed.heldBytes).toBe(0);
    r.feed.setVisible(true);
    expect(r.feed.attached).toBe(false);
    r.feed.attach(r.mirror.term as never);
    r.feed.setVisible(true);
    await r.settled();
    expect(state(r.mirror)).toEqual(state(await direct([out])));
    expect(r.snapshots.full).toBeGreaterThan(0);
  });

  // The parser keeps its older lines as text: shown again, the terminal has
  // them as they were, wrapped lines and colours included, and a mark on a
  // line still held. The lines it let go of are made into new ones: none
  // keeps anything of what it held before.
  it.each([
    ["plain lines", seq(700)],
    ["colours and line drawing", colourful(500)],
    ["long lines that wrap", enc.encode(Array.from({ length: 300 }, (_, i) => `${i} ${"w".repeat(150 + (i % 90))}\r\n`).join(""))],
  ])("gives back the lines it keeps as text: %s", async (_name, out) => {
    const r = rig(false, false, false, 40);
    r.feed.setVisible(false);
    await pump(r.feed, cut(out, 5, 2000));
    const mark = r.feed.mark()!;
    await pump(r.feed, [enc.encode("after the mark\r\n".repeat(30))]);
    r.feed.setVisible(true);
    await r.settled();
    const want = await direct([out, enc.encode("after the mark\r\n".repeat(30))]);
    // The text and colours as they show; at the end of a piece, blank cells
    // past a line's text may come back unwritten instead of erased.
    const shown = (t: { term: Terminal; serialize: SerializeAddon }) => {
      const { text, cursor, cells } = state(t);
      /* eslint-disable no-control-regex */
      const loose = cells.replace(/\x1b\[\d*X/g, "").replace(/(\x1b\[[\d;:]*m)+(?=\r?\n|$)/g, "");
      return { text, cursor, cells: loose.replace(/(^|\n)\x1b\[0m/g, "$1") };
      /* eslint-enable no-control-regex */
    };
    expect(shown(r.mirror)).toEqual(shown(want));
    expect(mark.isDisposed).toBe(false);
    expect(r.mirror.term.buffer.active.getLine(mark.line)?.translateToString(true)).toBe("after the mark");
  });

  it("keeps no more lines as text than its scrollback holds", async () => {
    const r = rig(false, false, false, 40);
    r.feed.setVisible(false);
    const out = seq(3000);
    await pump(r.feed, cut(out, 6, 8000));
    r.feed.setVisible(true);
    await r.settled();
    const got = state(r.mirror).text;
    const want = state(await direct([out])).text;
    expect(got.length).toBeLessThanOrEqual(want.length);
    expect(got.length).toBeGreaterThan(want.length - 40);
    expect(want.slice(want.length - got.length)).toEqual(got);
  });

  // A flood of many scrollbacks' worth: only the lines that stay are turned
  // into text, once it stops (each line on its way through held the parser,
  // and so the program, to a fraction of its rate); output that trickles in
  // goes to text as it comes, as before.
  it.each([
    // Lines, bytes a write, and the pause after each write is parsed (none:
    // every write is sent at once).
    ["writes waiting for the parser", 30000, 4000, null],
    ["large writes one at a time", 30000, 32 << 10, 0],
    ["small writes one at a time", 30000, 4000, 0],
    ["a trickle", 150, 4, 5],
  ])(
    "turns into text only the lines a flood leaves: %s",
    async (_, lines, piece, pause) => {
      const serialize = SerializeAddon.prototype.serialize;
      let textLines = 0;
      SerializeAddon.prototype.serialize = function (this: SerializeAddon, o?: Parameters<typeof serialize>[0]) {
        if (o?.range) textLines += o.range.end - o.range.start + 1;
        return serialize.call(this, o);
      };
      try {
        let parsed = 0;
        let whole = "";
        const parser = createParser(
          (m) => {
            if (m.kind === "parsed") parsed = m.n;
            if (m.kind === "snapshot") whole = typeof m.data === "string" ? m.data : new TextDecoder().decode(m.data);
          },
          undefined,
          undefined,
          40,
          10,
        );
        parser({ op: "open", id: "s", ...SIZE });
        const out = seq(lines);
        const pieces = [];
        for (let at = 0; at < out.length; at += piece) pieces.push({ b: out.slice(at, at + piece), n: pieces.length + 1 });
        for (const { b, n } of pieces) {
          parser({ op: "write", id: "s", bytes: b, n });
          if (pause === null) continue;
          while (parsed < n) await new Promise((r) => setTimeout(r, 0));
          if (pause) await new Promise((r) => setTimeout(r, pause));
        }
        while (parsed < pieces.length) await new Promise((r) => setTimeout(r, 1));
        const during = textLines;
        // Once it settled, the older lines go to text; the whole state asked
        // for then is the same either way.
        await new Promise((r) => setTimeout(r, SPILL_AFTER_MS + 20));
        parser({ op: "snapshot", id: "s", ask: 1, full: true });
        await until(() => !!whole);
        expect(state(await direct([enc.encode(whole)])).text).toEqual(state(await direct([out])).text);
        if (pause) expect(during).toBeGreaterThanOrEqual(lines - SIZE.rows - 40 - 10);
        else expect(textLines).toBeLessThan(2 * SIZE.scrollback);
      } finally {
        SerializeAddon.prototype.serialize = serialize;
      }
    },
    60_000,
  );

  // Sessions that stop printing together are packed one after another
  // (each holds its whole text while it is packed), every one of them, and
  // each whole: older lines first.
  it("packs sessions that went quiet together, one after another", async () => {
    const full = new Map<string, string>();
    const dec = new TextDecoder();
    const parser = createParser(
      (m) => {
        if (m.kind === "snapshot" && typeof m.data !== "string") full.set(m.id, dec.decode(m.data));
      },
      20,
      undefined,
      20,
      10,
    );
    const ids = ["a", "b", "c", "d"];
    for (const id of ids) {
      parser({ op: "open", id, ...SIZE });
      parser({ op: "hidden", id, hidden: true });
      parser({ op: "write", id, bytes: seq(400), n: 1 });
    }
    // Asked until each answers with its packed state.
    for (let i = 0; full.size < ids.length; i++) {
      for (const id of ids) if (!full.has(id)) parser({ op: "snapshot", id, ask: i, full: true });
      await new Promise((r) => setTimeout(r, 25));
    }
    const want = state(await direct([seq(400)])).text;
    for (const id of ids) {
      const t = await direct([enc.encode(full.get(id) ?? "")]);
      expect(state(t).text).toEqual(want);
    }
  }, 60_000);

  it("holds no more than its limit for a hidden terminal, whatever the program prints", async () => {
    const r = rig();
    r.feed.setVisible(false);
    const flood = seq(250000);
    expect(flood.length).toBeGreaterThan(HELD_LIMIT);
    let most = 0;
    for (const piece of cut(flood, 3, 64 << 10)) {
      await r.feed.take(piece);
      most = Math.max(most, r.feed.heldBytes);
    }
    expect(most).toBeLessThanOrEqual(HELD_LIMIT);
    r.feed.setVisible(true);
    await r.settled();
    expect(r.feed.heldBytes).toBe(0);
    expect(state(r.mirror).text).toEqual(state(await direct([flood])).text);
  }, 60_000);

  it("leaves someone reading further up where they are", async () => {
    const r = rig();
    await pump(r.feed, [seq(2000)]);
    await r.settled();
    r.mirror.term.scrollToLine(100);
    const flood = seq(100000);
    await pump(r.feed, [flood]);
    await r.settled();
    expect(r.mirror.term.buffer.active.viewportY).toBe(100);
    expect(state(r.mirror).text).toEqual(state(await direct([seq(2000), flood])).text);
  });

  it("hands the output back to the visible terminal when the parser stops working", async () => {
    const mirror = headless();
    const feed = new Feed("s", mirror.term as never, { post: () => undefined }, SIZE, clock);
    const first = feed.take(enc.encode("shown\r\n"));
    const held = feed.take(seq(60000));
    feed.parserGone();
    await Promise.all([first, held]);
    await feed.take(enc.encode("after\r\n"));
    const text = state(mirror).text;
    expect(text[text.length - 2]).toBe("after");
    expect(text).toContain("60000");
  });

  it("draws output that keeps coming at most once a budget, at once after a pause or as a key's echo", async () => {
    const mirror = headless();
    const writes: string[] = [];
    const realWrite = mirror.term.write.bind(mirror.term);
    mirror.term.write = ((data: Uint8Array, cb?: () => void) => {
      writes.push(new TextDecoder().decode(data));
      realWrite(data, cb);
    }) as typeof mirror.term.write;
    let now = 1000;
    const timers: { at: number; fn: () => void }[] = [];
    const manual: Clock = {
      now: () => now,
      frame: (fn) => timers.push({ at: now + 16, fn }),
      after: (ms, fn) => timers.push({ at: now + ms, fn }),
    };
    const advance = (ms: number) => {
      now += ms;
      for (let t = timers.find((x) => x.at <= now); t; t = timers.find((x) => x.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    };
    const posted: ToParser[] = [];
    const feed = new Feed("s", mirror.term as never, { post: (m) => posted.push(m) }, SIZE, manual);
    void feed.take(enc.encode("a\r\n"));
    expect(writes).toEqual(["a\r\n"]);
    for (const line of ["b\r\n", "c\r\n", "d\r\n"]) {
      advance(5);
      void feed.take(enc.encode(line));
    }
    // Gathered into one write when the budget is up.
    expect(writes).toEqual(["a\r\n"]);
    expect(feed.upToDate).toBe(false);
    advance(DRAW_EVERY_MS);
    expect(writes).toEqual(["a\r\n", "b\r\nc\r\nd\r\n"]);
    // Every write still goes to the parser, in order.
    expect(posted.filter((m) => m.op === "write").map((m) => (m.op === "write" ? m.n : 0))).toEqual([1, 2, 3, 4]);
    // A key: nothing is drawn until the core took it, then what waited and
    // the echo at once.
    advance(5);
    void feed.take(enc.encode("e"));
    feed.typed();
    void feed.take(enc.encode("f"));
    // (The budget is up meanwhile.)
    advance(TYPED_MS - 5);
    expect(writes).toHaveLength(2);
    feed.typedTaken();
    expect(writes[2]).toBe("ef");
    void feed.take(enc.encode("g"));
    expect(writes[3]).toBe("g");
    void feed.take(enc.encode("h"));
    expect(writes[4]).toBe("h");
    // Long after the key, quick output waits again; after a pause it does not.
    advance(TYPED_MS);
    void feed.take(enc.encode("i"));
    advance(1);
    void feed.take(enc.encode("j"));
    expect(writes.slice(5)).toEqual(["i"]);
    advance(DRAW_EVERY_MS);
    expect(writes.slice(5)).toEqual(["i", "j"]);
    // A key the core does not answer holds the output back a moment only.
    feed.typed();
    void feed.take(enc.encode("k"));
    advance(TYPED_MS - 1);
    expect(writes).toHaveLength(7);
    advance(1);
    expect(writes[7]).toBe("k");
    await new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
    expect(mirror.term.buffer.active.getLine(4)!.translateToString(true)).toBe("efghijk");
  });

  it("waits for a key's echo in a printing program while drawings are dear, and draws it with the output before it", () => {
    const mirror = headless();
    const writes: string[] = [];
    let now = 1000;
    // The first drawing is dear: they are spaced out from then on.
    mirror.term.write = ((data: Uint8Array, parsed?: () => void) => {
      writes.push(new TextDecoder().decode(data));
      if (writes.length === 1) now += 30;
      parsed?.();
    }) as typeof mirror.term.write;
    const timers: { at: number; fn: () => void }[] = [];
    const manual: Clock = {
      now: () => now,
      frame: (fn) => timers.push({ at: now + 16, fn }),
      after: (ms, fn) => timers.push({ at: now + ms, fn }),
    };
    const advance = (ms: number) => {
      now += ms;
      for (let t = timers.find((x) => x.at <= now); t; t = timers.find((x) => x.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    };
    const feed = new Feed("s", mirror.term as never, { post: () => {} }, SIZE, manual);
    const print = (text: string) => void feed.take(enc.encode(text));
    print("1\r\n");
    advance(20);
    expect(feed.drawInterval).toBeGreaterThan(DRAW_EVERY_MS);
    // Echoed before the core's answer: drawn at once, with what waited.
    feed.typed("x");
    print("2\r\n");
    advance(5);
    expect(writes).toEqual(["1\r\n"]);
    print("3\r\nx");
    expect(writes.slice(1)).toEqual(["2\r\n3\r\nx"]);
    feed.typedTaken();
    // What follows the echo waits for the next drawing.
    print("4\r\n");
    expect(writes).toHaveLength(2);
    advance(feed.drawInterval);
    expect(writes.slice(2)).toEqual(["4\r\n"]);
    // Taken before its echo came: the output waits for the echo, not for a
    // drawing of its own, and no longer than TYPED_MS after the core took it.
    for (const [key, lines] of [
      ["y", ["5\r\n", "6\r\ny"]],
      ["z", ["7\r\n", "8\r\n"]],
    ] as const) {
      const before = writes.length;
      print(".");
      feed.typed(key);
      advance(20);
      feed.typedTaken();
      print(lines[0]);
      advance(TYPED_MS - 1);
      expect(writes.length, key).toBe(before);
      print(lines[1]);
      if (key === "z") advance(1);
      expect(writes.slice(before), key).toEqual(["." + lines.join("")]);
      advance(feed.drawInterval / 2);
    }
    // A quiet program's answer to a key is drawn as soon as the core took it.
    advance(QUIET_MS);
    const before = writes.length;
    feed.typed("q");
    print("moved");
    feed.typedTaken();
    expect(writes.slice(before)).toEqual(["moved"]);
  });

  it("spaces drawings by what they cost the page's thread, and still draws a late echo at once", async () => {
    const mirror = headless();
    const writes: string[] = [];
    const realWrite = mirror.term.write.bind(mirror.term);
    mirror.term.write = ((data: Uint8Array, cb?: () => void) => {
      writes.push(new TextDecoder().decode(data));
      realWrite(data, cb);
    }) as typeof mirror.term.write;
    let now = 1000;
    // What the frame that draws a write costs the thread.
    let frameCost = 40;
    const timers: { at: number; fn: () => void }[] = [];
    const manual: Clock = {
      now: () => now,
      frame: (fn) =>
        timers.push({
          at: now + 16,
          fn: () => {
            fn(now);
            now += frameCost;
          },
        }),
      after: (ms, fn) => timers.push({ at: now + ms, fn }),
    };
    const advance = (ms: number) => {
      const until = now + ms;
      for (let t = timers.find((x) => x.at <= until); t; t = timers.find((x) => x.at <= until)) {
        timers.splice(timers.indexOf(t), 1);
        now = Math.max(now, t.at);
        t.fn();
      }
      now = Math.max(now, until);
    };
    const parsed = () => new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
    const feed = new Feed("s", mirror.term as never, { post: () => {} }, SIZE, manual);
    // Each drawing is timed once its bytes are parsed and its frame is painted.
    const drawTimed = async (line: string) => {
      void feed.take(enc.encode(line));
      await parsed();
      advance(16);
    };
    await drawTimed("a\r\n");
    expect(writes).toEqual(["a\r\n", ""]);
    expect(feed.drawInterval).toBe(40 / DRAW_SHARE);
    // Output that keeps coming waits that long, not DRAW_EVERY_MS.
    void feed.take(enc.encode("b\r\n"));
    advance(DRAW_EVERY_MS);
    expect(writes.slice(2)).toEqual([]);
    advance(40 / DRAW_SHARE);
    expect(writes.slice(2)).toEqual(["b\r\n"]);
    // However dear the drawings, output is drawn at least so often.
    frameCost = 10_000;
    for (let i = 0; i < 8; i++) {
      await parsed();
      advance(16);
      void feed.take(enc.encode("c"));
      advance(DRAW_EVERY_MOST_MS);
    }
    expect(feed.drawInterval).toBe(DRAW_EVERY_MOST_MS);
    const drawn = writes.filter((w) => w === "c").length;
    expect(drawn).toBeGreaterThanOrEqual(7);
    // A key's echo that comes later than TYPED_MS after the core took the
    // key is still drawn at once, up to ECHO_DRAWS drawings.
    advance(DRAW_EVERY_MOST_MS);
    void feed.take(enc.encode("d"));
    // Meanwhile the core is asked for its output at once.
    expect(feed.awaitsEcho).toBe(false);
    feed.typed();
    expect(feed.awaitsEcho).toBe(true);
    feed.typedTaken();
    advance(TYPED_MS + 100);
    const before = writes.length;
    for (const key of ["e", "f", "g", "h"]) {
      expect(feed.awaitsEcho).toBe(key !== "h");
      void feed.take(enc.encode(key));
      advance(10);
    }
    expect(ECHO_DRAWS).toBe(3);
    expect(writes.slice(before)).toEqual(["e", "f", "g"]);
    advance(DRAW_EVERY_MOST_MS);
    expect(writes.slice(before)).toEqual(["e", "f", "g", "h"]);
    // Past ECHO_WAIT_MS the drawings are spaced again.
    feed.typedTaken();
    advance(ECHO_WAIT_MS);
    void feed.take(enc.encode("i"));
    expect(writes.slice(before)).toEqual(["e", "f", "g", "h"]);
    await parsed();
  });

  it("asks for the whole state as soon as a flood settles, however far apart its drawings are", async () => {
    const mirror = headless();
    let now = 1000;
    // Each frame costs the thread this long: drawings go DRAW_EVERY_MOST_MS apart.
    let frameCost = 200;
    const timers: { at: number; fn: () => void }[] = [];
    const manual: Clock = {
      now: () => now,
      frame: (fn) => timers.push({ at: now + 16, fn: () => (fn(now), (now += frameCost)) }),
      after: (ms, fn) => timers.push({ at: now + ms, fn }),
    };
    const advance = (ms: number) => {
      const until = now + ms;
      for (let t = timers.find((x) => x.at <= until); t; t = timers.find((x) => x.at <= until)) {
        timers.splice(timers.indexOf(t), 1);
        now = Math.max(now, t.at);
        t.fn();
      }
      now = Math.max(now, until);
    };
    const asks: Extract<ToParser, { op: "snapshot" }>[] = [];
    const full: number[] = []; // when the whole state was asked for
    const post = (m: ToParser) => {
      if (m.op !== "snapshot") return;
      asks.push(m);
      if (m.full) full.push(now);
    };
    const feed = new Feed("s", mirror.term as never, { post }, SIZE, manual);
    let sent = 0;
    // The parser answers at once: what holds the state back is the feed.
    const answer = async () => {
      for (const m of asks.splice(0))
        feed.receive({ kind: "snapshot", id: "s", ask: m.ask, upTo: sent, data: "x", plain: true, full: m.full, marks: [], cursorLine: 0 });
      await new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
    };
    const flood = new Uint8Array(DIRECT_LIMIT + 1).fill(0x61);
    const screens = () => asks.filter((m) => !m.full).length;
    for (let i = 0; i < 40; i++) {
      void feed.take(flood);
      feed.receive({ kind: "parsed", id: "s", n: ++sent });
      advance(20);
      await answer();
    }
    expect(feed.drawInterval).toBe(DRAW_EVERY_MOST_MS);
    // It stops right after a drawing: the next one would be due in
    // DRAW_EVERY_MOST_MS.
    while (!screens()) {
      void feed.take(flood);
      feed.receive({ kind: "parsed", id: "s", n: ++sent });
      advance(5);
    }
    const stopped = now;
    frameCost = 0;
    await answer();
    while (!full.length && now - stopped < 2 * DRAW_EVERY_MOST_MS) {
      advance(5);
      await answer();
    }
    expect(full.length).toBe(1);
    expect(full[0]! - stopped).toBeLessThan(QUIET_MS + 2 * 16);
  });

  it("keeps copies of the output it holds for its terminal, not views into the answers it came in", async () => {
    for (const path of ["drawn after the echo's wait", "held for the parser's state"]) {
      const mirror = headless();
      let now = 1000;
      const timers: { at: number; fn: () => void }[] = [];
      const manual: Clock = {
        now: () => now,
        frame: (fn) => timers.push({ at: now + 16, fn: () => fn(now) }),
        after: (ms, fn) => timers.push({ at: now + ms, fn }),
      };
      const feed = new Feed("s", mirror.term as never, { post: () => {} }, SIZE, manual);
      const answer = new Uint8Array(DIRECT_LIMIT + 16).fill(0x78);
      if (path === "drawn after the echo's wait") {
        feed.typed();
        void feed.take(answer.subarray(3, 8));
      } else void feed.take(answer.subarray(3, DIRECT_LIMIT + 4));
      // The answer's memory, used for something else once the turn is over.
      answer.fill(0x79);
      if (path === "drawn after the echo's wait") {
        now += TYPED_MS;
        for (const t of timers.splice(0)) t.fn();
      } else feed.parserGone();
      await new Promise<void>((r) => mirror.term.write(new Uint8Array(0), r));
      expect(mirror.term.buffer.active.getLine(0)!.translateToString(true), path).toBe(path.startsWith("drawn") ? "xxxxx" : "x".repeat(80));
    }
  });

  it("gathers the parser's answers for every write into one message per turn, in order with the rest", () => {
    const sent: FromParser[] = [];
    const due: (() => void)[] = [];
    const post = gatherParsed(
      (m) => sent.push(m),
      (fn) => due.push(fn),
    );
    post({ kind: "parsed", id: "a", n: 1 });
    post({ kind: "parsed", id: "b", n: 1 });
    post({ kind: "parsed", id: "a", n: 2 });
    expect(sent).toEqual([]);
    // Anything else goes after what was gathered before it.
    post({ kind: "reply", id: "b", data: "x" });
    expect(sent).toEqual([
      {
        kind: "parsedAll",
        upTo: [
          ["a", 2],
          ["b", 1],
        ],
      },
      { kind: "reply", id: "b", data: "x" },
    ]);
    post({ kind: "parsed", id: "b", n: 2 });
    for (const fn of due.splice(0)) fn();
    expect(sent.slice(2)).toEqual([{ kind: "parsed", id: "b", n: 2 }]);
  });

  it("keeps marks on their lines through a flood", async () => {
    const r = rig();
    await pump(r.feed, [enc.encode("one\r\ntwo\r\n")]);
    const mark = r.feed.mark()!;
    expect(mark.line).toBe(2);
    await pump(r.feed, [enc.encode("run\r\n"), seq(600)]);
    await r.settled();
    expect(mark.isDisposed).toBe(false);
    expect(r.mirror.term.buffer.active.getLine(mark.line)!.translateToString(true)).toBe("run");
    // Scrolled out of the kept lines, it is gone.
    await pump(r.feed, [seq(3000)]);
    await r.settled();
    expect(mark.isDisposed).toBe(true);
  }, 60_000);
});

describe("reading a terminal's screen", () => {
  it("gives the rows after the output before it, null once the parser packed it, and the terminal's own without a parser", async () => {
    const { feed } = rig(true, false, true);
    void feed.take(new TextEncoder().encode("one\r\n  two  \r\nthree"));
    const rows = await feed.screen(() => ["not asked"]);
    expect(rows?.slice(0, 4)).toEqual(["one", "  two", "three", ""]);
    expect(rows).toHaveLength(SIZE.rows);
    // Hidden and quiet, its parser packs it: nothing printed since.
    let packed: string[] | null = rows;
    for (let i = 0; i < 400 && packed !== null; i++) {
      await new Promise((r) => setTimeout(r, 5));
      packed = await feed.screen(() => ["not asked"]);
    }
    expect(packed).toBeNull();
    // Printing again, it is read again.
    void feed.take(new TextEncoder().encode("\r\nfour"));
    expect((await feed.screen(() => null))?.slice(0, 4)).toEqual(["one", "  two", "three", "four"]);
    feed.close();
    expect(await feed.screen(() => ["not asked"])).toBeNull();

    const t = headless();
    const alone = new Feed("t", t.term as never, null, SIZE, clock);
    await alone.take(new TextEncoder().encode("by itself"));
    await new Promise<void>((r) => t.term.write(new Uint8Array(0), r));
    expect((await alone.screen(() => screenRows(t.term)))?.[0]).toBe("by itself");
  });
});
