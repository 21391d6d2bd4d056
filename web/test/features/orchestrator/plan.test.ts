import { describe, expect, it } from "vitest";
import { type CardAnswer, type PlanCard, type PlanPort, PlanCardQueue, makePlanTool } from "../../../src/features/orchestrator/plan";

type Obj = Record<string, unknown>;

function rig(answer: CardAnswer = "start", project: { agent: string | null } = { agent: null }) {
  const folders: string[][] = [];
  const started: Obj[] = [];
  const cards: PlanCard[] = [];
  const port: PlanPort = {
    now: () => 0,
    home: "/h",
    roles: async () => [
      { id: "developer", name: "Developer" },
      { id: "code_reviewer", name: "Code reviewer" },
      { id: "designer", name: "Designer", agent: "claude" },
    ],
    agents: async () => ({
      table: [
        { id: "claude", name: "Claude Code", driver: "claude-pty", asks: true },
        { id: "codex", name: "Codex", driver: "acp", asks: true },
        { id: "gemini", name: "Gemini CLI", driver: "acp", asks: true },
      ],
      ready: null,
      appDefault: null,
    }),
    projectAgent: (cwd) => (cwd === "/h/web" ? project.agent : null),
    limitRefusal: (agent) => (agent === "gemini" ? "Google is at its limit until 14:00." : null),
    resolveProject: (text) => (text === "web" ? "/h/web" : text),
    projectsText: () => "web (~/web)",
    folderExists: async (p) => p === "/h/web",
    showCard: async (card) => (cards.push(card), answer),
    ensureFolders: async (_cwd, names) => (folders.push(names), names.map((n) => (n === "backend" ? "Backend" : n))),
    start: async (args) => (
      started.push(args),
      { started: args.name, key: `k-${String(args.name)}`, role: "Developer", agent: "Claude Code" }
    ),
    message: async () => undefined,
  };
  const queue = new PlanCardQueue(port.now, port.showCard);
  const tool = makePlanTool(port, queue).cloud_propose_plan!;
  return { tool, folders, started, cards };
}

const PLAN = {
  title: "SDK integration",
  summary: "Wire the SDK and review it.",
  project: "web",
  folders: [
    { name: "backend", sessions: [{ name: "Wire", prompt: "Wire the SDK.\nDetails follow.", task: 12.7 }] },
    { name: "Review", sessions: [{ name: "Check", prompt: "Review the wiring.", role: "code_reviewer", task: "abc" }] },
  ],
};
const Q = { fromQueen: true, caller: "q" };

