// A session's start on a host: its role read from the registry, a refusal
// worded from it, then its name and its copy's freshen before the start.
import { beforeEach, describe, expect, it, vi } from "vitest";

// Every call the start makes, in order.
const calls: string[] = [];
let roles: Record<string, unknown>[] | Error = [];
let gateSays: string | null = null;
let source = "own";
// The balance flag of each start's request.
const balances: unknown[] = [];
const toasts: string[] = [];
// What the session's pane was told of a failed start.
const failed: string[] = [];
const rec = {
  id: "s1",
  name: "Fix it",
  cwd: "/p",
  rcwd: "~/src/p",
  host: "box",
  kind: "agent",
  agent: "claude",
  stream: true,
  role: "scout",
};

vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined, selectSession: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [rec], projects: [] } }, persist: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t) }));
// Set to make the next spawn fail with it.
let spawnFails: Error | null = null;
vi.mock("../../../src/core/commands", () => ({
  spawnSession: async (req: { cwd: string; balance?: boolean }) => {
    calls.push(`spawn ${req.cwd}`);
    balances.push(req.balance);
    if (spawnFails) throw spawnFails;
  },
}));
vi.mock("../../../src/features/attach", () => ({ forgetAttachPlan: () => undefined }));
vi.mock("../../../src/features/access/models-view", () => ({
  startSource: async () => source,
  modelStartGate: async () => gateSays,
  roleStartRefusal: (role: { source?: string }) => (role.source === "ondrel" ? "The role runs on a model from Ondrel." : null),
}));
vi.mock("../../../src/features/roles/commands", () => ({
  rolesLoad: async () => {
    calls.push("roles_load");
    if (roles instanceof Error) throw roles;
    return { roles, enforce_rights: false };
  },
}));
vi.mock("../../../src/features/access/agents-view", () => ({ agentsAnswer: () => null, loadAgents: async () => undefined }));
vi.mock("../../../src/features/access/signin-logic", () => ({ startFailureOf: () => null }));
vi.mock("../../../src/features/access/signin-failure", () => ({ showSignInFailure: () => undefined }));
vi.mock("../../../src/features/stop_gate/gate", () => ({ agentStartRefusal: async () => null }));
vi.mock("../../../src/features/companion/view", () => ({ checkBeforeStart: async () => null }));
vi.mock("../../../src/features/agent_view/commands", () => ({ agentStop: async () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({
  paneAgentRuns: () => false,
  paneFailed: (_id: string, text: string) => void failed.push(text),
  paneState: () => ({ items: [], ended: false }),
  resetPane: () => undefined,
  showAgentPane: () => undefined,
}));
vi.mock("../../../src/features/conversation/view", () => ({ watchConversation: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({}));
vi.mock("../../../src/features/sessions/commands", () => ({
  nameSession: async (id: string, name: string) => void calls.push(`name ${id} ${name}`),
  hostSyncFreshen: async (alias: string, rcwd: string) => void calls.push(`freshen ${alias} ${rcwd}`),
}));
vi.mock("../../../src/features/sessions/compose_files", () => ({ giveBack: () => undefined }));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostLabelOf: (h: string) => h }));
vi.mock("../../../src/features/sessions/own_worktree", () => ({
  keepOwnWorktree: () => undefined,
  ownWorktreeFor: async () => {
    calls.push("worktree");
    return null;
  },
  releaseOwnWorktree: async () => undefined,
  offerHeldClear: (_r: unknown, e: Error) => void offered.push(e.message),
}));
// The refusals the start offered to clear a holder for.
const offered: string[] = [];
vi.mock("../../../src/features/sessions/records", () => ({
  conversationPlace: () => null,
  findRecord: () => rec,
  hooks: { startGuard: () => null },
  profileName: () => "Claude Code",
  profiles: [],
  transcriptFound: async () => false,
}));
vi.mock("../../../src/features/sessions/watch", () => ({ awayAgain: () => 0, watchLink: () => undefined, watchShell: () => undefined }));

const { startStream } = await import("../../../src/features/sessions/starts");
const { CommandError } = await import("../../../src/core/errors");
const { viewOf } = await import("../../../src/features/sessions/session_state");

const role = (source?: string) => ({ id: "scout", name: "Scout", model: "sonnet", ...(source ? { source } : {}) });
const started = ["roles_load", "name s1 Fix it", "worktree", "freshen box ~/src/p", "spawn ~/src/p"];

describe("a start on a host", () => {
  beforeEach(() => {
    calls.length = 0;
    toasts.length = 0;
    failed.length = 0;
    gateSays = null;
    viewOf("s1").starting = false;
  });

  it("reads its role, then names the session and freshens its copy before it starts", async () => {
    roles = [role()];
    await startStream(rec as never, false);
    expect(calls).toEqual(started);
  });

  it("words a refusal from its role and neither names nor freshens", async () => {
    roles = [role("ondrel")];
    await startStream(rec as never, false);
    await startStream(rec as never, false);
    expect(calls).toEqual(["roles_load", "roles_load"]);
    // The model's refusal is said once a minute.
    expect(toasts).toEqual(["Fix it: The role runs on a model from Ondrel."]);
    // The refusal is the session's error, which its pane shows.
    expect(viewOf("s1").startError).toBe("The role runs on a model from Ondrel.");
    expect(failed).toEqual(["The role runs on a model from Ondrel.", "The role runs on a model from Ondrel."]);
    // The gate shut: refused too.
    calls.length = 0;
    roles = [role()];
    gateSays = "Ondrel has not said yet.";
    await startStream(rec as never, false);
    await startStream(rec as never, false);
    expect(calls).toEqual(["roles_load", "roles_load"]);
    expect(viewOf("s1").startError).toBe("Ondrel has not said yet.");
    // The gate's refusal is said at every start.
    expect(toasts.slice(1)).toEqual(["Fix it did not start: Ondrel has not said yet.", "Fix it did not start: Ondrel has not said yet."]);
  });

  it("goes on the balance only on this computer, when new sessions use it", async () => {
    roles = [role()];
    balances.length = 0;
    for (const [host, src] of [
      [undefined, "balance"],
      [undefined, "own"],
      ["box", "balance"],
    ] as const) {
      source = src;
      Object.assign(rec, { host });
      viewOf("s1").starting = false;
      await startStream(rec as never, false);
    }
    Object.assign(rec, { host: "box" });
    source = "own";
    expect(balances).toEqual([true, undefined, undefined]);
  });

  it("hands a refused launch to the holder offer: its own worktree step may meet a lingering holder", async () => {
    roles = [role()];
    const HELD =
      "The worktree /w/app-wt/x is held by B, which still runs there; a session writes only its own. The session was not started.";
    spawnFails = new CommandError(HELD, "held");
    await startStream(rec as never, false);
    spawnFails = null;
    expect(offered).toEqual([HELD]);
  });

  it("starts without its role when the registry cannot be read", async () => {
    roles = new Error("The application bridge is not available in this page.");
    await startStream(rec as never, false);
    expect(calls).toEqual(started);
  });
});
