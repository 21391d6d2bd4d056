// How a session's output reaches its visible terminal. Every byte is
// parsed off the page's thread (parser.ts), and the parser's state is the
// session's. While output comes slowly the visible terminal parses the
// same bytes itself, so an echo shows at once; when more waits for it than
// it parses in a moment, or it is hidden, it stops and is instead given the
// parser's state at frame rate: the screen while the output floods, all of
// the scrollback once the output settles.
// It parses bytes again itself only from a state it can be given whole.
import { collectSoon, joinBytes, OutputPacer } from "./logic";
import type { FromParser, ToParser } from "./parser_protocol";

// Bytes waiting for the visible terminal before it gives up parsing the
// output itself.
export const DIRECT_LIMIT = 256 << 10;
// At most this much output is held for the visible terminal between two
// of the parser's states (the parser holds the rest, as scrollback): a
// hidden session printing on and on costs the page no more than this.
export const HELD_LIMIT = 4 * DIRECT_LIMIT;
// No output for this long: the output has settled.
export const QUIET_MS = 80;
// While output keeps coming, the visible terminal is drawn at most once in
// this long: each drawing of a scrolled screen costs the page's thread
// (and a compositor without a graphics card) as much as a whole frame, and
// many printing sessions left it no time for input. The first output
// after a pause, and a key's echo, is drawn at once.
export const DRAW_EVERY_MS = 50;
// ... and no oftener than leaves the page's thread this share of its time
// for the rest: a drawing's cost, from its write until the frame that drew
// it was painted, grows with what else the computer runs (a loaded machine
// made each take several times as long, and drawn every 50 ms a printing
// session then left a key's echo and the core's answers waiting behind
// drawing after drawing).
export const DRAW_SHARE = 0.2;
// The longest wait between two drawings of output that keeps coming.
export const DRAW_EVERY_MOST_MS = 500;
// Output this soon after the core took a key counts as its echo and is
// drawn at once; from the key until then (or this long), nothing is drawn,
// so that the echo does not find the page's thread busy drawing the output
// before it. Kept short: a program that goes on printing while the person
// types was drawn at every frame, and each frame held the echo back.
export const TYPED_MS = 50;
// Later than that, until this long after the core took the key, the first
// few drawings are still made at once: on a loaded computer the echo can
// reach the page later than TYPED_MS, and waiting for the next drawing
// then (a few hundred milliseconds while drawings are spaced out) let a
// printing program scroll it out of sight before it was ever drawn.
export const ECHO_WAIT_MS = 400;
export const ECHO_DRAWS = 3;
// A terminal hidden for this long lets go of its lines (the parser has
// them); shown again, it is given the parser's state, which takes a few
// hundred milliseconds for a full scrollback: sooner, going back and forth
// between sessions would wait for it.
export const LET_GO_AFTER_MS = 30_000;

export interface MirrorMarker {
  readonly line: number;
  readonly isDisposed: boolean;
}

// The visible terminal, as far as the feed uses it.
export interface MirrorTerminal {
  write(data: Uint8Array, parsed?: () => void): void;
  registerMarker(offset?: number): MirrorMarker | undefined;
  scrollToLine(line: number): void;
  readonly buffer: {
    readonly active: { readonly baseY: number; readonly cursorY: number; readonly viewportY: number };
    readonly normal: { readonly baseY: number };
  };
  readonly parser: {
    registerCsiHandler(id: { prefix?: string; intermediates?: string; final: string }, cb: () => boolean): unknown;
    registerDcsHandler(id: { intermediates?: string; final: string }, cb: () => boolean): unknown;
  };
}

export interface ParserPort {
  post(m: ToParser, transfer?: Transferable[]): void;
}

export interface Clock {
  now(): number;
  // `fn` is given the frame's start, when the clock knows it.
  frame(fn: (at?: number) => void): void;
  after(ms: number, fn: () => void): void;
}

