import { describe, expect, it } from "vitest";
import { busConflictMessages, detectConflicts, type ConflictSession } from "../../../src/features/orchestrator/conflicts";

const NOW = 10 * 3600_000;
const s = (key: string, name: string): ConflictSession => ({ key, name, role: "Developer", conv: `c-${key}`, project: "web" });

describe("the bus feed in the conflict check", () => {
  const sessions = [
    { id: "a", name: "Alpha" },
    { id: "b", name: "Beta" },
  ];
  const feed = [
    { fromSession: "a", to: null, text: "I'll take #12", t: NOW - 60_000 },
    { fromSession: "b", to: "Alpha", text: "I'm taking #12 now", t: NOW - 30_000 },
    { fromSession: null, to: null, text: "I'll take #12 too", t: NOW - 10_000 },
    { fromSession: "b", to: "#team/app", text: "", t: NOW },
  ];

  it("keeps what this app's sessions said, with receivers as session keys", () => {
    expect(busConflictMessages(feed, sessions)).toEqual([
      { from: "a", text: "I'll take #12", t: NOW - 60_000 },
      { from: "b", to: "a", text: "I'm taking #12 now", t: NOW - 30_000 },
    ]);
  });

  it("turns two claims of one task on the bus into a conflict", () => {
    const out = detectConflicts({
      now: NOW,
      sessions: [s("a", "Alpha"), s("b", "Beta")],
      files: {},
      claims: [],
      messages: busConflictMessages(feed, sessions),
      titles: {},
    });
    expect(out.map((c) => c.reasons[0]!.kind)).toEqual(["bus_claim"]);
  });
});
