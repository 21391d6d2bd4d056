import { describe, expect, it } from "vitest";

import {
  base64Bytes,
  DEFAULT_SIZE,
  failedStartSentence,
  fittedSize,
  folderName,
  OutputPacer,
  pumpStream,
  replacedKeyInput,
  startSize,
  storedSizes,
  viewSizeFor,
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
  it("starts with its own size, the view's last, or 120 x 36", () => {
    expect(startSize({ cols: 90, rows: 30 }, { cols: 70, rows: 20 })).toEqual({ cols: 90, rows: 30 });
    expect(startSize(null, { cols: 70, rows: 20 })).toEqual({ cols: 70, rows: 20 });
    expect(startSize(null, null)).toEqual(DEFAULT_SIZE);
  });
  it("keeps only the view sizes a view could have given", () => {
    const cases: [string | null, Record<string, { cols: number; rows: number }>][] = [
      [
        '{"":{"cols":141,"rows":34},"conversation":{"cols":80,"rows":34}}',
        { "": { cols: 141, rows: 34 }, conversation: { cols: 80, rows: 34 } },
      ],
      ['{"":{"cols":20,"rows":2}}', { "": { cols: 20, rows: 2 } }],
      [null, {}],
      ["", {}],
      ["not json", {}],
      ['[{"cols":55,"rows":32}]', {}],
      [
        '{"a":{"cols":19,"rows":32},"b":{"cols":55,"rows":1},"c":{"cols":55.5,"rows":32},"d":{"cols":"55","rows":32},"e":{"cols":5000,"rows":32},"f":{"rows":32},"g":null,"h":{"cols":55,"rows":32}}',
        { h: { cols: 55, rows: 32 } },
      ],
    ];
    for (const [text, sizes] of cases) expect(storedSizes(text), String(text)).toEqual(sizes);
  });
  it("takes its layout's size, else another layout's", () => {
    const sizes = { "": { cols: 141, rows: 34 }, conversation: { cols: 80, rows: 34 } };
    expect(viewSizeFor(sizes, "conversation")).toEqual({ cols: 80, rows: 34 });
    expect(viewSizeFor(sizes, "")).toEqual({ cols: 141, rows: 34 });
    expect(viewSizeFor({ "": { cols: 141, rows: 34 } }, "conversation")).toEqual({ cols: 141, rows: 34 });
    expect(viewSizeFor({}, "")).toBeNull();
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
    expect(folderName("/home/me/src/")).toBe("src");
    expect(folderName("/")).toBe("/");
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

describe("output stream", () => {
  // A stream of answers the test hands out, and a terminal that parses
  // when the test says so.
  const rig = () => {
    const asks: ((a: { bytes: Uint8Array; end: boolean }) => void)[] = [];
    const parsing: { bytes: number[]; parsed: () => void }[] = [];
    const read = () => new Promise<{ bytes: Uint8Array; end: boolean }>((r) => asks.push(r));
    const take = (bytes: Uint8Array) => new Promise<void>((parsed) => parsing.push({ bytes: [...bytes], parsed }));
    const turn = () => new Promise((r) => setTimeout(r, 0));
    const answer = (bytes: number[], end = false) => asks[asks.length - 1]({ bytes: new Uint8Array(bytes), end });
    return { asks, parsing, read, take, turn, answer };
  };

  it("reads ahead by one answer only, in order, and ends once the last bytes are parsed", async () => {
    const { asks, parsing, read, take, turn, answer } = rig();
    let ended = false;
    void pumpStream(read, take).then(() => (ended = true));
    answer([1]);
    await turn();
    // The next answer is asked for while the first parses...
    expect(asks).toHaveLength(2);
    answer([2]);
    await turn();
    // ...but not a third while the first is still not parsed.
    expect(asks).toHaveLength(2);
    parsing[0].parsed();
    await turn();
    expect(asks).toHaveLength(3);
    answer([3], true);
    parsing[1].parsed();
    await turn();
    expect(parsing.map((p) => p.bytes)).toEqual([[1], [2], [3]]);
    expect(ended).toBe(false);
    parsing[2].parsed();
    await turn();
    expect(ended).toBe(true);
    expect(asks).toHaveLength(3);
  });

  it("passes empty answers by and stops when the stream cannot be read", async () => {
    const { asks, parsing, read, take, turn, answer } = rig();
    let failed = false;
    void pumpStream(read, take).catch(() => (failed = true));
    answer([]);
    await turn();
    expect(parsing).toHaveLength(0);
    asks[1]({ bytes: new Uint8Array(), end: true });
    await turn();
    expect(failed).toBe(false);

    const broken = pumpStream(() => Promise.reject(new Error("gone")), take);
    await expect(broken).rejects.toThrow("gone");
  });

  it("holds the next ask back while its rest lasts, told each answer's size", async () => {
    const { asks, parsing, read, take, turn, answer } = rig();
    const told: number[] = [];
    let wake: () => void = () => undefined;
    void pumpStream(read, take, (n) => {
      told.push(n);
      return n < 3 ? new Promise<void>((r) => (wake = r)) : undefined;
    });
    answer([1]);
    await turn();
    expect(asks).toHaveLength(1);
    wake();
    await turn();
    expect(asks).toHaveLength(2);
    answer([1, 2, 3]);
    parsing[0].parsed();
    await turn();
    expect(asks).toHaveLength(3);
    expect(told).toEqual([1, 3]);
  });
});