export const pageClock: Clock = {
  now: () => performance.now(),
  frame: (fn) => requestAnimationFrame((at) => fn(at)),
  after: (ms, fn) => setTimeout(fn, ms),
};

// A place in the output that follows it as lines scroll away.
class Mark implements MirrorMarker {
  // The parser's line for it (-1: gone), while the visible terminal holds
  // no marker for it.
  known: number;
  constructor(
    public inMirror: MirrorMarker | undefined,
    known: number,
  ) {
    this.known = known;
  }
  get line(): number {
    return this.inMirror ? this.inMirror.line : this.known;
  }
  get isDisposed(): boolean {
    return this.inMirror ? this.inMirror.isDisposed : this.known < 0;
  }
}

const encoder = new TextEncoder();

// Whether `part` occurs in `bytes`.
function holds(bytes: Uint8Array, part: Uint8Array): boolean {
  const first = part[0]!;
  for (let i = bytes.indexOf(first); i >= 0 && i + part.length <= bytes.length; i = bytes.indexOf(first, i + 1)) {
    let j = 1;
    while (j < part.length && bytes[i + j] === part[j]) j++;
    if (j === part.length) return true;
  }
  return false;
}

// Bytes of their own, not a view that keeps a whole answer in memory.
function own(bytes: Uint8Array): Uint8Array {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
}

export class Feed {
  private readonly pacer: OutputPacer;
  private sent = 0; // writes sent to the parser
  private parsed = 0; // of those, parsed
  private readonly waiting = new Map<number, () => void>();
  // The visible terminal parses the output itself.
  private direct = true;
  // Output since the parser's state was last asked for (its newest
  // HELD_LIMIT bytes; `sinceCut` once older ones were let go).
  // (`since` from `sinceFrom` on: older ones are let go in one go, not
  // one shift per piece.)
  private since: Uint8Array[] = [];
  private sinceFrom = 0;
  private sinceBytes = 0;
  private sinceCut = false;
  // Output for the visible terminal that waits for its next drawing.
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private drawing = false; // a drawing of what is pending is due
  private lastDraw = -Infinity;
  // How long the drawings took lately (smoothed), and the wait between
  // two drawings of output that keeps coming that follows from it.
  private drawCost = 0;
  private drawEvery = DRAW_EVERY_MS;
  private timing = false; // a drawing's cost is being taken
  private keyAt = -Infinity; // a key the core has not taken yet
  private lastTyped = -Infinity; // the core took a key
  private drawsSinceTyped = 0;
  // The echo a key waits for (see `typed`), and whether it came.
  private echo: Uint8Array | null = null;
  private echoSeen = false;
  private asking: number | null = null;
  private asks = 0;
  // Readings of the screen on their way, by their number.
  private readonly screenAsks = new Map<number, (rows: string[] | null) => void>();
  private screenCount = 0;
  private shown = 0; // writes the visible terminal shows
  private stale = false; // the visible terminal's scrollback is short of the parser's
  private lastWrite = 0;
  private woken = false;
  private visible = true;
  private hidings = 0; // times it was hidden
  private closed = false;
  // The visible terminal let go of its lines while hidden.
  private released = false;
  // Where someone reads (a line or a mark), for when the terminal has its
  // lines again.
  private place: { readonly line: number } | null = null;
  private readonly marks = new Map<number, Mark>();
  private markCount = 0;

  // Without a visible terminal yet (`mirror` null: one is made when the
  // session is first shown, see `attach`), the parser alone holds the
  // output, as for a terminal that let go of its lines.
  private mirror: MirrorTerminal | null;

