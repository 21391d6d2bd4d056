import { describe, expect, it } from "vitest";
import { foldedLines, moreLinesText, nextPiece, type LineSpan } from "../../../src/features/review/fold";

describe("a long removal's fold", () => {
  it.each([
    // start, end, shown at most: the hidden lines
    [1, 200, 200, null],
    [1, 201, 200, null],
    [1, 202, 200, { from: 101, to: 102 }],
    [10, 5009, 200, { from: 110, to: 4909 }],
    [1, 7, 4, { from: 3, to: 5 }],
  ])("lines %i to %i shown at %i hide %j", (start, end, max, want) => {
    expect(foldedLines(start, end, max)).toEqual(want);
  });

  it("is drawn in pieces, never all at once", () => {
    let left: LineSpan | null = foldedLines(1, 3000, 200);
    const pieces: LineSpan[] = [];
    while (left) {
      const { piece, rest } = nextPiece(left);
      pieces.push(piece);
      left = rest;
    }
    expect(pieces.length).toBe(10);
    expect(pieces.every((p) => p.to - p.from + 1 <= 300)).toBe(true);
    expect(pieces[0].from).toBe(101);
    expect(pieces.at(-1)!.to).toBe(2900);
    // Every hidden line once, in order.
    for (let i = 1; i < pieces.length; i++) expect(pieces[i].from).toBe(pieces[i - 1].to + 1);
  });

  it("says what is left", () => {
    expect(moreLinesText({ from: 5, to: 5 })).toBe("1 more line");
    expect(moreLinesText({ from: 5, to: 304 })).toBe("300 more lines");
    expect(nextPiece({ from: 1, to: 10 }, 0).piece).toEqual({ from: 1, to: 1 });
  });
});
