import { describe, expect, it } from "vitest";

import { base64Bytes, DEFAULT_SIZE, failedStartSentence, fittedSize, folderName, OutputPacer, replacedKeyInput, startSize } from "../../../src/features/terminals/logic";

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
  });
  it("starts with its own size, another terminal's, or 120 x 36", () => {
    expect(startSize({ cols: 90, rows: 30 }, { cols: 70, rows: 20 })).toEqual({ cols: 90, rows: 30 });
    expect(startSize(null, { cols: 70, rows: 20 })).toEqual({ cols: 70, rows: 20 });
    expect(startSize(null, null)).toEqual(DEFAULT_SIZE);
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
});

describe("output and texts", () => {
  it("decodes Base64 into bytes, also a split character", () => {
    expect([...base64Bytes("4pw=")]).toEqual([0xe2, 0x9c]);
    expect([...base64Bytes("")]).toEqual([]);
  });
  it("words a failed start and names folders", () => {
    expect(failedStartSentence("src", "no shell")).toBe("\u201csrc\u201d could not start on this computer: no shell Press Enter in the terminal to try again.");
    expect(folderName("/home/me/src/")).toBe("src");
    expect(folderName("/")).toBe("/");
  });
});

describe("output pacing", () => {
  const rig = () => {
    const written: { bytes: number[]; parsed: () => void }[] = [];
    const pacer = new OutputPacer((bytes, parsed) => written.push({ bytes: [...bytes], parsed }), 4);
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
    expect(written.map((w) => w.bytes)).toEqual([[1, 2, 3], [4, 5]]);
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
});