  constructor(
    private readonly id: string,
    mirror: MirrorTerminal | null,
    private port: ParserPort | null,
    size: { cols: number; rows: number; scrollback: number },
    private readonly clock: Clock = pageClock,
  ) {
    this.mirror = mirror;
    this.pacer = new OutputPacer((bytes, parsed) => this.mirror!.write(bytes, parsed));
    if (!port) {
      if (!mirror) throw new Error("a feed without a parser needs its terminal");
      return;
    }
    port.post({ op: "open", id, ...size });
    if (mirror) this.quietMirror(mirror);
    else {
      this.direct = false;
      this.visible = false;
      this.released = true;
      this.stale = true;
      port.post({ op: "hidden", id, hidden: true });
    }
  }

  // Whether the visible terminal was made.
  get attached(): boolean {
    return this.mirror !== null;
  }

  // The visible terminal, made once the session is shown; shown, it is
  // given the parser's whole state.
  attach(mirror: MirrorTerminal): void {
    if (this.mirror) return;
    this.mirror = mirror;
    if (!this.port) return;
    this.quietMirror(mirror);
    // Nothing printed yet: it goes on as a terminal made with its feed.
    if (this.sent === 0) {
      this.direct = true;
      this.released = false;
      this.stale = false;
    }
  }

  private quietMirror(mirror: MirrorTerminal): void {
    // The parser answers the program's questions; the visible terminal
    // would answer them a second time.
    const quiet = () => true;
    for (const id of [
      { final: "c" },
      { prefix: ">", final: "c" },
      { final: "n" },
      { prefix: "?", final: "n" },
      { intermediates: "$", final: "p" },
      { prefix: "?", intermediates: "$", final: "p" },
    ])
      mirror.parser.registerCsiHandler(id, quiet);
    mirror.parser.registerDcsHandler({ intermediates: "$", final: "q" }, quiet);
  }

  // The program's output; settles once it is parsed (the core holds the
  // program back until then). `bytes` may be a view into a larger answer:
  // what is kept of it past this turn is copied.
  take(bytes: Uint8Array): Promise<void> {
    if (!this.port) return this.pacer.take(own(bytes));
    if (this.closed) return Promise.resolve();
    const n = ++this.sent;
    this.port.post({ op: "write", id: this.id, bytes, n });
    this.lastWrite = this.clock.now();
    if (this.direct && this.visible && this.pacer.queued + this.pendingBytes + bytes.length <= DIRECT_LIMIT) {
      this.draw(bytes);
      this.shown = n;
    } else {
      this.fallBehind();
      // Held only for a state on its way or the next one a shown terminal
      // asks for: each ask lets go of what was held, so a hidden terminal
      // holds nothing until it is shown (and asks) again.
      if (this.visible || this.asking !== null) this.hold(bytes);
      this.wake();
    }
    return new Promise((resolve) => this.waiting.set(n, resolve));
  }

  // Text of our own, after the output before it.
  show(bytes: Uint8Array): void {
    void this.take(bytes);
  }

  // The person typed `data` into the terminal: its echo is on its way.
  // Into a program that prints on and on, while drawings are dear (they
  // are spaced out), a key of one character waits for its echo (the
  // output that holds the character): the output before it is drawn with
  // it, in one drawing, not in one of its own that the echo then waits
  // behind. While drawings are cheap that one is over before the echo
  // comes, and the echo's own drawing is smaller.
  typed(data?: string): void {
    const now = this.clock.now();
    this.keyAt = now;
    this.echoSeen = false;
    const printing = now - this.lastWrite < QUIET_MS;
    const dear = this.drawEvery > DRAW_EVERY_MS;
    const oneKey = data !== undefined && [...data].length === 1 && data >= " " && data !== "\x7f";
    this.echo = this.direct && printing && dear && oneKey ? encoder.encode(data) : null;
  }

  // Whether a key's echo is on its way: the core is asked to hand this
  // session's output over at once, not with the next batch of everyone's.
  get awaitsEcho(): boolean {
    const now = this.clock.now();
    if (this.echoSeen) return false;
    return now - this.keyAt < ECHO_WAIT_MS || (now - this.lastTyped < ECHO_WAIT_MS && this.drawsSinceTyped < ECHO_DRAWS);
  }

