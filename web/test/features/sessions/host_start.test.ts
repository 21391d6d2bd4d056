// A session's start on a host: its role, name and freshen asked in one
// request, a refusal worded from the role it gives, and the page's own
// name and freshen where the request left them to the start.
import { beforeEach, describe, expect, it, vi } from "vitest";

// Every call the start makes, in order.
const calls: string[] = [];
let answer: { role: Record<string, unknown> | null; held: boolean; freshenLater: boolean } | Error;
let gateSays: string | null = null;
const toasts: string[] = [];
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
vi.mock("../../../src/core/commands", () => ({
  spawnSession: async (req: { cwd: string }) => void calls.push(`spawn ${req.cwd}`),
}));
vi.mock("../../../src/features/attach", () => ({ forgetAttachPlan: () => undefined }));
vi.mock("../../../src/features/access/models-view", () => ({
  balanceStartCheck: () => ({ balance: false, refusal: null }),
  choice: () => "own",
  modelGateOpen: () => true,
  modelStartGate: async () => gateSays,
  ondrelModelIds: () => ["ondrel/large"],
  roleStartRefusal: (role: { source?: string }) => (role.source === "ondrel" ? "The role runs on a model from Ondrel." : null),
}));
vi.mock("../../../src/features/roles/commands", () => ({
  rolesLoad: async () => {
    calls.push("roles_load");
    return { roles: [], enforce_rights: false };
  },
}));
vi.mock("../../../src/features/access/agents-view", () => ({ agentsAnswer: () => null, loadAgents: async () => undefined }));
vi.mock("../../../src/features/access/signin-logic", () => ({ startFailureOf: () => null }));
vi.mock("../../../src/features/access/signin-failure", () => ({ showSignInFailure: () => undefined }));
vi.mock("../../../src/features/stop_gate/gate", () => ({ agentStartRefusal: async () => null }));
vi.mock("../../../src/features/companion/view", () => ({ checkBeforeStart: async () => null }));
vi.mock("../../../src/features/agent_view/commands", () => ({ agentStop: async () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({
  paneFailed: () => undefined,
  paneState: () => ({ items: [], ended: false }),
  resetPane: () => undefined,
  showAgentPane: () => undefined,
}));
vi.mock("../../../src/features/conversation/view", () => ({ watchConversation: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({}));
vi.mock("../../../src/features/sessions/commands", () => ({
  hostStartCheck: async (args: Record<string, unknown>) => {
    calls.push(`check ${JSON.stringify(args)}`);
    if (answer instanceof Error) throw answer;
    return answer;
  },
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
}));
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
const { viewOf } = await import("../../../src/features/sessions/session_state");

const role = (source?: string) => ({ id: "scout", name: "Scout", model: "sonnet", ...(source ? { source } : {}) });
const steps = () => calls.map((c) => (c.startsWith("check ") ? "check" : c));

describe("a start on a host", () => {
  beforeEach(() => {
    calls.length = 0;
    toasts.length = 0;
    gateSays = null;
    viewOf("s1").starting = false;
  });

  it("asks for its role, name and freshen in one request before it starts", async () => {
    answer = { role: role(), held: false, freshenLater: false };
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check", "worktree", "spawn ~/src/p"]);
    expect(JSON.parse(calls[0].slice("check ".length))).toEqual({
      id: "s1",
      name: "Fix it",
      alias: "box",
      role: "scout",
      rcwd: "~/src/p",
      worktreeRole: "scout",
      ondrelModels: ["ondrel/large"],
      gateOpen: true,
      held: false,
    });
  });

  it("words a refusal from the role it was given and neither names nor freshens", async () => {
    answer = { role: role("ondrel"), held: true, freshenLater: false };
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check"]);
    expect(toasts).toEqual(["Fix it: The role runs on a model from Ondrel."]);
  });

  it("names and freshens itself when the request held a start the page then let through", async () => {
    answer = { role: role(), held: true, freshenLater: false };
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check", "name s1 Fix it", "worktree", "freshen box ~/src/p", "spawn ~/src/p"]);
    // The gate shut meanwhile: refused, nothing named.
    calls.length = 0;
    gateSays = "Ondrel has not said yet.";
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check"]);
  });

  it("freshens a writing worker's copy once its worktree is known, and survives a failed request", async () => {
    answer = { role: role(), held: false, freshenLater: true };
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check", "worktree", "freshen box ~/src/p", "spawn ~/src/p"]);
    calls.length = 0;
    answer = new Error("The application bridge is not available in this page.");
    await startStream(rec as never, false);
    expect(steps()).toEqual(["check", "name s1 Fix it", "worktree", "freshen box ~/src/p", "spawn ~/src/p"]);
  });
});
