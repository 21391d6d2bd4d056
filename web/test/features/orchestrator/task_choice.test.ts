import { describe, expect, it } from "vitest";
import { type AgentFacts, agentStartRefusal, pickAgent, shellRefusal } from "../../../src/features/orchestrator/agent_choice";
import { taskChoice, type TaskChoiceDeps, taskKeyAgent } from "../../../src/features/orchestrator/task_choice";
import type { RoleInfo } from "../../../src/features/orchestrator/tools";

const TABLE: AgentFacts["table"] = [
  { id: "claude", name: "Claude Code", driver: "claude-pty", asks: true },
  { id: "codex", name: "Codex", driver: "acp", asks: true },
  { id: "qwen", name: "Qwen Code", driver: "acp", asks: true },
  { id: "droid", name: "Droid", driver: "acp", asks: false },
  { id: "aider", name: "Aider", driver: "terminal", asks: false },
];

function facts(ready: string[] | null, appDefault: string | null = null, extra: AgentFacts["ready"] = []): AgentFacts {
  return { table: TABLE, ready: ready ? [...ready.map((id) => ({ id, installed: true })), ...(extra ?? [])] : null, appDefault };
}

describe("the agent of a start", () => {
  it.each([
    ["the named agent wins", facts(["claude"]), "qwen", "codex", "qwen"],
    ["the candidate when it is ready", facts(["claude", "qwen"]), "", "qwen", "qwen"],
    ["the app's default when the candidate is not installed", facts(["claude", "codex"], "codex"), "", "qwen", "codex"],
    ["Claude Code when nothing else fits", facts(["claude"], "gemini"), "", "qwen", "claude"],
    ["any candidate while readiness is not known", facts(null), "", "codex", "codex"],
    ["the first ready agent when Claude Code is missing", facts(["qwen"]), "", null, "qwen"],
    ["aider as the candidate, which counts as ready", facts(["claude"]), "", "aider", "aider"],
  ])("%s", (_, f, explicit, candidate, want) => {
    expect(pickAgent(f, explicit as string, candidate as string | null)).toBe(want);
  });

  it("refuses an unknown agent and names every known one", () => {
    expect(() => pickAgent(facts(null), "Goose", null)).toThrow('Unknown agent "goose". Known: claude, codex, qwen, droid, aider.');
    expect(pickAgent(facts(["claude"]), "Aider", null)).toBe("aider");
  });

  it("says why an agent cannot start unattended", () => {
    const f = facts(["claude", "droid"], null, [
      { id: "codex", installed: true, acp_ready: false, acp_missing: "npm install -g @agentclientprotocol/codex-acp" },
      { id: "qwen", installed: true, acp_ready: false, acp_missing: " " },
    ]);
    expect(agentStartRefusal(f, "claude")).toBeNull();
    expect(agentStartRefusal(facts(["claude"]), "qwen")).toBe("Qwen Code is not installed on this computer (Settings › Agents & models).");
    // The reason is told as it came, white space and all.
    expect(agentStartRefusal(f, "qwen")).toBe("Qwen Code:  . Set it up in Settings › Agents & models.");
    expect(agentStartRefusal(f, "codex")).toBe("Codex: Needs its ACP bridge. Set it up in Settings › Agents & models.");
    expect(agentStartRefusal(f, "droid")).toBe(
      "Droid runs tools without asking for approval, so only the person can start it. Pick another agent.",
    );
  });

  it("refuses a Claude Code role that needs the shell but cannot run it", () => {
    const tester = { id: "tester", name: "Tester", needs_shell: true };
    expect(shellRefusal({ ...tester, permission: "plan" })).toContain('it starts in mode "plan", which runs none');
    expect(shellRefusal({ ...tester, needs_shell: false, allow: ["Bash(npm test)"], deny: ["Bash"] })).toContain(
      'its "Never uses" list blocks the shell',
    );
    expect(shellRefusal({ ...tester, permission: "acceptEdits" })).toBeNull();
    expect(shellRefusal({ id: "docs", name: "Writer", permission: "plan" })).toBeNull();
  });
});

const ROLES: RoleInfo[] = [
  { id: "developer", name: "Developer", cloud: true },
  { id: "code_reviewer", name: "Code Reviewer" },
  { id: "researcher", name: "Researcher", agent: "qwen" },
];

function deps(o: Partial<TaskChoiceDeps> = {}): TaskChoiceDeps {
  return {
    roles: async () => ROLES,
    agents: async () => facts(["claude", "qwen"]),
    projectAgent: () => null,
    limitRefusal: () => null,
    workerRole: () => "developer",
    ...o,
  };
}

