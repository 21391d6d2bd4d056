import { describe, expect, it } from "vitest";
import { lastChars } from "../../src/core/text";

describe("lastChars", () => {
  it.each([
    ["abc", 5, "abc"],
    ["abcdef", 3, "def"],
    ["a\u{1F600}\u{1F600}", 2, "\u{1F600}\u{1F600}"],
    ["\u{1F600}b", 1, "b"],
    ["x\u{1F600}", 1, "\u{1F600}"],
    // A lone half counts as one character.
    ["ab\udc00", 2, "b\udc00"],
  ])("%j, last %i", (text, n, want) => {
    expect(lastChars(text, n)).toBe(want);
  });
});
