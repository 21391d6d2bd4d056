import { describe, expect, it } from "vitest";
import {
  buildListing,
  detectEol,
  evictionVictim,
  filterHits,
  listingRows,
  openTarget,
  outsideBar,
  rawText,
  saveRefusedText,
  unopenable,
  unsavedBody,
} from "../../../src/features/code/logic";

describe("open requests", () => {
  it.each([
    ["src/a.ts:12:5", { path: "src/a.ts", line: 12, col: 5 }],
    ["src/a.ts:12", { path: "src/a.ts", line: 12, col: null }],
    ["./src/a.ts", { path: "src/a.ts", line: null, col: null }],
    ["/p/r/src/a.ts:3", { path: "src/a.ts", line: 3, col: null }],
  ])("%s", (path, want) => {
    expect(openTarget({ cwd: "/p/r/", path })).toMatchObject({ folder: "/p/r", ...want });
  });
  it("refuses a path outside the folder and a request without one", () => {
    expect(openTarget({ cwd: "/p/r", path: "/p/rx/a.ts" })).toBeNull();
    expect(openTarget({ cwd: "", path: "a.ts" })).toBeNull();
    expect(openTarget({ cwd: "/p", path: "a.ts:9", line: 2 })).toMatchObject({ path: "a.ts:9", line: 2 });
  });
});

describe("line breaks and the saved text", () => {
  it("detects the line break by majority", () => {
    expect(detectEol("a\r\nb\r\nc\n")).toBe("\r\n");
    expect(detectEol("a\rb\rc\n")).toBe("\r");
    expect(detectEol("a\r\nb\n")).toBe("\n");
    expect(detectEol("")).toBe("\n");
  });
  it("keeps untouched lines' bytes and joins typed lines with the file's break", () => {
    const raw = "one\r\ntwo\nthree\r\n";
    const saved = "one\ntwo\nthree\n";
    // Type a new line after "two" (saved offset 7) and change "three".
    const edits = [
      { from: 7, to: 7, insert: "\nnew" },
      { from: 8, to: 13, insert: "THREE" },
    ];
    expect(rawText(raw, saved, edits, "\r\n")).toBe("one\r\ntwo\r\nnew\nTHREE\r\n");
    expect(rawText(raw, saved, [], "\r\n")).toBe(raw);
    expect(rawText("a\rb", "a\nb", [{ from: 2, to: 3, insert: "c" }], "\r")).toBe("a\rc");
  });
});

describe("eviction", () => {
  const bufs = (n: number, dirty: number[] = []) =>
    Array.from({ length: n }, (_, i) => ({ key: `f${i}`, used: i, dirty: dirty.includes(i) }));
  it("closes the least recently used clean, inactive buffer", () => {
    expect(evictionVictim(bufs(13), "f12", "f12")).toBe("f0");
    expect(evictionVictim(bufs(13, [0]), "f12", "f1")).toBe("f2");
    expect(evictionVictim(bufs(12), "f11", null)).toBeNull();
  });
  it("closes nothing when every other buffer is dirty", () => {
    expect(evictionVictim(bufs(13, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]), "f12", "f12")).toBeNull();
  });
});

describe("file list", () => {
  const files = ["README.md", "docs/guide.md", "src/a10.ts", "src/a2.ts", "src/deep/x/y.ts", "src/main.ts", "Zeta.ts", "alpha.ts"];
  it("shows folders first, sorted by the collator with numbers in order", () => {
    const l = buildListing(files);
    expect(listingRows(l, "").map((r) => r.name)).toEqual(["docs", "src", "alpha.ts", "README.md", "Zeta.ts"]);
    expect(listingRows(l, "src").map((r) => `${r.name}${r.dir ? "/" : ""}`)).toEqual(["deep/", "a2.ts", "a10.ts", "main.ts"]);
    // A folder holding only folders still appears.
    expect(listingRows(l, "src/deep").map((r) => r.name)).toEqual(["x"]);
  });
  it("ranks names that start with the last word, then names containing it, then folders", () => {
    const l = buildListing(["lib/amain.ts", "main/z.ts", "src/main.ts", "src/other.ts"]);
    expect(filterHits(l, "main")).toEqual(["src/main.ts", "lib/amain.ts", "main/z.ts"]);
    expect(filterHits(l, "src main")).toEqual(["src/main.ts"]);
    expect(filterHits(l, "nothing")).toEqual([]);
  });
  it("orders equal scores by the collator and keeps the best 300", () => {
    const l = buildListing(["b.ts", "A.ts"]);
    expect(filterHits(l, ".ts")).toEqual(["A.ts", "b.ts"]);
    // "İ" lower-cases to two units; the score counts the path's own length.
    expect(filterHits(buildListing(["b/ax.ts", "a/İx.ts"]), "x")).toEqual(["a/İx.ts", "b/ax.ts"]);
    const many = buildListing(Array.from({ length: 1000 }, (_, i) => `f/${String(i).padStart(4, "0")}${i % 2 ? "x" : "xx"}.ts`));
    const hits = filterHits(many, "x");
    expect(hits).toHaveLength(300);
    expect(hits.every((h) => h.endsWith("x.ts") && !h.endsWith("xx.ts"))).toBe(true);
  });
});

describe("texts", () => {
  it("names the unsaved files", () => {
    expect(unsavedBody(["a.ts"])).toBe("One file has edits that are not saved. a.ts");
    expect(unsavedBody(["a", "b", "c", "d", "e"])).toBe("5 files have edits that are not saved. a, b, c and 2 more");
  });
  it("offers the bar's choices", () => {
    expect(outsideBar({ kind: "gone" }, true, false, true, "a.ts").buttons.map((b) => b.label)).toEqual(["Restore it", "Discard…"]);
    expect(outsideBar({ kind: "gone" }, false, false, false, "a.ts").buttons.map((b) => b.label)).toEqual(["Close"]);
    expect(outsideBar({ kind: "changed", hash: "h" }, true, false, true, "a.ts").text).toBe(
      "Changed outside the editor while you edited it.",
    );
  });
  it("says why a read does not open", () => {
    expect(unopenable({ binary: true })).toBe("This file is binary, so the editor does not show it.");
    expect(unopenable({ refused: true })).toBeNull();
    expect(unopenable({})).toBe("The editor cannot show this file.");
  });
  it("tells a refused save on a reconnecting host by its code, not its words", () => {
    expect(saveRefusedText("not_connected", "The network could not be reached.")).toBe(
      "Not saved yet: the computer is reconnecting. Your edits are kept; save again in a moment.",
    );
    expect(saveRefusedText("", "offline: the host is reconnecting")).toBe("offline: the host is reconnecting");
    expect(saveRefusedText("permission_denied", "Saving failed.")).toBe("Saving failed.");
  });
});
