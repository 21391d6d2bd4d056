import { describe, expect, it } from "vitest";

import { listStep } from "../../src/ui/roving";

describe("list keys", () => {
  it("move to the ends, one step held at both ends, and ignore other keys", () => {
    const cases: Array<[string, number, "vertical" | "both", number]> = [
      ["Home", 3, "both", 0],
      ["End", 0, "both", 4],
      ["ArrowDown", 4, "both", 4],
      ["ArrowRight", 1, "both", 2],
      ["ArrowLeft", 0, "both", 0],
      ["ArrowUp", 2, "vertical", 1],
      ["ArrowRight", 1, "vertical", -1],
      ["Enter", 1, "both", -1],
    ];
    for (const [key, at, axis, to] of cases) expect(listStep(key, at, 5, axis), `${key} from ${at}`).toBe(to);
  });
});
