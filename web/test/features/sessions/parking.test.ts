// Parking asks the core about the sessions that rested past the chosen
// time and parks those it finds quiet, the Orchestrator's sessions too but
// for the one of her first conversation.
import { describe, expect, it, vi } from "vitest";

const MIN = 60_000;
const ws = { state: { sessions: [] as Array<Record<string, unknown>> } };
const asked: string[][] = [];
const parked: Array<[string, boolean]> = [];
const since = new Map<string, number>();

vi.mock("../../../src/app/state", () => ({ ws, scheduler: { every: () => undefined } }));
vi.mock("../../../src/app/frame", () => ({ nav: { view: "overview" } }));
vi.mock("../../../src/core/stores", () => ({ stores: { suspendMin: () => 30, set: () => undefined } }));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => false }));
vi.mock("../../../src/ui/components", () => ({ card: () => "", select: () => "", settingRow: () => "" }));
vi.mock("../../../src/features/access/access_state", () => ({ addAgentsTabCard: () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({ currentPane: () => null }));
vi.mock("../../../src/features/agent_view/commands", () => ({ agentStop: async () => undefined }));
vi.mock("../../../src/features/agent_view/view", () => ({
  agentView: (id: string) => (since.has(id) ? { state: "idle", since: since.get(id), background: false, subagents: 0 } : undefined),
}));
vi.mock("../../../src/features/terminals/view", () => ({
  currentTerminal: () => null,
  terminalState: () => "running",
  parkTerminal: async (id: string, detach: boolean) => void parked.push([id, detach]),
}));
vi.mock("../../../src/features/sessions/commands", () => ({
  quietSessions: async (list: Array<{ id: string }>) => {
    asked.push(list.map((s) => s.id));
    return list.map((s) => s.id);
  },
}));
vi.mock("../../../src/features/sessions/session_state", () => ({ peekView: () => undefined }));

const { parkResting } = await import("../../../src/features/sessions/parking");

describe("parking resting sessions", () => {
  it("parks her other conversations' sessions, not the first one's", async () => {
    ws.state.sessions = [
      { id: "w", kind: "agent", agent: "claude", cwd: "/p" },
      { id: "q-main", kind: "agent", queen: true, cwd: "" },
      { id: "q-cloud", kind: "agent", queen: true, conv: "cloud", cwd: "" },
      { id: "q-other", kind: "agent", queen: true, conv: "c-0000abcd", cwd: "", host: "box" },
      { id: "q-fresh", kind: "agent", queen: true, conv: "c-1111abcd", cwd: "" },
    ];
    const now = 100 * MIN;
    for (const id of ["w", "q-main", "q-cloud", "q-other"]) since.set(id, now - 31 * MIN);
    since.set("q-fresh", now - 5 * MIN);
    vi.spyOn(Date, "now").mockReturnValue(now);
    expect(await parkResting(now)).toEqual(["w", "q-other"]);
    expect(asked).toEqual([["w", "q-other"]]);
    // On a host her terminal is only let go of.
    expect(parked).toEqual([
      ["w", false],
      ["q-other", true],
    ]);
  });
});
