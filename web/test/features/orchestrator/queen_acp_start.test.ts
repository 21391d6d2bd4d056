// Her start on an ACP agent: named first, held back by a team stop, her
// conversation continued, and what a failure or a let-go session leaves in
// her chat. Her Claude Code start in her terminal is named first too and
// held back by a team stop as well; each start drops the attach plan the
// inspector keeps of her.
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
const failed: string[] = [];
const toasts: string[] = [];
// Her agent's state as the agent view keeps it.
const views = new Map<string, { state: string; detail: string }>();
let gateSays: string | null = null;
// What the start answers; it may let her session go while it runs.
let startAnswer: () => Promise<unknown> = async () => ({ pid: 1, agent_session_id: "conv-1" });
// The starter her terminal was opened with.
type Starter = (size: { cols: number; rows: number }) => Promise<void>;
let starter: Starter | null = null;
// Her terminal's state.
let term: string | null = null;
const rec: Record<string, unknown> = {
  id: "q1",
  name: "Orchestrator · General",
  kind: "agent",
  agent: "gemini",
  acp: true,
  queen: true,
  conv: "cloud",
  cwd: "",
  claudeSessionId: "conv-0",
};
const state = { sessions: [rec], queenConvs: [], queenAgent: "gemini" };

vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined, selectSession: () => undefined }));
vi.mock("../../../src/app/state", () => ({
  ws: { state },
  persist: () => undefined,
  persistNow: () => undefined,
}));
vi.mock("../../../src/core/commands", () => ({
  spawnSession: async (r: { id: string }) => void calls.push(`spawn ${r.id}`),
}));
vi.mock("../../../src/ui/toast", () => ({ toast: (text: string) => void toasts.push(text) }));
vi.mock("../../../src/features/access/signin-failure", () => ({
  clearSignInFailure: () => undefined,
  orchestratorSignedOut: async () => "signed_in",
  showSignInFailure: () => undefined,
}));
vi.mock("../../../src/features/access/signin-logic", () => ({ startFailureOf: () => null }));
vi.mock("../../../src/features/access/models-view", () => ({ queenStartRefusal: () => null }));
vi.mock("../../../src/features/access/agents-view", () => ({ agentsAnswer: () => null, loadAgents: async () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({
  dropPane: () => undefined,
  paneFailed: (_: string, text: string) => void failed.push(text),
  paneState: () => undefined,
  resetPane: () => undefined,
  showAgentPane: () => undefined,
}));
vi.mock("../../../src/features/agent_view/commands", () => ({
  agentPrompt: async () => undefined,
  agentStop: async (id: string) => void calls.push(`stop ${id}`),
  agentCancel: async (id: string) => void calls.push(`cancel ${id}`),
}));
vi.mock("../../../src/features/agent_view/view", () => ({
  agentView: (id: string) => views.get(id),
  agentFailed: (id: string, detail: string) => void views.set(id, { state: "error", detail }),
  terminalStarting: (id: string) => void views.delete(id),
}));
vi.mock("../../../src/features/remote_move", () => ({ isMoving: () => false }));
vi.mock("../../../src/features/remote_move/logic", () => ({ orchestratorFolderOn: () => "" }));
vi.mock("../../../src/features/sessions/hosts", () => ({ probes: new Map() }));
vi.mock("../../../src/features/sessions/logic", () => ({ acpStartRefusal: () => null }));
vi.mock("../../../src/features/companion/view", () => ({ checkBeforeStart: async () => null }));
vi.mock("../../../src/features/sessions/commands", () => ({
  nameSession: async (id: string, name: string) => void calls.push(`name ${id} ${name}`),
  transcriptExists: async () => true,
}));
vi.mock("../../../src/features/attach", () => ({ forgetAttachPlan: (id: string) => void calls.push(`forget ${id}`) }));
vi.mock("../../../src/features/stop_gate/gate", () => ({ agentStartRefusal: async () => gateSays }));
vi.mock("../../../src/features/sessions/view", () => ({ sessionLifecycle: {} }));
vi.mock("../../../src/features/log", () => ({ appendToLogbook: async () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({
  terminalState: () => term,
  currentTerminal: () => null,
  killTerminal: async (id: string) => void calls.push(`kill ${id}`),
  openTerminal: (o: { starter: Starter }) => void (starter = o.starter),
  setTerminalWhere: () => undefined,
  parkTerminal: async (id: string, detach: boolean) => void calls.push(`park ${id}${detach ? " there" : ""}`),
  StartNote: class extends Error {
    constructor(
      readonly line: string,
      message: string,
    ) {
      super(message);
    }
  },
}));
vi.mock("../../../src/features/orchestrator/usage", () => ({ queenFolder: async () => "/queen" }));
vi.mock("../../../src/features/orchestrator/commands", () => ({
  agentProfiles: async () => [{ id: "gemini", name: "Gemini CLI", driver: "acp", caps: { queen: true, resume: false } }],
  queenAgentStart: async (r: { id: string; resumeId: string | null }) => {
    calls.push(`start ${r.id} ${r.resumeId}`);
    return startAnswer();
  },
  queenForgetConversation: async () => null,
  writePty: async (id: string, data: string) => void calls.push(`write ${id} ${JSON.stringify(data)}`),
}));
vi.mock("../../../src/features/orchestrator/queen_model", () => ({ queenLaunchModel: () => null }));

const { deliverToConversation, endQueenSession, holdQueens, openConversation, queenStateText } =
  await import("../../../src/features/orchestrator/queen_session");

const refused =
  (text: string, code = "") =>
  async () => {
    throw Object.assign(new Error(text), { code });
  };

describe("her start on an ACP agent", () => {
  beforeEach(() => {
    calls.length = 0;
    failed.length = 0;
    toasts.length = 0;
    views.clear();
    gateSays = null;
    rec.agent = state.queenAgent = "gemini";
    rec.claudeSessionId = "conv-0";
    startAnswer = async () => ({ pid: 1, agent_session_id: "conv-1" });
  });

  it("forgets her plan, names her session first and continues her conversation", async () => {
    await deliverToConversation("cloud", "Hello");
    // Her conversation goes on even where her agent's profile does not say it can.
    expect(calls).toEqual(["forget q1", "name q1 Orchestrator · General", "start q1 conv-0"]);
    expect(failed).toEqual([]);
    expect(rec.claudeSessionId).toBe("conv-1");
  });

  // The reason stands in her chat as worded, and is said at every try.
  it.each(["gemini", "codex"])("does not start %s while the team is stopped", async (agent) => {
    rec.agent = state.queenAgent = agent;
    gateSays = "The team is stopped.";
    for (let i = 0; i < 2; i++) await expect(deliverToConversation("cloud", "Hello")).rejects.toThrow("The team is stopped.");
    expect(calls).toEqual([]);
    expect(failed).toEqual(["The team is stopped.", "The team is stopped."]);
    expect(toasts).toEqual([
      "Orchestrator · General did not start: The team is stopped.",
      "Orchestrator · General did not start: The team is stopped.",
    ]);
  });

  it.each([
    [
      "a failure in her chat and her row",
      refused("The agent did not open its session."),
      ["Could not start Gemini CLI: The agent did not open its session."],
      "Orchestrator · stopped with an error: The agent did not open its session.",
    ],
    ["nothing for a start a stop overtook", refused("start cancelled", "cancelled"), [], "Orchestrator"],
  ])("answers a failed start with %s", async (_, answer, shown, row) => {
    startAnswer = answer;
    await expect(deliverToConversation("cloud", "Hello")).rejects.toThrow();
    expect(failed).toEqual(shown);
    expect(queenStateText(rec)).toBe(row);
  });

  it("starts again without the last start's error", async () => {
    startAnswer = refused("The agent did not open its session.");
    await expect(deliverToConversation("cloud", "Hello")).rejects.toThrow();
    startAnswer = async () => ({ pid: 1, agent_session_id: "conv-1" });
    await deliverToConversation("cloud", "Hello");
    expect(queenStateText(rec)).not.toContain("error");
  });

  it.each([
    ["stops her agent again once its start is over", async () => ({ pid: 1, agent_session_id: "conv-0" }), false],
    ["says nothing of its failure", refused("The agent did not open its session."), true],
  ])("ended while she starts, %s", async (_, answer, fails) => {
    startAnswer = async () => {
      endQueenSession("cloud", false);
      return answer();
    };
    const delivered = deliverToConversation("cloud", "Hello");
    await (fails ? expect(delivered).rejects.toThrow() : delivered);
    expect(calls.filter((c) => c.startsWith("stop"))).toEqual(fails ? ["stop q1"] : ["stop q1", "stop q1"]);
    expect(failed).toEqual([]);
  });
});

describe("her Claude Code start", () => {
  beforeEach(() => {
    calls.length = 0;
    toasts.length = 0;
    gateSays = null;
    starter = null;
    Object.assign(rec, { agent: "claude", acp: false, claudeSessionId: "claude-1", name: "Orchestrator · General" });
    state.queenAgent = "claude";
  });

  it("forgets her plan and names her session with its current name before each start", async () => {
    openConversation("cloud", true);
    await starter!({ cols: 120, rows: 36 });
    rec.name = "Orchestrator · Renamed";
    await starter!({ cols: 120, rows: 36 });
    expect(calls).toEqual([
      "forget q1",
      "name q1 Orchestrator · General",
      "spawn q1",
      "forget q1",
      "name q1 Orchestrator · Renamed",
      "spawn q1",
    ]);
  });

  it("does not start while the team is stopped: the reason in red in her terminal", async () => {
    gateSays = "Team stopped: an admin must release it.";
    openConversation("cloud", true);
    const refused = await starter!({ cols: 120, rows: 36 }).then(
      () => null,
      (e: unknown) => e as { line?: string; message: string },
    );
    expect(refused?.line).toBe("\x1b[31mTeam stopped: an admin must release it.\x1b[0m\r\n");
    expect(calls).toEqual([]);
    expect(toasts).toEqual(["Orchestrator · General did not start: Team stopped: an admin must release it."]);
  });

  // A team stop holds her: Escape, then parked (on a host only let go of).
  it.each([
    ["here", "running", "", ['write q1 "\\u001b"', "park q1", "stop q1"]],
    ["on a host", "running", "box", ['write q1 "\\u001b"', "park q1 there", "stop q1"]],
    ["while she starts", "starting", "", ['write q1 "\\u001b"', "kill q1", "stop q1"]],
  ])("a team stop holds her %s", async (_, state, host, want) => {
    term = state;
    rec.host = host;
    try {
      expect(await holdQueens()).toBe(1);
      expect(calls).toEqual(want);
    } finally {
      term = null;
      delete rec.host;
    }
  });
});
