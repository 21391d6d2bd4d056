import { describe, expect, it } from "vitest";
import { inCommandOrder, type RunnableEntry } from "../../src/app/registry";

describe("palette commands", () => {
  it("stand in their slots' order, each slot in gathered order, the unplaced before updates and Settings", () => {
    const e = (label: string, slot?: RunnableEntry["slot"], section = "Commands"): RunnableEntry => ({
      id: label,
      section,
      label,
      slot,
      run: () => undefined,
    });
    const got = inCommandOrder([
      e("Settings", "settings"),
      e("Add computer"),
      e("Check for updates", "updates"),
      e("beta", undefined, "Sessions"),
      e("Mark done", "lifecycle"),
      e("Tasks", "pages"),
      e("Ask the Orchestrator", "ask"),
      e("Messages", "pages"),
      e("Next that needs you", "needs"),
    ]).map((x) => x.label);
    expect(got).toEqual([
      "beta",
      "Next that needs you",
      "Ask the Orchestrator",
      "Tasks",
      "Messages",
      "Mark done",
      "Add computer",
      "Check for updates",
      "Settings",
    ]);
  });
});
