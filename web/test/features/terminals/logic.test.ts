import { describe, expect, it } from "vitest";

import {
  base64Bytes,
  DEFAULT_SIZE,
  endRequest,
  failedStartSentence,
  fittedSize,
  folderName,
  OutputPacer,
  GatheredReader,
  gatheredPieces,
  replacedKeyInput,
  startSize,
  storedShells,
  typedLineAfter,
  pathLinks,
  withSymbols,
} from "../../../src/features/terminals/logic";

const key = (k: string, mods: Partial<{ metaKey: boolean; altKey: boolean; ctrlKey: boolean; shiftKey: boolean }> = {}) => ({
  key: k,
  type: "keydown",
  metaKey: false,
  altKey: false,
  ctrlKey: false,
  shiftKey: false,
  ...mods,
});

describe("terminal sizes", () => {
  it("ignores small proposals and keeps two columns of margin", () => {
    expect(fittedSize(undefined, 40)).toBeNull();
    expect(fittedSize({ cols: 10, rows: 30 }, 40)).toBeNull();
    expect(fittedSize({ cols: 80, rows: 2 }, 40)).toBeNull();
    expect(fittedSize({ cols: 11, rows: 3 }, 40)).toEqual({ cols: 20, rows: 3 });
    expect(fittedSize({ cols: 100, rows: 50 }, 40)).toEqual({ cols: 98, rows: 40 });
    // A view not laid out yet: no size rather than a NaN the terminal refuses.
    expect(fittedSize({ cols: NaN, rows: 30 }, 40)).toBeNull();
    expect(fittedSize({ cols: 80, rows: NaN }, 40)).toBeNull();
    expect(fittedSize({ cols: 80, rows: 30 }, NaN)).toBeNull();
  });
  it("starts with its own size, another open terminal's, or 120 x 36", () => {
    const own = { cols: 90, rows: 30 };
    const hidden = { shown: null, size: { cols: 70, rows: 20 } };
    const shown = { shown: { cols: 141, rows: 34 }, size: { cols: 100, rows: 30 } };
    const cases: Array<[string, Parameters<typeof startSize>, { cols: number; rows: number }]> = [
      ["its own", [own, [shown]], own],
      ["a shown one's fitted size first", [null, [hidden, shown]], { cols: 141, rows: 34 }],
      ["else a hidden one's", [null, [hidden]], { cols: 70, rows: 20 }],
      ["no other terminal", [null, []], DEFAULT_SIZE],
    ];
    for (const [what, args, want] of cases) expect(startSize(...args), what).toEqual(want);
  });
  it("keeps the Shell view's shells that can be opened again, each once", () => {
    const a = { id: "a", name: "proj", folder: "/home/p/proj" };
    const cases: [string | null, (typeof a)[]][] = [
      [JSON.stringify([a, { id: "b", name: "", folder: "/" }]), [a, { id: "b", name: "", folder: "/" }]],
      [JSON.stringify([a, { ...a, name: "again" }]), [a]],
      [JSON.stringify([{ id: "", name: "x", folder: "/" }, { id: "c", name: "x" }, { id: "d", name: 3, folder: "/" }, null, "e", a]), [a]],
      [JSON.stringify({ a }), []],
      ["not json", []],
      [null, []],
    ];
    for (const [text, shells] of cases) expect(storedShells(text), String(text)).toEqual(shells);
  });
});

describe("replaced keys", () => {
  it("maps Meta and Alt with arrows and Backspace", () => {
    expect(replacedKeyInput(key("ArrowLeft", { metaKey: true }))).toBe("\x01");
    expect(replacedKeyInput(key("ArrowRight", { metaKey: true }))).toBe("\x05");
    expect(replacedKeyInput(key("Backspace", { metaKey: true }))).toBe("\x15");
    expect(replacedKeyInput(key("ArrowLeft", { altKey: true }))).toBe("\x1bb");
    expect(replacedKeyInput(key("ArrowRight", { altKey: true }))).toBe("\x1bf");
    expect(replacedKeyInput(key("Backspace", { altKey: true }))).toBe("\x1b\x7f");
  });
  it("leaves keys with Ctrl or Shift and plain keys alone", () => {
    expect(replacedKeyInput(key("ArrowLeft", { metaKey: true, shiftKey: true }))).toBeNull();
    expect(replacedKeyInput(key("ArrowLeft", { altKey: true, ctrlKey: true }))).toBeNull();
    expect(replacedKeyInput(key("ArrowLeft"))).toBeNull();
    expect(replacedKeyInput({ ...key("ArrowLeft", { metaKey: true }), type: "keyup" })).toBeNull();
  });
  it("takes Control for the line keys where Control is the main modifier", () => {
    expect(replacedKeyInput(key("ArrowLeft", { ctrlKey: true }), true)).toBe("\x01");
    expect(replacedKeyInput(key("ArrowRight", { ctrlKey: true }), true)).toBe("\x05");
    expect(replacedKeyInput(key("Backspace", { ctrlKey: true }), true)).toBe("\x15");
    expect(replacedKeyInput(key("ArrowLeft", { metaKey: true }), true)).toBeNull();
    expect(replacedKeyInput(key("ArrowLeft", { altKey: true }), true)).toBe("\x1bb");
    expect(replacedKeyInput(key("ArrowLeft", { ctrlKey: true, shiftKey: true }), true)).toBeNull();
  });
});

