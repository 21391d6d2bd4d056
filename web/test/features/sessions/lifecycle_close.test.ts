// Closing a session through the lifecycle (the Orchestrator's close, a
// hand-over, a host's removal): a worker without a terminal gives its
// worktree back once its program was asked to end.
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
let withTerminal = new Set<string>();
const sessions: Record<string, unknown>[] = [];

vi.mock("../../../src/app/frame", () => ({ nav: {}, requestRender: () => undefined, selectSession: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions } }, persist: () => undefined }));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => true }));
vi.mock("../../../src/features/agent_pane/view", () => ({}));
vi.mock("../../../src/features/project/view", () => ({}));
vi.mock("../../../src/features/agent_view/commands", () => ({ agentStop: async (id: string) => void calls.push(`stop ${id}`) }));
vi.mock("../../../src/features/agent_view/view", () => ({}));
vi.mock("../../../src/features/terminals/view", () => ({
  terminalState: (id: string) => (withTerminal.has(id) ? "running" : null),
  closeTerminal: (id: string) => void calls.push(`close terminal ${id}`),
  endSessionProgram: async (id: string) => void calls.push(`end ${id}`),
}));
vi.mock("../../../src/features/sessions/commands", () => ({}));
vi.mock("../../../src/features/sessions/closed", () => ({}));
vi.mock("../../../src/features/sessions/closing", () => ({
  announceClosing: (id: string) => void calls.push(`announce ${id}`),
  closeSession: (id: string) => void calls.push(`close ${id}`),
}));
vi.mock("../../../src/features/sessions/worktrees", () => ({
  closeWorktree: async (rec: { id: string }, ended: Promise<unknown>) => {
    await ended;
    calls.push(`worktree ${rec.id}`);
  },
}));
vi.mock("../../../src/features/sessions/groups", () => ({}));
vi.mock("../../../src/features/sessions/hosts", () => ({}));
vi.mock("../../../src/features/sessions/records", () => ({
  findRecord: (id: string) => sessions.find((s) => s.id === id) ?? null,
}));
vi.mock("../../../src/features/sessions/starts", () => ({}));
vi.mock("../../../src/features/sessions/session_state", () => ({}));
vi.mock("../../../src/features/sessions/submit", () => ({}));

const { sessionLifecycle } = await import("../../../src/features/sessions/lifecycle_api");

const settle = () => new Promise((done) => setTimeout(done, 0));

describe("sessionLifecycle.close", () => {
  beforeEach(() => {
    calls.length = 0;
    withTerminal = new Set();
    sessions.length = 0;
    sessions.push(
      { id: "chat", kind: "agent", agent: "claude", stream: true, branch: "feat/a", cwd: "/w/app-wt/a" },
      { id: "kept", kind: "agent", agent: "claude", branch: "feat/b", cwd: "/w/app-wt/b" },
      { id: "plain", kind: "agent", agent: "claude", cwd: "/w/app" },
    );
  });

  it.each<[string, string, boolean, string[]]>([
    ["a chat on a branch", "chat", false, ["announce chat", "stop chat", "end chat", "close chat", "worktree chat"]],
    ["a restored worker never opened", "kept", false, ["announce kept", "end kept", "close kept", "worktree kept"]],
    ["a session without a branch", "plain", false, ["close plain"]],
    ["a session with a terminal: its terminal's close does the rest", "kept", true, ["close terminal kept"]],
  ])("%s", async (_case, id, terminal, expected) => {
    if (terminal) withTerminal.add(id);
    sessionLifecycle.close(id);
    await settle();
    expect(calls).toEqual(expected);
  });

  it("keeps the worktree of a session set aside", async () => {
    sessionLifecycle.setAside("chat");
    await settle();
    expect(calls).toEqual(["close chat"]);
    // The mark is used up: a later close gives the worktree back.
    calls.length = 0;
    sessionLifecycle.close("chat");
    await settle();
    expect(calls.at(-1)).toBe("worktree chat");
  });
});
