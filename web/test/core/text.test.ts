import { describe, expect, it } from "vitest";
import { fitChars, lastChars } from "../../src/core/text";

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

describe("a field kept to a number of characters", () => {
  const e = "\u{1F600}";
  it.each<[string, string, number, number, string, number]>([
    ["within the limit", "abc", 3, 5, "abc", 3],
    ["emoji count one each", e.repeat(5), 10, 5, e.repeat(5), 10],
    ["a character typed at the end is refused", `${e.repeat(5)}x`, 11, 5, e.repeat(5), 10],
    ["typed in the middle, the new one goes", "abXcde", 3, 5, "abcde", 2],
    ["a paste keeps what fits", `ab${e.repeat(4)}cd`, 10, 5, `ab${e}cd`, 4],
  ])("%s", (_, value, caret, max, out, at) => expect(fitChars(value, caret, max)).toEqual({ value: out, caret: at }));
});