describe("output and texts", () => {
  it("decodes Base64 into bytes, also a split character", () => {
    expect([...base64Bytes("4pw=")]).toEqual([0xe2, 0x9c]);
    expect([...base64Bytes("")]).toEqual([]);
  });
  it("words a failed start and names folders", () => {
    expect(failedStartSentence("src", "no shell")).toBe(
      "\u201csrc\u201d could not start on this computer: no shell Press Enter in the terminal to try again.",
    );
    expect(failedStartSentence("app", "tmux: not found", "Box")).toBe(
      "\u201capp\u201d could not start on Box: tmux: not found Press Enter in the terminal to try again.",
    );
    expect(failedStartSentence("Main", "exit 86", "Box", true)).toBe(
      "The Orchestrator could not start on Box: exit 86 Press Enter in the terminal to try again.",
    );
    expect(folderName("/home/me/src/")).toBe("src");
    expect(folderName("/")).toBe("/");
  });
});

describe("ending a terminal", () => {
  it("ends a host session there even once its terminal here has ended, unless it is only let go of", () => {
    const cases: Array<[boolean, string | null, boolean, ReturnType<typeof endRequest>]> = [
      [false, null, false, "kill"],
      [false, "box", false, "kill"],
      [false, "box", true, "detach"],
      [true, null, false, null],
      [true, "box", false, "kill"],
      [true, "box", true, null],
    ];
    for (const [ended, host, detach, want] of cases) expect(endRequest(ended, host, detach), `${ended} ${host} ${detach}`).toBe(want);
  });
});

describe("output pacing", () => {
  const rig = (slice = 64) => {
    const written: { bytes: number[]; parsed: () => void }[] = [];
    const pacer = new OutputPacer((bytes, parsed) => written.push({ bytes: [...bytes], parsed }), 4, slice);
    const settled: string[] = [];
    const take = (name: string, bytes: number[]) => void pacer.take(new Uint8Array(bytes)).then(() => settled.push(name));
    const turn = () => new Promise((r) => setTimeout(r, 0));
    return { written, pacer, settled, take, turn };
  };

  it("hands output over in order within the budget and settles each piece once parsed", async () => {
    const { written, pacer, settled, take, turn } = rig();
    take("a", [1, 2, 3]);
    pacer.show(new Uint8Array([4, 5]));
    take("b", [6]);
    expect(written.map((w) => w.bytes)).toEqual([
      [1, 2, 3],
      [4, 5],
    ]);
    await turn();
    expect(settled).toEqual([]);
    written[0].parsed();
    await turn();
    expect(settled).toEqual(["a"]);
    expect(written.map((w) => w.bytes)).toEqual([[1, 2, 3], [4, 5], [6]]);
    written[1].parsed();
    written[2].parsed();
    await turn();
    expect(settled).toEqual(["a", "b"]);
  });

  it("settles everything still waiting when the terminal closes", async () => {
    const { written, pacer, settled, take, turn } = rig();
    take("in terminal", [1, 2, 3, 4]);
    take("waiting", [5]);
    pacer.close();
    await turn();
    expect(settled).toEqual(["in terminal", "waiting"]);
    written[0].parsed();
    expect(written).toHaveLength(1);
  });

  it("writes a large piece in slices, so that the terminal parses it a frame at a time", async () => {
    const { written, settled, take, turn } = rig(2);
    take("big", [1, 2, 3, 4, 5]);
    expect(written.map((w) => w.bytes)).toEqual([
      [1, 2],
      [3, 4],
    ]);
    written[0].parsed();
    written[1].parsed();
    await turn();
    expect(settled).toEqual([]);
    expect(written.map((w) => w.bytes)).toEqual([[1, 2], [3, 4], [5]]);
    written[2].parsed();
    await turn();
    expect(settled).toEqual(["big"]);
  });
});

