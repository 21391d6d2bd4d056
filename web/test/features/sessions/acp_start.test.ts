// A session's start on an ACP agent: a session parked while its agent
// starts is stopped again, and a first message that fails after its agent
// started leaves the session running. A team stop or the model source's gate
// refuses it, as they refuse Claude Code in its stream mode.
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
const failed: string[] = [];
// The errors its agent's view was put into.
const errors: string[] = [];
let agentRuns = false;
const toasts: string[] = [];
let gateSays: string | null = null;
// The model source's gate, when it refuses.
let modelGateSays: string | null = null;
// What the start answers; it may park the session while it runs.
let startAnswer: () => Promise<unknown> = async () => ({ pid: 1, agent_session_id: "conv-1" });
const rec = { id: "a1", name: "Fix it", cwd: "/p", kind: "agent", agent: "gemini", acp: true };

vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined, selectSession: () => undefined }));
vi.mock("../../../src/app/state", () => ({
  ws: { state: { sessions: [rec], projects: [] } },
  persist: () => undefined,
  persistNow: () => undefined,
}));
vi.mock("../../../src/ui/toast", () => ({ toast: (text: string) => void toasts.push(text) }));
vi.mock("../../../src/core/commands", () => ({ spawnSession: async () => undefined }));
vi.mock("../../../src/features/attach", () => ({ forgetAttachPlan: () => undefined }));
vi.mock("../../../src/features/access/models-view", () => ({
  startSource: async () => "own",
  modelStartGate: async () => modelGateSays,
  roleStartRefusal: () => null,
}));
vi.mock("../../../src/features/roles/commands", () => ({ rolesLoad: async () => ({ roles: [] }) }));
vi.mock("../../../src/features/access/agents-view", () => ({
  agentsAnswer: () => ({ agents: [{ id: "gemini", name: "Gemini CLI", installed: true }] }),
  loadAgents: async () => undefined,
}));
vi.mock("../../../src/features/access/signin-logic", () => ({ startFailureOf: () => null }));
vi.mock("../../../src/features/access/signin-failure", () => ({ showSignInFailure: () => undefined }));
vi.mock("../../../src/features/stop_gate/gate", () => ({ agentStartRefusal: async () => gateSays }));
vi.mock("../../../src/features/companion/view", () => ({ checkBeforeStart: async () => null }));
vi.mock("../../../src/features/agent_view/view", () => ({
  agentFailed: (_: string, text: string) => void errors.push(text),
}));
vi.mock("../../../src/features/agent_view/commands", () => ({
  agentStop: async (id: string) => void calls.push(`stop ${id}`),
}));
vi.mock("../../../src/features/agent_pane/view", () => ({
  paneAgentRuns: () => agentRuns,
  paneFailed: (_: string, text: string) => void failed.push(text),
  paneState: () => undefined,
  resetPane: () => undefined,
  showAgentPane: () => undefined,
}));
vi.mock("../../../src/features/conversation/view", () => ({ watchConversation: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({}));
vi.mock("../../../src/features/sessions/commands", () => ({
  nameSession: async () => undefined,
  agentStart: async () => {
    calls.push("start");
    return startAnswer();
  },
}));
vi.mock("../../../src/features/sessions/compose_files", () => ({ giveBack: () => undefined }));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostLabelOf: (h: string) => h }));
vi.mock("../../../src/features/sessions/own_worktree", () => ({}));
vi.mock("../../../src/features/sessions/pool", () => ({ placeOnThisComputer: async () => ({}) }));
vi.mock("../../../src/features/sessions/records", () => ({
  agentCanResume: () => false,
  conversationPlace: () => null,
  findRecord: () => rec,
  hooks: { startGuard: () => null },
  profileName: () => "Gemini CLI",
  profiles: [],
  records: () => [rec],
  transcriptFound: async () => false,
}));
vi.mock("../../../src/features/sessions/watch", () => ({ awayAgain: () => 0, watchLink: () => undefined, watchShell: () => undefined }));

const { startDriven } = await import("../../../src/features/sessions/starts");
const { viewOf } = await import("../../../src/features/sessions/session_state");

const refused = (text: string) => async () => {
  throw new Error(text);
};

describe("a start on an ACP agent", () => {
  beforeEach(() => {
    calls.length = 0;
    failed.length = 0;
    errors.length = 0;
    toasts.length = 0;
    gateSays = null;
    modelGateSays = null;
    agentRuns = false;
    const v = viewOf("a1");
    v.starting = false;
    v.startError = undefined;
  });

  it.each([
    ["stops its agent again once its start is over", async () => ({ pid: 1, agent_session_id: "conv-1" }), ["start", "stop a1"]],
    ["says nothing of its failure", refused("The agent did not open its session."), ["start"]],
  ])("parked while it starts, %s", async (_, answer, want) => {
    startAnswer = async () => {
      // As a team stop parks it.
      viewOf("a1").parkedWhileStarting = true;
      return answer();
    };
    await startDriven(rec as never, false);
    expect(calls).toEqual(want);
    expect(failed).toEqual([]);
    expect(viewOf("a1").startError).toBeUndefined();
  });

  // A failed start puts its agent's view into the error state; one whose
  // agent does not run also keeps the error as the reason it did not start.
  it.each([
    ["an error state for a session whose agent runs", true, undefined, ["The file notes.txt cannot be read."]],
    [
      "an error state and the reason of one whose agent does not",
      false,
      "The file notes.txt cannot be read.",
      ["The file notes.txt cannot be read."],
    ],
  ])("a failed start keeps %s", async (_, runs, reason, agentErrors) => {
    agentRuns = runs;
    startAnswer = refused("The file notes.txt cannot be read.");
    await startDriven(rec as never, false);
    expect(failed).toEqual(["Could not start Gemini CLI: The file notes.txt cannot be read."]);
    expect(viewOf("a1").startError).toBe(reason);
    expect(errors).toEqual(agentErrors);
  });

  // This page's own refusals say themselves that the session did not
  // start: each stands as worded in the pane and as its error state, and is
  // said at every refused start.
  const stop = "Team stopped: an admin must release it.";
  const gate =
    "Ondrel has not said yet whether models from Ondrel can be used, so this session did not start. Start it again in a moment, or choose Own subscription under Settings › Agents & models.";
  it.each([
    ["a team stop", "an ACP agent", rec, stop],
    ["a team stop", "Claude Code in its stream mode", { ...rec, agent: "claude", acp: undefined, stream: true }, stop],
    ["the model source's gate", "an ACP agent", rec, gate],
    ["the model source's gate", "Claude Code in its stream mode", { ...rec, agent: "claude", acp: undefined, stream: true }, gate],
  ])("%s refuses %s", async (kind, _, r, text) => {
    if (kind === "a team stop") gateSays = text;
    else modelGateSays = text;
    for (let i = 0; i < 2; i++) await startDriven(r as never, false);
    expect(calls).toEqual([]);
    expect(failed).toEqual([text, text]);
    expect(viewOf("a1").startError).toBe(text);
    expect(toasts).toEqual([`Fix it did not start: ${text}`, `Fix it did not start: ${text}`]);
  });
});