describe("cloud_propose_plan", () => {
  it("Start plan makes the folders and starts every session with a brief naming its partners", async () => {
    const r = rig("start");
    const a = (await r.tool(PLAN, Q)) as Obj;
    expect(r.cards[0]).toEqual({
      title: "SDK integration",
      summary: "Wire the SDK and review it.",
      project: "~/web",
      folders: [
        { name: "backend", sessions: [{ name: "Wire", role: "Developer", agent: "Claude Code", goal: "Wire the SDK.", task: 12 }] },
        { name: "Review", sessions: [{ name: "Check", role: "Code reviewer", agent: "Claude Code", goal: "Review the wiring." }] },
      ],
      sessions: 2,
    });
    expect(r.started.map((s) => [s.name, s.folder, s.role, s.task])).toEqual([
      ["Wire", "backend", "developer", 12],
      ["Check", "Review", "code_reviewer", undefined],
    ]);
    expect(r.started[1]!.prompt).toBe(
      "Review the wiring.\n\n---\nPlan “SDK integration”: you are Check (Code reviewer) in folder Review. Your partners: Wire (Developer, folder backend). Coordinate with them over the Ondrel agent bus (ctx_agent): register, say what you take on, hand over what the next one needs, and read the bus before each step.",
    );
    expect(a).toMatchObject({
      plan: "SDK integration",
      approved: true,
      project: "~/web",
      folders: ["Backend", "Review"],
      next: "Every session runs and coordinates over the bus. Check in with cloud_overview.",
    });
    expect((a.sessions as Obj[]).map((s) => s.status)).toEqual(["started", "started"]);
  });

  it("Not now and a card left unanswered make nothing", async () => {
    for (const [answer, sentence] of [
      ["decline", "The person declined this plan. Nothing was created or started."],
      ["expired", "The person did not answer the plan card in time. Nothing was created or started; propose it again when they are back."],
    ] as const) {
      const r = rig(answer);
      await expect(r.tool(PLAN, Q)).rejects.toThrow(sentence);
      expect(r.folders).toEqual([]);
      expect(r.started).toEqual([]);
    }
  });

  it.each<[Obj, string]>([
    [
      {
        ...PLAN,
        folders: [
          { name: "Backend", sessions: [{ name: "a", prompt: "x" }] },
          { name: "backend", sessions: [{ name: "b", prompt: "x" }] },
        ],
      },
      "The folder “backend” is twice in the plan.",
    ],
    [
      {
        ...PLAN,
        folders: [
          { name: "A", sessions: [{ name: "Same", prompt: "x" }] },
          { name: "B", sessions: [{ name: "same", prompt: "x" }] },
        ],
      },
      "The session name “same” is twice in the plan; partners find each other by name.",
    ],
    [
      {
        ...PLAN,
        folders: [1, 2, 3, 4].map((f) => ({ name: `F${f}`, sessions: [0, 1, 2].map((i) => ({ name: `s${f}-${i}`, prompt: "x" })) })),
      },
      "A plan starts at most 8 sessions; propose the rest once this plan runs.",
    ],
    [{ ...PLAN, folders: [{ name: "A", sessions: [{ name: "a", prompt: "x", role: "pilot" }] }] }, "No role “pilot”."],
    [{ ...PLAN, project: "/nowhere" }, "The directory /nowhere does not exist. Name the project: web (~/web)."],
    [{ ...PLAN, project: "\\\\srv\\app" }, "The directory \\\\srv\\app does not exist. Name the project: web (~/web)."],
    [{ ...PLAN, project: "nowhere" }, "project must be a project name or an absolute directory; projects: web (~/web)."],
    [
      { ...PLAN, folders: [{ name: "A", sessions: [{ name: "a", prompt: "x", agent: "Pilot" }] }] },
      'Unknown agent "pilot". Known: claude, codex, gemini.',
    ],
    [
      { ...PLAN, folders: [{ name: "A", sessions: [{ name: "Scan", prompt: "x", agent: "gemini" }] }] },
      "Scan: Google is at its limit until 14:00.",
    ],
    [{ ...PLAN, folders: [] }, "A plan needs folders: [{ name, sessions: [{ name, prompt, role }] }]."],
    // Arguments of another shape reach the checks as they are.
    [{ ...PLAN, folders: "x" }, "A plan needs folders: [{ name, sessions: [{ name, prompt, role }] }]."],
    [{ ...PLAN, folders: [{ name: "A", sessions: ["x"] }] }, "Every session in “A” needs a name."],
    [{ ...PLAN, folders: [{ name: "A", sessions: [{ name: "a", prompt: "  " }] }] }, "a needs a first goal (prompt)."],
  ])("refuses a bad plan before asking: %#", async (args, sentence) => {
    const r = rig();
    await expect(r.tool(args, Q)).rejects.toThrow(sentence);
    expect(r.cards).toEqual([]);
  });

  it("only the Orchestrator proposes; a plan of one session says so in its brief", async () => {
    await expect(rig().tool(PLAN, { fromQueen: false, worker: "w" })).rejects.toThrow("Only the Orchestrator proposes a plan.");
    const r = rig();
    await r.tool({ ...PLAN, folders: [{ name: "Solo", sessions: [{ name: "One", prompt: "Do it." }] }] }, Q);
    expect(r.started[0]!.prompt).toMatch(
      /You are the only session of this plan: report your progress over the Ondrel agent bus \(ctx_agent\)\.$/,
    );
  });

  it("each session runs on its own agent, else the project's default, also over its role's", async () => {
    const r = rig("start", { agent: "codex" });
    const a = (await r.tool(
      {
        ...PLAN,
        folders: [
          {
            name: "A",
            sessions: [
              { name: "One", prompt: "x" },
              { name: "Two", prompt: "y", agent: "claude" },
              { name: "Three", prompt: "z", role: "designer" },
            ],
          },
        ],
      },
      Q,
    )) as Obj;
    expect(r.cards[0]!.folders[0]!.sessions.map((s) => s.agent)).toEqual(["Codex", "Claude Code", "Codex"]);
    expect(r.started.map((s) => s.agent)).toEqual(["codex", "claude", "codex"]);
    expect((a.sessions as Obj[]).map((s) => s.agent)).toEqual(["Claude Code", "Claude Code", "Claude Code"]);
  });

  it("cuts the goal on the card at 220 characters, never inside one", async () => {
    const r = rig();
    const long = "🚀".repeat(150);
    const longer = "🚀".repeat(300);
    await r.tool(
      {
        ...PLAN,
        folders: [
          {
            name: "A",
            sessions: [
              { name: "One", prompt: long },
              { name: "Two", prompt: `\n  \n${longer}\nmore` },
            ],
          },
        ],
      },
      Q,
    );
    expect(r.cards[0]!.folders[0]!.sessions.map((s) => s.goal)).toEqual([long, `${"🚀".repeat(219)}…`]);
  });

  it("a second card waits for the first", async () => {
    const shown: string[] = [];
    const answers: Array<(a: CardAnswer) => void> = [];
    const q = new PlanCardQueue(
      () => 0,
      (card) => (shown.push(card.title), new Promise<CardAnswer>((done) => answers.push(done))),
    );
    const card = (title: string): PlanCard => ({ title, summary: "", project: "~", folders: [], sessions: 0 });
    const first = q.ask(card("one"), 1000);
    const second = q.ask(card("two"), 1000);
    await Promise.resolve();
    expect(shown).toEqual(["one"]);
    answers[0]!("decline");
    expect(await first).toBe("decline");
    await new Promise((done) => setTimeout(done, 0));
    expect(shown).toEqual(["one", "two"]);
    answers[1]!("start");
    expect(await second).toBe("start");
  });
});
