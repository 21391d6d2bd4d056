import { describe, expect, it } from "vitest";

import { GAP_MS, returnDue, VISIT_MS } from "../../../src/features/access/billing-visit";

describe("coming back from the billing page", () => {
  const t = 1_000_000_000;
  it.each([
    ["no visit", t, null, null, false],
    ["just after a visit", t + 1000, t, null, true],
    ["at the end of the half hour", t + VISIT_MS, t, null, true],
    ["after the half hour", t + VISIT_MS + 1, t, null, false],
    ["a clock that went back", t - 1, t, null, false],
    ["renewed 9 s ago", t + 20_000, t, t + 11_000, false],
    ["renewed 10 s ago", t + 20_000, t, t + 20_000 - GAP_MS, true],
  ])("%s", (_name, now, visited, refreshed, due) => {
    expect(returnDue(now, visited, refreshed)).toBe(due);
  });
});
