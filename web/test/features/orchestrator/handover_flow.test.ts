// A hand-over as the clash card starts it: what the record takes of the
// handing session (its transcript, or the pane of a session over ACP, and
// what its card waits on) and how the first message reaches the receiver.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Obj = Record<string, unknown>;

const sessions: Obj[] = [];
const views = new Map<string, Obj>();
const panes = new Map<string, Obj>();
let transcriptRead: Obj | null = null;
const saved: string[] = [];
const prompted: Array<[string, string]> = [];
const typed: Array<[string, string]> = [];
let registry: Obj | null = { roles: [] };

vi.mock("../../../src/app/frame", () => ({ intents: { intent: () => 0, mayMove: () => true } }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions } } }));
vi.mock("../../../src/core/stores", () => ({ stores: { addHandover: () => undefined, handoverDone: () => undefined } }));
vi.mock("../../../src/ui/toast", () => ({ ask: async () => "end", toast: () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({ paneState: (id: string) => panes.get(id) }));
vi.mock("../../../src/features/agent_view/view", () => ({ agentView: (id: string) => views.get(id) }));
vi.mock("../../../src/features/agent_view/commands", () => ({
  agentCancel: async () => null,
  agentPrompt: async (id: string, text: string) => void prompted.push([id, text]),
}));
vi.mock("../../../src/features/sessions/view", () => ({
  sessionMoves: { state: () => "running" },
  sessionLifecycle: {
    close: () => undefined,
    type: async (id: string, text: string) => void typed.push([id, text]),
    startShown: () => true,
  },
}));
vi.mock("../../../src/features/orchestrator/commands", () => ({
  transcript: async () => transcriptRead,
  busSnapshot: async () => ({ ok: false }),
  rolesLoad: async () => {
    if (!registry) throw new Error("roles.json could not be read");
    return registry;
  },
  writePty: async () => null,
  handoverGit: async () => ({
    root: "/w/p",
    branch: "main",
    base: null,
    head: "h".repeat(40),
    tree: "t".repeat(40),
    files: [{ p: "win.txt", a: 1, d: 1 }],
    uncommitted: 1,
    patch: "-old\r\n+new\r\n",
    patch_cut: false,
  }),
  handoverSave: async (_cwd: string, text: string) => {
    saved.push(text);
    return { ok: true, confirmed: true, key: `handover-${JSON.parse(text).id}`, project: "/w/p", message: null };
  },
}));

const { handOver } = await import("../../../src/features/orchestrator/handover_flow");

const agent = (id: string, over: Obj = {}): Obj => ({ id, name: id, kind: "agent", agent: "claude", cwd: "/w/p", ...over });

describe("handing a session over", () => {
  beforeEach(() => {
    sessions.length = saved.length = prompted.length = typed.length = 0;
    views.clear();
    panes.clear();
    transcriptRead = null;
    registry = { roles: [] };
  });

  it.each([
    {
      what: "a terminal session waiting on an approval",
      from: agent("term", { claudeSessionId: "c-1" }),
      transcript: {
        items: [
          { kind: "user", text: " Finish the parser. " },
          { kind: "assistant", text: "Tests pass." },
        ],
        pending_ask: null,
      },
      view: { q: { kind: "perm", tool: "Bash", detail: "x".repeat(300) } },
      pane: undefined,
      goal: "Finish the parser.",
      status: "Tests pass.",
      questions: [`Asks for approval: Bash: ${"x".repeat(200)}`],
    },
    {
      what: "a terminal session whose transcript holds an open question",
      from: agent("term", { claudeSessionId: "c-1" }),
      transcript: { items: [], pending_ask: [{ question: "Which database?", options: [{ label: "SQLite" }] }] },
      view: { q: { kind: "perm", tool: "AskUserQuestion", detail: "" } },
      pane: undefined,
      goal: "",
      status: "",
      questions: ["Which database? (options: SQLite)"],
    },
    {
      what: "a session over ACP, from its pane, waiting on a nameless tool",
      from: agent("acp", { agent: "gemini", acp: true, claudeSessionId: "conv-1" }),
      transcript: null,
      view: { q: null },
      pane: {
        items: [
          { k: "user", text: "finish the parser" },
          { k: "ai", text: "Done with the lexer." },
          { k: "user", text: "<cloud-brief>role</cloud-brief>" },
          { k: "thought", text: "hm" },
        ],
        ask: { kind: "perm", rid: "r1", tool: "", detail: "", options: [] },
      },
      goal: "finish the parser",
      status: "Done with the lexer.",
      questions: ["Asks for approval: a tool"],
    },
    {
      what: "a session over ACP asking a question in its pane",
      from: agent("acp", { agent: "gemini", acp: true, claudeSessionId: "conv-1" }),
      transcript: null,
      view: undefined,
      pane: {
        items: [],
        ask: { kind: "ask", rid: "r2", text: "Go on?", options: ["Yes", "No"], questions: [], picks: [], step: 0, answers: [] },
      },
      goal: "",
      status: "",
      questions: ["Go on? (options: Yes / No)"],
    },
  ])("takes goal, status and questions of $what", async (c) => {
    sessions.push(c.from, agent("pane", { stream: true }));
    transcriptRead = c.transcript;
    if (c.view) views.set(String(c.from.id), c.view);
    if (c.pane) panes.set(String(c.from.id), c.pane);
    await handOver(String(c.from.id), "pane");
    const rec = JSON.parse(saved[0]!);
    expect([rec.goal, rec.status, rec.questions]).toEqual([c.goal, c.status, c.questions]);
    expect(prompted[0]![1]).toContain(`Open questions:\n- ${c.questions[0]}`);
  });

  it.each([
    { role: "developer", registry: { roles: [{ id: "developer", name: "Developer" }] }, stage: "Developer" },
    { role: "coder", registry: { roles: [{ id: "developer", name: "Developer" }] }, stage: "Developer" },
    { role: "retired", registry: { roles: [{ id: "developer", name: "Developer" }] }, stage: null },
    { role: "developer", registry: null, stage: null },
    { role: "", registry: { roles: [{ id: "developer", name: "Developer" }] }, stage: null },
  ])("names the stage of role '$role' from the registry, or none", async (c) => {
    registry = c.registry;
    sessions.push(agent("from", { role: c.role }), agent("pane", { stream: true }));
    await handOver("from", "pane");
    expect(JSON.parse(saved[0]!).stage).toBe(c.stage);
  });

  it("gives a prompt the patch as it is, and pastes into a terminal only what cannot act as a key", async () => {
    sessions.push(agent("from", { claudeSessionId: "c-1" }), agent("pane", { stream: true }), agent("term"));
    await handOver("from", "pane");
    expect(prompted[0]![1]).toContain("Patch:\n-old\r\n+new\r\n");
    await handOver("from", "term");
    expect(typed[0]![1]).toContain("Patch:\n-old\n+new\n");
    expect(typed[0]![1].startsWith("\x1b[200~")).toBe(true);
  });
});