describe("the role and agent of a new session on a task", () => {
  it("takes a Code Reviewer for a submitted task and a Developer otherwise", async () => {
    const pick = await taskChoice(deps(), {}, { fromQueen: true }, "/p");
    expect(pick(true)).toEqual({ role: "code_reviewer", roleName: "Code Reviewer", agent: "claude", agentName: "Claude Code", acp: false });
    expect(pick(false)).toMatchObject({ role: "developer", roleName: "Developer" });
  });

  it("starts on the agent the role or the project names, over ACP", async () => {
    expect((await taskChoice(deps(), { role: "Researcher" }, { fromQueen: true }, "/p"))(false)).toMatchObject({
      role: "researcher",
      agent: "qwen",
      agentName: "Qwen Code",
      acp: true,
    });
    const byProject = await taskChoice(deps({ projectAgent: (cwd) => (cwd === "/p" ? "qwen" : null) }), {}, { fromQueen: true }, "/p");
    expect(byProject(false)).toMatchObject({ agent: "qwen", acp: true });
  });

  it("refuses before the task is read: an unknown role or agent, a worker without the cloud's tools", async () => {
    await expect(taskChoice(deps(), { role: "poet" }, { fromQueen: true }, "/p")).rejects.toThrow(
      "No role “poet”. Roles: developer, code_reviewer, researcher (cloud_roles).",
    );
    await expect(taskChoice(deps(), { agent: "vim" }, { fromQueen: true }, "/p")).rejects.toThrow('Unknown agent "vim".');
    await expect(taskChoice(deps({ workerRole: () => null }), {}, { fromQueen: false, worker: "w" }, "/p")).rejects.toThrow(
      "Your session is no longer one of this app's sessions.",
    );
    await expect(taskChoice(deps({ workerRole: () => "code_reviewer" }), {}, { fromQueen: false, worker: "w" }, "/p")).rejects.toThrow(
      "Your role (Code Reviewer) does not use the cloud's tools. Ask the Rovur on the bus.",
    );
    // A named role that cannot run commands on Claude Code; on another agent it starts.
    const planTester = deps({ roles: async () => [...ROLES, { id: "tester", name: "Tester", needs_shell: true, permission: "plan" }] });
    await expect(taskChoice(planTester, { role: "tester" }, { fromQueen: true }, "/p")).rejects.toThrow(
      'Not started [permission_refused]: A Tester needs to run commands, but it starts in mode "plan", which runs none.',
    );
    expect((await taskChoice(planTester, { role: "tester", agent: "qwen" }, { fromQueen: true }, "/p"))(false)).toMatchObject({
      agent: "qwen",
    });
  });

  it("refuses once the agent is known: its provider's limit, or an agent not installed", async () => {
    const limited = await taskChoice(
      deps({ limitRefusal: (agent) => (agent === "claude" ? "Anthropic is at its limit until 14:00; …" : null) }),
      {},
      { fromQueen: true },
      "/p",
    );
    expect(() => limited(false)).toThrow("Anthropic is at its limit until 14:00");
    const missing = await taskChoice(deps({ agents: async () => facts(["claude"]) }), { agent: "qwen" }, { fromQueen: true }, "/p");
    expect(() => missing(false)).toThrow("Qwen Code is not installed on this computer");
  });
});

describe("the agent a start on a task is keyed by", () => {
  const split = deps({ roles: async () => [{ id: "developer", name: "Developer", agent: "qwen" }, ROLES[1]!] });
  it.each<[string, TaskChoiceDeps, Record<string, unknown>, string | null, string]>([
    ["Claude Code when nothing names another", deps(), {}, "/p", "claude"],
    [
      "the project's agent, which either role would take",
      deps({ projectAgent: (cwd) => (cwd === "/p" ? "qwen" : null) }),
      {},
      "/p",
      "qwen",
    ],
    ["the named role's agent", deps(), { role: "researcher" }, "/p", "qwen"],
    ["the named agent", deps(), { agent: "Codex" }, "/p", "codex"],
    ["the named agent again when the task's state still decides", split, { agent: "claude" }, "/p", "claude"],
    ["Claude Code while the task's state decides between two agents", split, {}, "/p", "claude"],
    ["an unknown agent as named, for the start to refuse", deps(), { agent: "vim" }, null, "vim"],
  ])("%s", async (_, d, args, cwd, want) => {
    expect(await taskKeyAgent(d, args, cwd)).toBe(want);
  });
});