  // The core took what they typed: its echo is drawn at once, with what
  // waited for it.
  typedTaken(): void {
    this.keyAt = -Infinity;
    this.lastTyped = this.clock.now();
    // An echo drawn already: what comes after it is spaced as before.
    if (!this.echoSeen) this.drawsSinceTyped = 0;
    if (this.pending.length) this.drawWhenDue();
    if (!this.direct) {
      // A state asked for no later than the key allowed.
      this.woken = false;
      this.wake();
    }
  }

  resize(cols: number, rows: number): void {
    if (!this.port || this.closed) return;
    this.port.post({ op: "resize", id: this.id, cols, rows });
    // Output still waiting for the visible terminal would be laid out at
    // the new size there and at the old one in the parser.
    if (this.direct && this.pacer.queued + this.pendingBytes > 0) this.fallBehind();
    if (!this.direct) {
      this.stale = true;
      this.lastWrite = this.clock.now();
      this.wake();
    }
  }

  // A hidden terminal is not drawn; shown again, it is brought up to date.
  setVisible(visible: boolean): void {
    if (this.visible === visible || (visible && !this.mirror)) return;
    this.visible = visible;
    if (this.port && !this.closed) this.port.post({ op: "hidden", id: this.id, hidden: !visible });
    if (visible) return this.wake();
    const hiding = ++this.hidings;
    this.clock.after(LET_GO_AFTER_MS, () => {
      if (hiding === this.hidings) this.letGo();
    });
  }

  // Shows the terminal scrolled to a line or a mark (once it has its
  // lines again: a mark's line is known then).
  scrollTo(at: { readonly line: number }): void {
    if (this.released || !this.mirror) this.place = at;
    else this.mirror.scrollToLine(at.line);
  }

  // Needs the visible terminal (`attach`).
  mark(): MirrorMarker | null {
    const mirror = this.mirror!;
    if (!this.port) return mirror.registerMarker(0) ?? null;
    const n = ++this.markCount;
    // The mark goes after the output the visible terminal was given.
    this.drawPending();
    const inMirror = this.direct ? mirror.registerMarker(0) : undefined;
    const active = mirror.buffer.active;
    const m = new Mark(inMirror, inMirror?.line ?? active.baseY + active.cursorY);
    this.marks.set(n, m);
    this.port.post({ op: "mark", id: this.id, mark: n });
    return m;
  }

  close(): void {
    this.closed = true;
    this.pending = [];
    this.pendingBytes = 0;
    this.pacer.close();
    for (const done of this.waiting.values()) done();
    this.waiting.clear();
    this.answerScreens();
    this.port?.post({ op: "close", id: this.id });
  }

  // The screen's rows after all the output taken so far, from the parser
  // (`own` reads them where the visible terminal parses by itself); null
  // when they cannot be read now: closed, or kept packed by the parser
  // since it last printed.
  screen(own: () => string[] | null): Promise<string[] | null> {
    if (this.closed) return Promise.resolve(null);
    if (!this.port) return Promise.resolve(own());
    const ask = ++this.screenCount;
    return new Promise((done) => {
      this.screenAsks.set(ask, done);
      this.port!.post({ op: "screen", id: this.id, ask });
    });
  }

  private answerScreens(): void {
    for (const done of this.screenAsks.values()) done(null);
    this.screenAsks.clear();
  }

  // The parser stopped working: the visible terminal (which must be made
  // first, `attach`) parses what comes from now on itself (with what it
  // was not given yet).
  parserGone(): void {
    if (!this.port) return;
    this.port = null;
    this.direct = true;
    this.asking = null;
    this.drawPending();
    for (const b of this.held()) this.pacer.show(b);
    this.forgetHeld();
    for (const done of this.waiting.values()) done();
    this.waiting.clear();
    this.answerScreens();
  }