describe("output streams read together", () => {
  const enc = new TextEncoder();
  // An answer as the core frames it.
  const framed = (...pieces: [string, number[], boolean?][]) => {
    const out: number[] = [];
    const u32 = (n: number) => out.push(n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255);
    for (const [name, bytes, end] of pieces) {
      const k = enc.encode(name);
      u32(k.length);
      out.push(...k, end ? 1 : 0);
      u32(bytes.length);
      out.push(...bytes);
    }
    return new Uint8Array(out);
  };
  // Asks the test answers, and terminals that parse when the test says so.
  const rig = (ahead?: number) => {
    const asks: {
      skip: string[];
      prompt: string[];
      answer: (a: { bytes: Uint8Array; end: boolean }) => void;
      fail: () => void;
    }[] = [];
    const parsing: { name: string; bytes: number[]; parsed: () => void }[] = [];
    const reader = new GatheredReader(
      (skip, prompt) => new Promise((answer, fail) => asks.push({ skip, prompt, answer, fail: () => fail(new Error("gone")) })),
      ahead,
    );
    const add = (name: string) => {
      let ended = false;
      void reader
        .add(name, (bytes) => new Promise<void>((parsed) => parsing.push({ name, bytes: [...bytes], parsed })))
        .then(() => (ended = true));
      return () => ended;
    };
    const turn = () => new Promise((r) => setTimeout(r, 0));
    const answer = async (bytes: Uint8Array, end = false) => {
      asks[asks.length - 1]!.answer({ bytes, end });
      await turn();
    };
    return { reader, asks, parsing, add, turn, answer };
  };

  it("reads the frames of an answer and refuses one cut short", () => {
    expect(gatheredPieces(framed(["pty/a", [1, 2]], ["pty/é", [], true]))).toEqual([
      { name: "pty/a", bytes: new Uint8Array([1, 2]), end: false },
      { name: "pty/é", bytes: new Uint8Array([]), end: true },
    ]);
    const whole = framed(["pty/a", [1, 2, 3]]);
    for (const cut of [3, 8, whole.length - 1]) expect(() => gatheredPieces(whole.subarray(0, cut))).toThrow("cut short");
  });

  it("hands each stream its pieces in order, asks again at once, and ends a stream once its last bytes are parsed", async () => {
    const { asks, parsing, add, answer } = rig();
    const aEnded = add("pty/a");
    const bEnded = add("pty/b");
    // One ask for both.
    expect(asks).toHaveLength(1);
    await answer(framed(["pty/a", [1]], ["pty/b", [2]], ["pty/a", [3]]));
    expect(asks).toHaveLength(2);
    await answer(framed(["pty/b", [4], true], ["pty/gone", [9]]));
    expect(parsing.map((p) => [p.name, p.bytes])).toEqual([
      ["pty/a", [1]],
      ["pty/b", [2]],
      ["pty/a", [3]],
      ["pty/b", [4]],
    ]);
    expect(bEnded()).toBe(false);
    parsing[3]!.parsed();
    await answer(new Uint8Array());
    expect(bEnded()).toBe(true);
    expect(aEnded()).toBe(false);
    expect(asks.at(-1)!.skip).toEqual([]);
  });

  it("names the streams awaiting an echo as prompt, asks again when one starts to, and hands views into the answer", async () => {
    const { reader, asks, turn } = rig();
    const got: Uint8Array[] = [];
    let echo = false;
    void reader.add(
      "pty/a",
      (b) => (got.push(b), Promise.resolve()),
      () => echo,
    );
    void reader.add("pty/b", (b) => (got.push(b), Promise.resolve()));
    expect(asks.map((a) => a.prompt)).toEqual([[]]);
    reader.hurry("pty/a");
    expect(asks).toHaveLength(1);
    echo = true;
    reader.hurry("pty/a");
    reader.hurry("pty/a");
    expect(asks.map((a) => a.prompt)).toEqual([[], ["pty/a"]]);
    // The older ask's empty answer asks no more; the newer's asks again.
    asks[0]!.answer({ bytes: new Uint8Array(), end: false });
    await turn();
    expect(asks).toHaveLength(2);
    const answer = framed(["pty/a", [1, 2]], ["pty/b", [3]]);
    asks[1]!.answer({ bytes: answer, end: false });
    await turn();
    expect(asks.map((a) => a.prompt)).toEqual([[], ["pty/a"], ["pty/a"]]);
    expect(got.map((b) => [...b])).toEqual([[1, 2], [3]]);
    expect(got.every((b) => b.buffer === answer.buffer)).toBe(true);
    echo = false;
    asks[2]!.answer({ bytes: framed(["pty/a", [4]]), end: false });
    await turn();
    expect(asks.at(-1)!.prompt).toEqual([]);
  });

  it("leaves a stream behind its parser out of the asks until it catches up", async () => {
    const { asks, parsing, add, answer, turn } = rig(3);
    add("pty/a");
    add("pty/b");
    await answer(framed(["pty/a", [1, 2]], ["pty/a", [3, 4]]));
    // Two bytes before the newest: within the bound.
    expect(asks.at(-1)!.skip).toEqual([]);
    await answer(framed(["pty/a", [5]], ["pty/b", [6]]));
    expect(asks.at(-1)!.skip).toEqual(["pty/a"]);
    const asked = asks.length;
    parsing[0]!.parsed();
    await turn();
    // Caught up: a new ask covers it again (the core answers the older
    // with nothing).
    expect(asks).toHaveLength(asked + 1);
    expect(asks.at(-1)!.skip).toEqual([]);
    // The older ask's answer is still handed over, and asks no more.
    asks[asked - 1]!.answer({ bytes: framed(["pty/b", [7]]), end: false });
    await turn();
    expect(asks).toHaveLength(asked + 1);
    expect(parsing.map((p) => p.bytes).at(-1)).toEqual([7]);
  });

  it("asks nothing while every stream waits for its parser", async () => {
    const { asks, parsing, add, answer, turn } = rig(0);
    add("pty/a");
    await answer(framed(["pty/a", [1]]));
    await answer(framed(["pty/a", [2]]));
    expect(asks).toHaveLength(2);
    parsing[0]!.parsed();
    await turn();
    expect(asks).toHaveLength(3);
    expect(asks.at(-1)!.skip).toEqual([]);
  });

  it("drops what comes for a stream let go, and ends every stream when the page's streams go or cannot be read", async () => {
    const { reader, asks, parsing, add, answer, turn } = rig();
    const aEnded = add("pty/a");
    const bEnded = add("pty/b");
    reader.remove("pty/a");
    await turn();
    expect(aEnded()).toBe(true);
    await answer(framed(["pty/a", [1]]));
    expect(parsing).toHaveLength(0);
    await answer(new Uint8Array(), true);
    expect(bEnded()).toBe(true);
    // A stream added afterwards asks again; a failed ask ends it.
    const cEnded = add("pty/c");
    expect(asks).toHaveLength(3);
    asks[2]!.fail();
    await turn();
    expect(cEnded()).toBe(true);
  });
});

