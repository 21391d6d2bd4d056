import { diff, type Change } from "@codemirror/merge";
import { describe, expect, it } from "vitest";
import { reviewDiff } from "../../../src/features/review/line_diff";

const LIMITS = { scanLimit: 800, timeout: 300 };
// The same scan limit with time enough on a loaded machine: the cases below
// check what the diff finds, the time limit has a test of its own.
const UNHURRIED = { ...LIMITS, timeout: 60_000 };

// The changes must turn a into b, and what lies between them must be the
// same text on both sides.
function check(a: string, b: string, changes: readonly Change[]): void {
  let posA = 0;
  let posB = 0;
  let rebuilt = "";
  for (const c of changes) {
    expect(c.fromA).toBeGreaterThanOrEqual(posA);
    expect(c.fromB).toBeGreaterThanOrEqual(posB);
    expect(a.slice(posA, c.fromA)).toBe(b.slice(posB, c.fromB));
    rebuilt += b.slice(posB, c.toB);
    posA = c.toA;
    posB = c.toB;
  }
  expect(a.slice(posA)).toBe(b.slice(posB));
  expect(rebuilt + b.slice(posB)).toBe(b);
}

const big = Array.from({ length: 3000 }, (_, i) => `  const value${i} = compute(${i}, "item ${i}"); // line ${i}`);
const text = (lines: string[]) => lines.join("\n") + "\n";

describe("reviewDiff", () => {
  it("leaves short texts to the character diff", () => {
    const a = "one\ntwo\nthree\n";
    const b = "one\n2\nthree\nfour";
    expect(reviewDiff(a, b, LIMITS)).toEqual(diff(a, b, LIMITS));
  });

  const scattered = big.map((l, i) => (i % 10 === 3 ? l.replace("compute", "computeAgain") : l)).filter((_, i) => i % 97 !== 5);
  const cases: Array<[string, string, string, (c: readonly Change[]) => void]> = [
    [
      "scattered edits in 3,000 lines stay small changes",
      text(big),
      text(scattered),
      (c) => {
        expect(c.length).toBeGreaterThan(300);
        expect(Math.max(...c.map((x) => Math.max(x.toA - x.fromA, x.toB - x.fromB)))).toBeLessThan(200);
      },
    ],
    ["identical long texts", text(big), text(big), (c) => expect(c).toEqual([])],
    [
      "lines added at the start and removed at the end",
      text(big),
      text(["new 1", "new 2", ...big.slice(0, 2900)]),
      (c) => expect(c.length).toBe(2),
    ],
    ["a last line feed added", big.join("\n"), text(big), (c) => expect(c).toHaveLength(1)],
    ["a last line feed removed", text(big), big.join("\n"), (c) => expect(c).toHaveLength(1)],
    ["everything rewritten", text(big), text(big.map((l) => l.split("").reverse().join(""))), () => undefined],
    ["crlf line ends against lf", text(big).replace(/\n/g, "\r\n"), text(big), () => undefined],
  ];
  it.each(cases)("%s", (_name, a, b, more) => {
    const changes = reviewDiff(a, b, UNHURRIED);
    check(a, b, changes);
    more(changes);
  });

  it("still answers a whole result when the time limit has passed", () => {
    let t = 0;
    const late = () => (t += 1000);
    const a = text(big);
    const b = text(scattered);
    check(a, b, reviewDiff(a, b, LIMITS, late));
  });

  it("falls back to the character diff past the number of distinct lines it can code", () => {
    const many = Array.from({ length: 70_000 }, (_, i) => `l${i}`);
    const a = text(many);
    const b = text(many.map((l, i) => (i === 5 ? "changed" : l)));
    check(a, b, reviewDiff(a, b, LIMITS));
  });
});