  // The visible terminal shows all the output given so far, as parsed.
  get upToDate(): boolean {
    return this.sent === this.shown && !this.stale && this.asking === null && this.pacer.queued === 0 && this.pendingBytes === 0;
  }

  // Bytes held for the visible terminal.
  get heldBytes(): number {
    return this.sinceBytes;
  }

  // Whether the visible terminal parses the output itself.
  get parsesItself(): boolean {
    return this.direct;
  }

  // From the parser.
  receive(m: FromParser): void {
    if (this.closed) return;
    if (m.kind === "screen") {
      this.screenAsks.get(m.ask)?.(m.lines);
      this.screenAsks.delete(m.ask);
      return;
    }
    if (m.kind === "parsed") {
      this.parsed = m.n;
      for (const [n, done] of this.waiting) {
        if (n > m.n) break;
        this.waiting.delete(n);
        done();
      }
      return;
    }
    if (m.kind !== "snapshot" || m.ask !== this.asking || !this.mirror) return;
    const mirror = this.mirror;
    this.asking = null;
    // Someone reading further up keeps their place.
    const readingAt = this.place ?? (this.scrolledUp() ? { line: mirror.buffer.active.viewportY } : null);
    // A screen while the output floods is timed (the whole state comes once).
    this.pacer.show(typeof m.data === "string" ? encoder.encode(m.data) : m.data, m.full ? undefined : this.timeDrawing());
    this.shown = m.upTo;
    this.stale = !m.full;
    for (const [n, line] of m.marks) {
      const mark = this.marks.get(n);
      if (!mark) continue;
      mark.known = line;
      mark.inMirror = undefined;
      if (line < 0) this.marks.delete(n);
    }
    if (m.full) {
      this.released = false;
      this.place = null;
      // The visible terminal now has the parser's lines, numbered alike.
      void this.pacer.take(new Uint8Array(0)).then(() => {
        if (readingAt) mirror.scrollToLine(readingAt.line);
        // The parser may hold older lines than the visible terminal kept:
        // a mark on one of those went with it (xterm.js would place it
        // above its first line).
        const active = mirror.buffer.active;
        const cursor = active.baseY + active.cursorY;
        for (const [n, mark] of this.marks) {
          if (mark.known < 0 || mark.inMirror) continue;
          if (cursor + mark.known - m.cursorLine >= 0) mark.inMirror = mirror.registerMarker(mark.known - m.cursorLine);
          else {
            mark.known = -1;
            this.marks.delete(n);
          }
        }
      });
    }
    if (m.full && m.plain && this.visible && !this.sinceCut && this.sinceBytes <= DIRECT_LIMIT) {
      for (const b of this.held()) this.pacer.show(b);
      this.forgetHeld();
      this.shown = this.sent;
      this.direct = true;
      this.lastDraw = this.clock.now();
      return;
    }
    this.wake();
  }

  // Hidden and not drawn, the visible terminal need not hold the lines
  // the parser holds: they are given back when it is shown.
  private letGo(): void {
    if (this.visible || this.closed || !this.port || this.released || !this.mirror) return;
    const mirror = this.mirror;
    // A state on its way is let in first.
    if (this.asking !== null) return this.clock.after(QUIET_MS, () => this.letGo());
    // A screen's worth costs little to keep and nothing to draw again.
    if (mirror.buffer.normal.baseY === 0 && mirror.buffer.active.baseY === 0) return;
    this.fallBehind();
    if (this.scrolledUp()) this.place = { line: mirror.buffer.active.viewportY };
    for (const [n, mark] of this.marks) {
      if (!mark.inMirror) continue;
      mark.known = mark.inMirror.isDisposed ? -1 : mark.inMirror.line;
      mark.inMirror = undefined;
      if (mark.known < 0) this.marks.delete(n);
    }
    this.pacer.drop();
    this.pacer.show(encoder.encode("\x1bc"));
    void this.pacer.take(new Uint8Array(0)).then(() => {
      if (this.released) shrinkParseBuffer(mirror);
    });
    // A few ms of the page's thread each round.
    if (mirror.buffer.normal.baseY > 2000) collectSoon(300_000);
    // The whole state is asked for next: what came since the last one is in it.
    this.forgetHeld();
    this.released = true;
    this.stale = true;
  }