describe("pathLinks", () => {
  it.each([
    ["error in src/app/main.ts:12:4 here", ["src/app/main.ts:12:4"]],
    ["see ./web/index.ts and ../up/x.py:3", ["./web/index.ts", "../up/x.py:3"]],
    ["an absolute /etc/hosts.conf or ~/x/y.md is not relative", []],
    ["no folder: README.md, e.g. v1.2", []],
    ["the link https://example.com/a/b.html stays a web link", []],
  ])("%s", (line, paths) => {
    expect(pathLinks(line).map((l) => l.path)).toEqual(paths);
    for (const l of pathLinks(line)) expect(line.slice(l.start, l.end)).toBe(l.path);
  });
});

describe("withSymbols", () => {
  it.each([
    ['"Hack", monospace', '"Hack", "Ondrel Mono Symbols", monospace'],
    ['"Fira Code, Hack", monospace', '"Fira Code, Hack", "Ondrel Mono Symbols", monospace'],
    ['"A \\", B", monospace', '"A \\", B", "Ondrel Mono Symbols", monospace'],
    ['ui-monospace, "SF Mono"', 'ui-monospace, "Ondrel Mono Symbols", "SF Mono"'],
  ])("puts the symbols after the chosen family of %s", (stack, want) => expect(withSymbols(stack)).toBe(want));
});

describe("what a prompt line may hold of what was typed", () => {
  it.each([
    [0, "ls", 2],
    [2, "\r", 0],
    [3, "ab\rc", 1],
    [2, "\x7f\x7f\x7f", 0],
    [4, "\x03", 0],
    [4, "\x15", 0],
    [0, "\x1b[200~one two\x1b[201~", 7],
    [0, "\x1b[A\x1b[D\x1bOB\t", 0],
    [1, "é", 2],
  ])("%i characters, then %j: %i", (count, data, after) => {
    expect(typedLineAfter(count, data)).toBe(after);
  });
});
