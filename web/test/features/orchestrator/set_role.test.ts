import { describe, expect, it } from "vitest";
import { makeSetRoleTool, type RoleTarget } from "../../../src/features/orchestrator/set_role";

const ROLES = [
  { id: "developer", name: "Developer", profile: null },
  { id: "researcher", name: "Researcher", profile: null },
  { id: "reviewer", name: "Reviewer", deny: ["Edit", "Write"], profile: null },
  { id: "tester", name: "Tester", profile: null },
];

function world(t: Partial<RoleTarget> | null, o: { rights?: boolean } = {}) {
  const did: string[] = [];
  const briefs: Array<{ role: string; task?: number; solo: boolean }> = [];
  const sent: string[] = [];
  const target: RoleTarget | null = t && {
    id: "s1",
    name: "Docs",
    cwd: "/w",
    agentSession: true,
    claudeTerminal: true,
    running: true,
    starting: false,
    solo: true,
    ...t,
  };
  const run = makeSetRoleTool({
    target: (n) => (n === "Docs" ? target : null),
    workerCheck: (ctx, x) => {
      if (ctx.worker && ctx.worker !== x.id) throw new Error("You may change only yourself and the helper sessions you started.");
    },
    roles: async () => ROLES,
    enforcesRights: async () => o.rights === true,
    sender: async (ctx) => (ctx.fromQueen ? { kind: "queen", title: "General" } : null),
    agentProfile: async (agent) => ({ codex: { name: "Codex", asks: true }, qwen: { name: "Qwen Code", asks: false } })[agent] ?? null,
    agentSetRole: async (id, agent, role) => void did.push(`agent ${id} ${agent} ${role}`),
    setRole: (id, role) => void did.push(`set ${id} ${role}`),
    restart: (id) => void did.push(`restart ${id}`),
    brief: async (role, x) => {
      briefs.push({ role, ...(x.task !== undefined ? { task: x.task } : {}), solo: x.solo });
      return `Brief of ${role}.`;
    },
    send: async (_id, text) => void sent.push(text),
  });
  const call = (args: Record<string, unknown>, ctx = { fromQueen: true, caller: "q" }) =>
    run(args, ctx) as Promise<Record<string, unknown>>;
  return { call, did, sent, briefs };
}

describe("cloud_set_role", () => {
  it("sends the new role's brief to a Claude Code session and sets the role", async () => {
    const w = world({ role: "researcher" });
    const a = await w.call({ session: "Docs", role: "Tester" });
    expect(a).toEqual({
      session: "Docs",
      role: "Tester",
      was: "Researcher",
      note: "The skill text is sent now; its model, effort and tools apply when the session restarts (cloud_restart_session).",
    });
    expect(w.did).toEqual(["set s1 tester"]);
    expect(w.sent[0]).toContain("Your role changes from Researcher to Tester. Work this way from now on:\n\nBrief of tester.");
    expect(w.sent[0]).toContain("Rovur");
  });

  it("answers unchanged for the same role under its old id", async () => {
    const w = world({ role: "developer" });
    expect(await w.call({ session: "Docs", role: "coder" })).toEqual({ session: "Docs", role: "Developer", changed: false });
    expect(w.did).toEqual([]);
  });

  it("restarts a Claude Code session into a role with rights when rights are enforced", async () => {
    const w = world({}, { rights: true });
    const a = await w.call({ session: "Docs", role: "developer" });
    expect(a).toMatchObject({ restarted: true, was: null });
    expect(w.did).toEqual(["set s1 developer", "restart s1"]);
    expect(w.sent).toEqual([]);
    await expect(world({ starting: true }, { rights: true }).call({ session: "Docs", role: "developer" })).rejects.toThrow(
      "Docs is starting; switch its role once it runs.",
    );
  });

  it("tells another agent through the agent first, then sends the brief without a role before", async () => {
    const w = world({ claudeTerminal: false, agent: "codex" });
    const a = await w.call({ session: "Docs", role: "researcher" });
    expect(w.did).toEqual(["agent s1 codex researcher", "set s1 researcher"]);
    expect(w.sent[0]).toContain("Your role changes to Researcher.");
    expect(a.note).toBe(
      "The skill text is sent now and the role's tool rules hold from now on (rejected in the agent's approval requests).",
    );
  });

  it.each([
    [null, { session: "Docs", role: "tester" }, 'No session called "Docs".'],
    [{ queen: true }, { session: "Docs", role: "tester" }, "Docs has no worker role."],
    [{ agentSession: false }, { session: "Docs", role: "tester" }, "Docs has no worker role."],
    [{}, { session: "Docs", role: "" }, "No role “”."],
    [
      { running: false, role: "researcher" },
      { session: "Docs", role: "tester" },
      "Docs has ended; restart it first with cloud_restart_session (it then starts as Tester).",
    ],
    [
      { state: "permission" },
      { session: "Docs", role: "tester" },
      "Docs is waiting for the person (Needs approval). Switch its role once it is free.",
    ],
    [
      { claudeTerminal: false, agent: "qwen" },
      { session: "Docs", role: "reviewer" },
      "Qwen Code runs tools without asking for approval, so Ondrel cannot hold it to the Reviewer role (never uses Edit, Write). Pick another agent.",
    ],
  ])("refuses %j with %j", async (t, args, sentence) => {
    const w = world(t as Partial<RoleTarget> | null);
    await expect(w.call(args)).rejects.toThrow(sentence);
    expect(w.did).toEqual([]);
  });

  it("lets an agent that runs tools unasked take a role that denies nothing, and one that asks take any", async () => {
    const free = world({ claudeTerminal: false, agent: "qwen" });
    await free.call({ session: "Docs", role: "researcher" });
    expect(free.did).toEqual(["agent s1 qwen researcher", "set s1 researcher"]);
    const asks = world({ claudeTerminal: false, agent: "codex" });
    await asks.call({ session: "Docs", role: "reviewer" });
    expect(asks.did).toEqual(["agent s1 codex reviewer", "set s1 reviewer"]);
  });

  it("passes the session's task and whether it runs on its own to the brief", async () => {
    const w = world({ task: 42, solo: false });
    await w.call({ session: "Docs", role: "tester" });
    expect(w.briefs).toEqual([{ role: "tester", task: 42, solo: false }]);
  });

  it("keeps a worker to itself and its helpers", async () => {
    await expect(world({}).call({ session: "Docs", role: "tester" }, { fromQueen: false, worker: "w9" } as never)).rejects.toThrow(
      "You may change only yourself",
    );
  });
});