  private hold(bytes: Uint8Array): void {
    bytes = own(bytes);
    this.since.push(bytes);
    this.sinceBytes += bytes.length;
    while (this.sinceBytes > HELD_LIMIT && this.since.length - this.sinceFrom > 1) {
      this.sinceBytes -= this.since[this.sinceFrom++]!.length;
      this.sinceCut = true;
    }
    if (this.sinceFrom > 64 && this.sinceFrom * 2 > this.since.length) {
      this.since = this.since.slice(this.sinceFrom);
      this.sinceFrom = 0;
    }
    // One piece larger than the whole limit keeps only its end.
    if (this.sinceBytes > HELD_LIMIT) {
      const only = this.since[this.sinceFrom]!;
      this.since[this.sinceFrom] = only.slice(only.length - HELD_LIMIT);
      this.sinceBytes = HELD_LIMIT;
      this.sinceCut = true;
    }
  }

  private held(): Uint8Array[] {
    return this.since.slice(this.sinceFrom);
  }

  private forgetHeld(): void {
    this.since = [];
    this.sinceFrom = 0;
    this.sinceBytes = 0;
    this.sinceCut = false;
  }

  // Output the visible terminal parses itself: drawn at once after a pause
  // or as a key's echo, with what waits before it; else with what else comes
  // before the next drawing is due.
  private draw(bytes: Uint8Array): void {
    this.pending.push(own(bytes));
    this.pendingBytes += bytes.length;
    if (this.echo && holds(bytes, this.echo)) {
      this.echo = null;
      this.echoSeen = true;
      this.drawsSinceTyped = ECHO_DRAWS;
      return this.drawPending();
    }
    this.drawWhenDue();
  }

  private drawWhenDue(): void {
    const due = this.drawDueIn();
    if (due === 0) return this.drawPending();
    // Its timer looks again.
    if (this.drawing) return;
    this.drawing = true;
    this.clock.after(due, () => {
      this.drawing = false;
      if (this.pending.length) this.drawWhenDue();
    });
  }

  private drawDueIn(): number {
    const now = this.clock.now();
    if (this.echo) {
      // Until TYPED_MS after the key, or after the core took it.
      const until = Math.max(this.keyAt, this.lastTyped) + TYPED_MS;
      if (this.direct && now < until) return until - now;
      this.echo = null;
    }
    if (now - this.keyAt < TYPED_MS) return this.keyAt + TYPED_MS - now;
    if (now - this.lastTyped < TYPED_MS && !this.echoSeen) return 0;
    if (now - this.lastTyped < ECHO_WAIT_MS && this.drawsSinceTyped < ECHO_DRAWS) return 0;
    return Math.max(0, this.lastDraw + this.drawEvery - now);
  }

  // The wait between two drawings while output keeps coming.
  get drawInterval(): number {
    return this.drawEvery;
  }

  // Takes the cost of a drawing handed to the visible terminal (called
  // once its bytes are parsed): until then, and from the start of the
  // frame after (the one that draws them) until the page's thread is free
  // again. One drawing at a time.
  private timeDrawing(): (() => void) | undefined {
    if (this.timing) return undefined;
    this.timing = true;
    const start = this.clock.now();
    return () => {
      const parsed = this.clock.now() - start;
      this.clock.frame((at) => {
        const frameStart = at ?? this.clock.now();
        this.clock.after(0, () => {
          this.timing = false;
          const cost = parsed + Math.max(0, this.clock.now() - frameStart);
          this.drawCost = this.drawCost ? 0.7 * this.drawCost + 0.3 * cost : cost;
          this.drawEvery = Math.min(DRAW_EVERY_MOST_MS, Math.max(DRAW_EVERY_MS, this.drawCost / DRAW_SHARE));
        });
      });
    };
  }

