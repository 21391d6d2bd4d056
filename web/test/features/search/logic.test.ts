import { describe, expect, it } from "vitest";

import {
  highlightPattern,
  hitColumn,
  hitHead,
  hitLines,
  moveSelection,
  summaryParts,
  withOpenFailure,
  type FileHits,
} from "../../../src/features/search/logic";

describe("search view logic", () => {
  it("highlights the way the core searches", () => {
    const off = { regex: false, case: false, word: false };
    expect("a.b(c) A.B(C) axb".match(highlightPattern("a.b(c)", off)!)).toEqual(["a.b(c)", "A.B(C)"]);
    expect("open opens".match(highlightPattern("open", { ...off, word: true, case: true })!)).toEqual(["open"]);
    expect(highlightPattern("(", { ...off, regex: true })).toBeNull();
    expect(hitColumn("  fn open()", highlightPattern("OPEN", off))).toBe(6);
    expect(hitColumn("x", null)).toBeNull();
  });

  it.each([
    [{ kind: "function", scope: "load" }, "symbol", "function <b>load</b>"],
    [{ kind: null, scope: "a::b" }, "text", "in a::b"],
    [{ kind: "", scope: null }, "semantic", ""],
    [{ kind: "<b id=x>K</b>", scope: "<i>s</i>" }, "semantic", "&lt;b id=x&gt;K&lt;/b&gt; <b>&lt;i&gt;s&lt;/i&gt;</b>"],
  ] as const)("heads a hit with its kind and scope as text: %j %s", (hit, mode, want) => {
    expect(hitHead(hit, mode)).toBe(want);
  });

  it("shows a hit's lines without their common indent", () => {
    expect(
      hitLines({
        line: 5,
        text: "      b",
        before: [[4, "    a"]],
        after: [
          [6, ""],
          [7, "      c"],
        ],
      }),
    ).toEqual([
      { n: 4, text: "a", match: false },
      { n: 5, text: "  b", match: true },
      { n: 6, text: "", match: false },
      { n: 7, text: "  c", match: false },
    ]);
    expect(hitLines({ line: 9, text: "x", snippet: [" fn a() {", "   y"] }).map((l) => [l.n, l.text, l.match])).toEqual([
      [9, "fn a() {", true],
      [10, "  y", false],
    ]);
  });

  it("moves over the hits of open files and words the summary", () => {
    const files: FileHits[] = [
      {
        path: "a",
        hits: [
          { line: 1, text: "" },
          { line: 2, text: "" },
        ],
      },
      { path: "b", hits: [{ line: 1, text: "" }] },
      { path: "c", hits: [{ line: 1, text: "" }] },
    ];
    const closed = new Set(["b"]);
    expect(moveSelection(files, closed, null, 1)).toEqual([0, 0]);
    expect(moveSelection(files, closed, [0, 1], 1)).toEqual([2, 0]);
    expect(moveSelection(files, closed, [2, 0], 1)).toEqual([2, 0]);
    expect(moveSelection(files, closed, [0, 0], -1)).toEqual([0, 0]);
    expect(summaryParts({ ok: true, root: "/p", mode: "text", via: "service", total: 3, files: files.slice(0, 2), notes: [] })).toEqual({
      total: 3,
      files: 2,
      source: "through the local service",
    });
    expect(summaryParts({ ok: true, root: "/p", mode: "text", via: "cli", total: 0, files: [], notes: [] }).source).toBe(
      "through the Ondrel command line",
    );
    expect(withOpenFailure(withOpenFailure(["n1"], "src/a.rs", "gone"), "src/a.rs", "gone again")).toEqual(["src/a.rs: gone again", "n1"]);
  });
});
