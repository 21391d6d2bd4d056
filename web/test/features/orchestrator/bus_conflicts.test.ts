import { describe, expect, it } from "vitest";
import { busConflictMessages, detectConflicts, type ConflictSession } from "../../../src/features/orchestrator/conflicts";

const NOW = 10 * 3600_000;
const s = (key: string, name: string): ConflictSession => ({ key, name, role: "Developer", conv: `c-${key}`, project: "web" });

describe("the bus snapshot in the conflict check", () => {
  const sessions = [
    { id: "a", conv: "conv-a" },
    { id: "b", conv: "conv-b" },
  ];
  const agents = [{ agent_id: "agent-b", session: "conv-b", app_session: null }];
  const at = (ms: number) => new Date(ms).toISOString();
  const m = (
    from: string,
    fromSession: string | null,
    message: string,
    t: number,
    to: string | null = null,
    toSession: string | null = null,
  ) => ({
    from,
    to,
    from_session: fromSession,
    to_session: toSession,
    message,
    timestamp: at(t),
  });
  const messages = [
    m("agent-a", "a", "I'll take #12", NOW - 60_000),
    // Known by its agent only; sent to the other by that session's conversation.
    m("agent-b", null, "I'm taking #12 now", NOW - 30_000, "agent-a", "conv-a"),
    m("stranger", null, "I'll take #12 too", NOW - 10_000),
    m("agent-b", "b", "", NOW),
  ];

  it("keeps what this app's sessions said, sender and receiver as session keys", () => {
    expect(busConflictMessages(messages, agents, sessions)).toEqual([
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
      messages: busConflictMessages(messages, agents, sessions),
      titles: {},
    });
    expect(out.map((c) => c.reasons[0]!.kind)).toEqual(["bus_claim"]);
  });
});