  private drawPending(): void {
    const pieces = this.pending;
    this.pending = [];
    this.pendingBytes = 0;
    if (this.closed || !pieces.length) return;
    this.lastDraw = this.clock.now();
    this.drawsSinceTyped++;
    // One write for them all: the terminal parses and draws it once.
    this.pacer.show(pieces.length === 1 ? pieces[0]! : joinBytes(pieces), this.timeDrawing());
  }

  private fallBehind(): void {
    if (!this.direct) return;
    this.direct = false;
    // What has not reached the visible terminal yet is shown by the next
    // state it is given.
    this.pending = [];
    this.pendingBytes = 0;
    this.pacer.drop();
  }

  // The next state is asked for at the next frame, and no sooner than the
  // drawing budget allows while the output goes on; once it settles, the
  // whole state is asked for at once (the budget spaces drawings of output
  // that keeps coming, up to DRAW_EVERY_MOST_MS apart, and the last of a
  // flood waited for it).
  private wake(): void {
    if (this.woken || this.direct || !this.visible || this.closed) return;
    this.woken = true;
    const frame = () =>
      this.clock.frame(() => {
        this.woken = false;
        this.tick();
      });
    const due = this.drawDueIn();
    if (due <= 0) return frame();
    const now = this.clock.now();
    const settles = this.lastWrite + QUIET_MS - now;
    if (settles >= due || now - this.keyAt < TYPED_MS) return this.clock.after(due, frame);
    // Still parsing the last of it: looked at again a little later.
    this.clock.after(Math.max(1, settles, this.parsed < this.sent ? QUIET_MS / 4 : 0), () => {
      if (this.parsed === this.sent && this.clock.now() - this.lastWrite >= QUIET_MS) return frame();
      this.woken = false;
      this.wake();
    });
  }

  private tick(): void {
    if (this.direct || !this.visible || this.closed || this.asking !== null) return;
    // Up to date: new output wakes it again.
    if (this.sent === this.shown && !this.stale) return;
    const quietFor = this.clock.now() - this.lastWrite;
    if (this.parsed === this.sent && quietFor >= QUIET_MS) return this.ask(true);
    // The screen is not given to someone reading further up: they would
    // lose their place at every frame.
    if (this.sent > this.shown && !this.scrolledUp()) return this.ask(false);
    // Nothing new to show: the whole state once the output settles.
    this.clock.after(Math.max(1, QUIET_MS - quietFor), () => this.wake());
  }

  private scrolledUp(): boolean {
    if (!this.mirror) return false;
    const active = this.mirror.buffer.active;
    return active.viewportY < active.baseY;
  }

  private ask(full: boolean): void {
    this.asking = ++this.asks;
    this.lastDraw = this.clock.now();
    this.drawsSinceTyped++;
    this.forgetHeld();
    this.port!.post({ op: "snapshot", id: this.id, ask: this.asking, full });
  }
}

// What xterm.js decodes a write into stays as large as the largest write it
// parsed, up to 512 KiB (a whole state given to a terminal is one such
// write); the names are xterm.js's own. Not while a parse waits for an
// answer: it goes on from that buffer.
interface ParseInternals {
  _parseBuffer?: Uint32Array;
  _parseStack?: { paused: boolean };
}
const SMALL_PARSE_BUFFER = 4096;

// A terminal that let go of its lines goes back to the small buffer it
// started with.
export function shrinkParseBuffer(term: unknown): void {
  const input = (term as { _core?: { _inputHandler?: ParseInternals } })._core?._inputHandler;
  if (!input?._parseBuffer || input._parseStack?.paused || input._parseBuffer.length <= SMALL_PARSE_BUFFER) return;
  input._parseBuffer = new Uint32Array(SMALL_PARSE_BUFFER);
}
