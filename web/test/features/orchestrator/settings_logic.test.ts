import { describe, expect, it } from "vitest";

import { compactText, everyText, pacemakerChoice, withCurrent } from "../../../src/features/orchestrator/settings_logic";

describe("the Orchestrator's settings", () => {
  it("names each choice", () => {
    expect([1, 45, 60, 120, 240].map(everyText)).toEqual(["Every 1 min", "Every 45 min", "Every 1 h", "Every 2 h", "Every 4 h"]);
    expect([0, 150000].map(compactText)).toEqual(["Never", "Above 150k tokens"]);
  });

  it("shows the stored pacemaker settings within their bounds", () => {
    const cases: Array<[unknown, { tickMin: number; total: number; allOn: boolean }]> = [
      [undefined, { tickMin: 20, total: 8, allOn: false }],
      [
        { tickMin: 2, total: 100, allOn: true },
        { tickMin: 5, total: 64, allOn: true },
      ],
      [
        { tickMin: 44.6, total: "8", allOn: "yes" },
        { tickMin: 45, total: 8, allOn: false },
      ],
    ];
    for (const [stored, want] of cases) expect(pacemakerChoice(stored)).toEqual(want);
  });

  it("keeps a stored value that is none of the choices in the list", () => {
    expect(withCurrent([2, 4, 8], 4)).toEqual([2, 4, 8]);
    expect(withCurrent([2, 4, 8], 5)).toEqual([2, 4, 5, 8]);
  });
});
