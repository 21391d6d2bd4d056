import { describe, expect, it } from "vitest";
import { CommandError, rawErrorText } from "../../../src/core/errors";
import type { AgentFacts } from "../../../src/features/orchestrator/agent_choice";
import type { AuthorityState } from "../../../src/features/orchestrator/authority";
import { OrchestratorLog, StartGate, StartQueue } from "../../../src/features/orchestrator/budget";
import type { ConsentWords } from "../../../src/features/orchestrator/card_answers";
import {
  type Conversation,
  type InboxDeps,
  QueenInbox,
  conversationMessage,
  conversationStart,
} from "../../../src/features/orchestrator/conversations";
import { type LiveSession, makeSessionTools, sessionNameFromGoal, worktreeBranchName } from "../../../src/features/orchestrator/tools";

type Place = (cwd: string, host: string) => string | { alias: string; folder: string };
// `existed`: the worktree was there before the grant; `release`: what
// giving it back answers (or the error it throws); `start`: the refusal of
// the session's start, or false when its record is not taken.
interface Rights {
  enforced: boolean;
  refuse?: string;
  existed?: boolean;
  release?: boolean | Error;
  start?: string | false | Error;
  // The session is gone from the list by the time its start answers.
  vanish?: boolean;
}
function rig(total = 2, rights?: Rights, place?: Place, plan?: string[]) {
  const released: string[] = [];
  const worktrees: string[] = [];
  const refusedGrants: string[] = [];
  const givenBack: string[] = [];
  const live: LiveSession[] = [{ id: "q1", name: "Orchestrator · General", cwd: "", queen: true, conv: "cloud", alive: true }];
  const added: Array<{
    record: Record<string, unknown>;
    prompt: string;
    extras: Record<string, unknown>;
    opts?: { poolChecked?: boolean };
  }> = [];
  // What the model gateway check answers for a role on Ondrel's models.
  const gateway: { refusal: string | null; asked: string[] } = { refusal: null, asked: [] };
  const sent: Array<[string, string]> = [];
  const closed: string[] = [];
  // Recently closed conversations and the names the person gave them.
  const recent = [
    { id: "c0ffee11-aaaa", name: "Old export", cwd: "/home/p/web" },
    { id: "c0ffee22-bbbb", name: "Old export 2", cwd: "/home/p/web" },
  ];
  const names: Record<string, string> = {};
  // Starts handed on to a start on a task.
  const onTask: Array<Record<string, unknown>> = [];
  // The agent programs: Claude Code alone unless a test adds more.
  const agents: AgentFacts = {
    table: [{ id: "claude", name: "Claude Code", driver: "claude-pty", asks: true }],
    ready: null,
    appDefault: null,
  };
  const restarts: string[] = [];
  const logged: Array<[string, Record<string, unknown>]> = [];
  const filed: string[] = [];
  let restartOk = true;
  let hostsOnly = false;
  let poolRefusal: string | null = null;
  const rounds: string[] = [];
  let n = 0;
  // The providers at their usage limit, as the limit records tell.
  const limited = new Set<string>();
  const consents: ConsentWords[] = [];
  // Sessions whose card is being answered now.
  const busyCards = new Set<string>();
  // Runs while the consent dialog is open.
  const whileAsked: { fn: () => void } = { fn: () => undefined };
  const woken: string[] = [];
  const cards: Array<[string, unknown]> = [];
  const consent = { accept: true };
  // Whether a parked session starts again when it is woken.
  const wakes = { ok: true };
  const authority = (): AuthorityState => ({
    home: "/home/p",
    projects: [{ name: "web", root: "/home/p/web" }],
    folders: [],
    assignments: {},
    sessions: live.map((s) => ({ id: s.id, name: s.name, cwd: s.cwd, ...(s.queen ? { queen: true, conversation: s.conv } : {}) })),
    closed: recent,
  });
  const gate = new StartGate(
    () => live.filter((s) => s.ward && s.alive).map((s) => ({ key: s.id, conv: s.wardOf! })),
    () => ({ total, shares: {} }),
    () => ["cloud"],
    () => 0,
  );
  const queue = new StartQueue(() => 0);
  let tools: ReturnType<typeof makeSessionTools>;
  const log = new OrchestratorLog({
    now: () => 0,
    save: async () => undefined,
    run: (t, a, c) => tools.run(t, a, c),
    reconcile: () => null,
    sessionLives: (k) => live.some((s) => s.id === k),
  });
  tools = makeSessionTools(
    {
      port: {
        authority,
        onTask: async (a) => (onTask.push(a), { started_on_task: a.task }),
        agents: async () => agents,
        projectAgent: (cwd) => (cwd === "/home/p/web/gem" ? "gemini" : null),
        sessions: () => live,
        roles: async () => [
          { id: "developer", name: "Developer", profile: { write: ["own_worktree"] }, cloud: true },
          { id: "tester", name: "Tester", profile: { write: ["tests"] } },
          { id: "researcher", name: "Researcher", profile: null },
          { id: "ondrel_dev", name: "Ondrel dev", profile: null, source: "ondrel", model: "ondrel-coder" },
          { id: "ondrel_writer", name: "Ondrel writer", profile: { write: ["own_worktree"] }, source: "ondrel", model: "ondrel-coder" },
        ],
        folderExists: async (p) => p.startsWith("/home/p/web"),
        ...(plan
          ? {
              filePlan: (member: string, cwd: string, name: string, folder: string | null, onTask: boolean) => {
                plan.push(`${name} ${folder ?? "-"} ${onTask}`);
                return folder ?? "qv11";
              },
            }
          : {}),
        ...(place
          ? {
              place: async (id: string, cwd: string, host: string) => {
                const where = place(cwd, host);
                if (typeof where !== "string") return { folder: cwd, onMac: false, host: where, release: () => void released.push(id) };
                return { folder: where, onMac: where !== cwd, release: () => void released.push(id) };
              },
            }
          : {}),
        ...(rights
          ? {
              enforcesRights: async () => rights.enforced,
              worktree: async (cwd: string, branch: string, id: string, _name: string, host?: string) => {
                if (rights.refuse) throw new Error(rights.refuse);
                worktrees.push(`${host ? `${host}:` : ""}${cwd} ${branch} ${id}`);
                return { path: `${cwd}-wt/${branch.slice(branch.indexOf("/") + 1)}`, created: !rights.existed };
              },
              worktreeRefused: (refusal: unknown, host?: string) =>
                void refusedGrants.push(`${host ? `${host}:` : ""}${rawErrorText(refusal)}`),
              releaseWorktree: async (path: string, id: string, drop: boolean, host?: string) => {
                givenBack.push(`${host ? `${host}:` : ""}${path} ${id} ${drop ? "drop" : "keep"}`);
                if (rights.release instanceof Error) throw rights.release;
                return drop && rights.release !== false;
              },
            }
          : {}),
        modelRefusal: (role, claude, remote) => {
          if (role.source !== "ondrel") return null;
          gateway.asked.push(`${role.id} ${claude ? "claude" : "other"} ${remote ? "host" : "here"}`);
          return gateway.refusal;
        },
        add: async (record, prompt, extras, opts) => {
          if (rights?.start === false) return false;
          if (rights?.start) throw rights.start instanceof Error ? rights.start : new Error(rights.start);
          added.push({ record, prompt, extras, opts });
          if (rights?.vanish) return true;
          live.push({
            id: record.id as string,
            name: record.name as string,
            cwd: record.cwd as string,
            role: record.role as string,
            ward: record.ward as boolean,
            wardOf: record.wardOf as string,
            alive: true,
          });
          return true;
        },
        send: async (id, text) => void sent.push([id, text]),
        wake: async (id) => (woken.push(id), wakes.ok),
        conversationTitle: (c) => (c === "cloud" ? "General" : c),
        close: (id) => void closed.push(id),
        rename: (id, name) => void (live.find((s) => s.id === id)!.name = name),
        renameClosed: (id, name) => void (names[id] = name),
        restart: async (id) => {
          restarts.push(id);
          const s = live.find((x) => x.id === id)!;
          if (restartOk) s.alive = true;
          return restartOk;
        },
        startsOnlyOnHosts: async () => hostsOnly,
        poolRestartRefusal: async () => poolRefusal,
        joinRound: (folder, member) => void rounds.push(`${folder}|${member.key}|${member.name}`),
        uuid: () => `00000000-0000-0000-0000-${String(++n).padStart(12, "0")}`,
        randomHex4: () => "beef",
        logbook: (kind, fields) => void logged.push([kind, fields]),
        file: (member, cwd, folder) => void filed.push(`${member} ${cwd} ${folder}`),
        pipelineEvent: async (key, text) =>
          text.startsWith("[pipeline-event]") ? { sent_to: null, not_sent: `offered for ${key}` } : null,
        consent: async (words) => {
          consents.push(words);
          whileAsked.fn();
          return consent.accept;
        },
        cardBusy: (id) => busyCards.has(id),
        limitRefusal: (agent, model) =>
          limited.has(model?.startsWith("claude") || agent === "claude" ? "anthropic" : agent)
            ? "Anthropic is at its limit until 15:01."
            : null,
        answerCard: async (id, _qs, answers) => {
          cards.push([id, answers]);
          const s = live.find((x) => x.id === id)!;
          delete s.q;
          s.state = "working";
        },
      },
      gate,
      queue,
      log,
      pump: () => undefined,
    },
    (s) => (s === "q1" ? "cloud" : null),
  );
  const call = (tool: string, args: Record<string, unknown>) =>
    tools.tools[tool]!(args, { fromQueen: true, caller: "q1" }) as Promise<Record<string, unknown>>;
  return {
    call,
    wakes,
    added,
    sent,
    live,
    queue,
    tools,
    worktrees,
    refusedGrants,
    givenBack,
    released,
    closed,
    names,
    onTask,
    agents,
    restarts,
    gate,
    logged,
    filed,
    consents,
    busyCards,
    whileAsked,
    woken,
    cards,
    consent,
    limited,
    failRestarts: () => (restartOk = false),
    startOnlyOnHosts: () => (hostsOnly = true),
    refusePool: (text: string) => (poolRefusal = text),
    rounds,
    gateway,
  };
}

describe("starting sessions", () => {
  it("starts a ward of her conversation with its role and a generated branch", async () => {
    const r = rig();
    const a = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add the export page", role: "coder" });
    expect(a).toMatchObject({
      started: "Export",
      role: "Developer",
      project: "~/web",
      host: "this computer",
    });
    expect(a).not.toHaveProperty("branch");
    expect(r.added[0]!.record).toMatchObject({ ward: true, wardOf: "cloud", role: "developer", branch: "feat/add-the-export-page-beef" });
    expect(r.added[0]!.prompt).toBe("Add the export page");
    expect(r.added[0]!.extras).toMatchObject({ role: "developer", branch: "feat/add-the-export-page-beef" });
    const b = await r.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Read the docs", role: "researcher" });
    expect(b.branch).toBeUndefined();
  });

  it("refuses a start on a provider at its usage limit before anything is made", async () => {
    const r = rig(2, { enforced: true });
    r.limited.add("anthropic");
    await expect(r.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Add the export page", role: "coder" })).rejects.toThrow(
      "Anthropic is at its limit until 15:01.",
    );
    expect(r.added).toEqual([]);
    expect(r.worktrees).toEqual([]);
    r.limited.clear();
    await expect(
      r.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Add the export page", role: "coder" }),
    ).resolves.toMatchObject({
      started: expect.any(String),
    });
  });

  it("makes a writing worker's worktree first and starts it there, only while rights are enforced", async () => {
    const r = rig(2, { enforced: true });
    const a = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add the export page" });
    expect(r.worktrees).toEqual([`/home/p/web feat/add-the-export-page-beef ${a.key}`]);
    expect(r.added[0]!.record).toMatchObject({ cwd: "/home/p/web-wt/add-the-export-page-beef", branch: "feat/add-the-export-page-beef" });
    expect(a.project).toBe("~/web-wt/add-the-export-page-beef");
    // A refused worktree starts nothing and frees the slot it took.
    const held = rig(1, { enforced: true, refuse: "/home/p/web-wt/x is held by Docs (session 1)" });
    await expect(held.call("cloud_start_session", { cwd: "/home/p/web", prompt: "x", branch: "feat/x" })).rejects.toThrow(
      /^\/home\/p\/web-wt\/x is held by Docs \(session 1\)$/,
    );
    expect(held.added).toEqual([]);
    // The person is told the grant's own words (its holder may be cleared).
    expect(held.refusedGrants).toEqual(["/home/p/web-wt/x is held by Docs (session 1)"]);
    expect(held.gate.check("cloud", "General").ok).toBe(true);
    // Rights not enforced: no branch, no worktree, the checkout itself.
    const plain = rig(2, { enforced: false });
    const b = await plain.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Add it" });
    expect(b.branch).toBeUndefined();
    expect(plain.worktrees).toEqual([]);
    expect(plain.added[0]!.record.cwd).toBe("/home/p/web");
  });

  const NO_HOOK =
    "Role rights are on, but the Ondrel on this computer has no ondrel hook rights, so this role's rights cannot be enforced. The session was not started. Install a Ondrel with session rights, or turn off “Enforce role rights” in Settings › Roles.";
  const WT = "/home/p/web-wt/add-the-export-page-beef";
  it.each<[string, Rights, string, string[]]>([
    ["refused: the worktree and branch it made go", { enforced: true, start: NO_HOOK }, NO_HOOK, [`${WT} drop`]],
    [
      "refused in words without a full stop: they stay as they are",
      { enforced: true, start: "spawn failed (os error 2)" },
      "spawn failed (os error 2)",
      [`${WT} drop`],
    ],
    [
      "refused in a worktree that was there before: only the hold goes",
      { enforced: true, existed: true, start: NO_HOOK },
      NO_HOOK,
      [`${WT} keep`],
    ],
    ["git keeps the worktree: the start's error alone", { enforced: true, release: false, start: NO_HOOK }, NO_HOOK, [`${WT} drop`]],
    [
      "the removal fails: its error is not told",
      { enforced: true, release: new Error("bash: git: not found"), start: NO_HOOK },
      NO_HOOK,
      [`${WT} drop`],
    ],
    [
      "closed while it started",
      { enforced: true, start: new CommandError("start cancelled", "cancelled") },
      "start cancelled",
      [`${WT} drop`],
    ],
    [
      "its record is not taken",
      { enforced: true, start: false },
      "Export was not started: its record was not taken, so nothing was started.",
      [`${WT} drop`],
    ],
  ])(
    "a start that fails after its worktree was made gives it back and ends with its own error: %s",
    async (_case, rights, message, givenBack) => {
      const r = rig(1, rights);
      const error = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add the export page" }).then(
        () => "started",
        (e: Error) => e.message,
      );
      expect(error).toBe(message);
      expect(r.givenBack.map((g) => g.replace(/ \S+-\S+-\S+-\S+-\S+ /, " "))).toEqual(givenBack);
      expect(r.added).toEqual([]);
      // Its slot is free again.
      expect(r.gate.check("cloud", "General").ok).toBe(true);
    },
  );

  it("refuses a role on Ondrel's models that cannot start before its worktree is made, and frees both slots", async () => {
    const GATEWAY =
      "The role “Ondrel writer” runs on a model from Ondrel, and Ondrel cannot serve those models right now, so this session did not start. Start it again in a moment, or choose “Your subscription” for it under Settings › Roles.";
    const r = rig(1, { enforced: true }, (cwd) => `${cwd}/lane`);
    r.gateway.refusal = GATEWAY;
    const error = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add it", role: "ondrel_writer" }).then(
      () => "started",
      (e: Error) => e.message,
    );
    expect(error).toBe(GATEWAY);
    expect(r.gateway.asked).toEqual(["ondrel_writer claude here"]);
    expect(r.worktrees).toEqual([]);
    expect(r.added).toEqual([]);
    expect(r.released).toHaveLength(1);
    expect(r.gate.check("cloud", "General").ok).toBe(true);
    // On a host the check is told so.
    const there = rig(1, undefined, () => ({ alias: "box", folder: "~/src/web" }));
    await there.call("cloud_start_session", { cwd: "/home/p/web", prompt: "go", role: "ondrel_dev" });
    expect(there.gateway.asked).toEqual(["ondrel_dev claude host"]);
  });

  it("gives a refused start's worktree back on the host it was made on, and never one it did not make", async () => {
    const r = rig(1, { enforced: true, start: NO_HOOK }, () => ({ alias: "box", folder: "~/src/web" }));
    await expect(r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add the export page" })).rejects.toThrow(
      NO_HOOK,
    );
    expect(r.givenBack).toEqual([`box:~/src/web-wt/add-the-export-page-beef ${r.worktrees[0]!.split(" ")[2]} drop`]);
    // A host that was not reached keeps it: the agent may still run there.
    const unreached = "The host box did not answer.";
    const lost = rig(1, { enforced: true, start: new CommandError(unreached, "not_connected") }, () => ({
      alias: "box",
      folder: "~/src/web",
    }));
    await expect(lost.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "x" })).rejects.toThrow(unreached);
    expect(lost.worktrees).toHaveLength(1);
    expect(lost.givenBack).toEqual([]);
    // On this computer the same code gives it back.
    const here = rig(1, { enforced: true, start: new CommandError(unreached, "not_connected") });
    await expect(here.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "x" })).rejects.toThrow(unreached);
    expect(here.givenBack).toHaveLength(1);
    // Without role rights there is no worktree, so nothing is given back.
    const plain = rig(1, { enforced: false, start: NO_HOOK });
    await expect(plain.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "x" })).rejects.toThrow(NO_HOOK);
    expect(plain.givenBack).toEqual([]);
  });

  it("starts where the placement puts it and lets the pool slot go; a refused placement starts nothing", async () => {
    const pooled = rig(1, undefined, (cwd) => `${cwd}/lane`);
    const a = await pooled.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Add it", host: "mac" });
    expect(pooled.added[0]!.record).toMatchObject({ cwd: "/home/p/web/lane", onMac: true });
    // Its launch does not ask the pool again: the placement did, and holds its slot.
    expect(pooled.added[0]!.opts).toEqual({ poolChecked: true });
    expect(pooled.released).toEqual([a.key]);
    const here = rig(1, undefined, (cwd) => cwd);
    await here.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Add it" });
    expect(here.added[0]!.opts).toEqual({ poolChecked: false });
    const refused = rig(1, undefined, () => {
      throw new Error('Unknown host "zeus".');
    });
    await expect(refused.call("cloud_start_session", { cwd: "/home/p/web", prompt: "x", host: "zeus" })).rejects.toThrow(
      'Unknown host "zeus".',
    );
    expect(refused.added).toEqual([]);
    expect(refused.gate.check("cloud", "General").ok).toBe(true);
  });

  it("starts on the host the placement names, in the folder there, with a writing worker's worktree made there", async () => {
    const r = rig(2, { enforced: true }, () => ({ alias: "box", folder: "~/src/web" }));
    const a = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "Add the export page" });
    expect(r.worktrees).toEqual([`box:~/src/web feat/add-the-export-page-beef ${a.key}`]);
    expect(r.added[0]!.record).toMatchObject({
      cwd: "/home/p/web",
      host: "box",
      rcwd: "~/src/web-wt/add-the-export-page-beef",
      branch: "feat/add-the-export-page-beef",
    });
    expect(r.added[0]!.prompt).toBe("Add the export page");
    expect(a).toMatchObject({ host: "box", project: "~/src/web-wt/add-the-export-page-beef" });
    expect(r.released).toEqual([a.key]);
    const plain = rig(2, undefined, () => ({ alias: "box", folder: "/srv/web" }));
    const b = await plain.call("cloud_start_session", { cwd: "/home/p/web", prompt: "Read it", role: "researcher" });
    expect(plain.added[0]!.record).toMatchObject({ cwd: "/home/p/web", host: "box", rcwd: "/srv/web" });
    expect(b).toMatchObject({ host: "box", project: "/srv/web" });
  });

  it("files her starts by their plan tag, a worker's helper only into a folder it names", async () => {
    const plan: string[] = [];
    const r = rig(3, undefined, undefined, plan);
    const a = await r.call("cloud_start_session", { name: "[qv11-6] parser", cwd: "/home/p/web", prompt: "p" });
    expect(a.folder).toBe("qv11");
    const worker = { worker: r.live[1]!.id };
    await r.tools.tools.cloud_start_session!({ name: "helper", cwd: "/home/p/web", prompt: "p", role: "researcher" }, worker);
    await r.tools.tools.cloud_start_session!(
      { name: "named", cwd: "/home/p/web", prompt: "q", role: "researcher", folder: "Docs" },
      worker,
    );
    expect(plan).toEqual(["[qv11-6] parser - false", "named Docs false"]);
  });

  it("queues a start beyond the budget and answers a repeat from the queue", async () => {
    const r = rig(2);
    await r.call("cloud_start_session", { name: "a", cwd: "/home/p/web", prompt: "one" });
    await r.call("cloud_start_session", { name: "b", cwd: "/home/p/web", prompt: "two" });
    const third = await r.call("cloud_start_session", { name: "c", cwd: "/home/p/web", prompt: "three" });
    expect(third).toMatchObject({ status: "queued (position 1)", queued: true, position: 1, id: "q-1", start: "c", already_queued: false });
    expect(r.added).toHaveLength(2);
    expect(r.queue.pending("cloud")).toBe(1);
  });

  it.each([
    [{ cwd: "web/../x", prompt: "p" }, "cwd must be an absolute directory or a project name; projects on this computer: web (~/web)."],
    [{ cwd: 42, prompt: "p" }, "cwd must be an absolute directory or a project name; projects on this computer: web (~/web)."],
    [{ cwd: "/home/p/web", prompt: " " }, "A session needs a first goal."],
    [{ cwd: "/home/p/web", prompt: ["go"] }, "A session needs a first goal."],
    // A drive letter and a server name are absolute too.
    [{ cwd: "C:\\work", prompt: " " }, "A session needs a first goal."],
    [
      { cwd: "C:\\work", prompt: "p" },
      "The directory C:\\work does not exist on this computer. Name the project or give its folder on this computer: web (~/web).",
    ],
    [
      { cwd: "\\\\srv\\share", prompt: "p" },
      "The directory \\\\srv\\share does not exist on this computer. Name the project or give its folder on this computer: web (~/web).",
    ],
    [
      { cwd: "/home/p/gone", prompt: "p" },
      "The directory /home/p/gone does not exist on this computer. Name the project or give its folder on this computer: web (~/web).",
    ],
    [
      { cwd: "/home/p/web", prompt: "p", role: "wizard" },
      "No role “wizard”. Roles: developer, tester, researcher, ondrel_dev, ondrel_writer (cloud_roles).",
    ],
    [{ cwd: "/home/p/web", prompt: "p", model: "son net" }, "model is an alias like opus, sonnet or haiku, or a model name."],
  ])("refuses %o", async (args, message) => {
    const r = rig();
    await expect(r.call("cloud_start_session", args as Record<string, unknown>)).rejects.toThrow(message);
    expect(r.added).toEqual([]);
  });

  it("names and branches as asked", () => {
    expect(sessionNameFromGoal("Fix #1234 in the parser", "/p", 0)).toBe("#1234");
    expect(sessionNameFromGoal("Internationalisation localisation documentation everywhere now", "/p", 0)).toBe(
      `${"Internationalisation localisation d"}…`,
    );
    expect(sessionNameFromGoal("", "/home/p/web", 2)).toBe("web 3");
    expect(worktreeBranchName("fix/x", "anything", "beef")).toBe("fix/x");
    expect(worktreeBranchName(undefined, "!!!", "0a1b")).toBe("feat/work-0a1b");
  });
});

const colourCard = { question: "Which colour?", header: "Colour", options: [{ label: "Red" }, { label: "Blue" }] };

describe("messages into sessions", () => {
  it("frames the Orchestrator's message, refuses one to a session waiting for approval and sends a keyed one once", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const key = r.live[1]!.id;
    const a = await r.call("cloud_message_session", { session: "worker", text: "Run the tests.", idempotency_key: "k" });
    expect(a).toMatchObject({ sent_to: "worker", state_then: "Working" });
    expect(r.sent[0]).toEqual([
      key,
      "Message from the Rovur (Ondrel):\nSent by the Rovur · General (sender checked by Ondrel Cloud).\n\nRun the tests.",
    ]);
    const repeat = await r.call("cloud_message_session", { session: "worker", text: "Run the tests.", idempotency_key: "k" });
    expect(repeat.duplicate_of).toBeDefined();
    expect(r.sent).toHaveLength(1);
    r.live[1]!.state = "permission";
    await expect(r.call("cloud_message_session", { session: "worker", text: "Allow it" })).rejects.toThrow(
      "worker waits for the person's approval. An agent can never answer an approval; ask the person instead.",
    );
    await expect(r.call("cloud_message_session", { session: "nobody", text: "x" })).rejects.toThrow(
      'No session called "nobody". Call cloud_overview for the names.',
    );
    expect(r.sent).toHaveLength(1);
  });

  it("answers a waiting question card only after the person accepts", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const w = r.live[1]!;
    const colour = { question: "Which colour?", header: "Colour", options: [{ label: "Red" }, { label: "Blue" }] };
    w.state = "input";
    w.q = { kind: "ask", questions: [colour] };
    // "2" picks the second option; the person saw who answers what.
    const a = await r.call("cloud_message_session", { session: "worker", text: "2" });
    expect(a).toEqual({ sent_to: "worker", answered: [{ question: "Which colour?", answer: "Blue" }], confirmed_by: "the person" });
    expect(r.consents[0]).toEqual({
      title: "Answer for you in “worker”?",
      text: "The Orchestrator wants to answer the question that worker asked you. Nothing is sent unless you accept.",
      items: [{ number: null, header: "Colour", question: "Which colour?", answer: "Blue" }],
    });
    expect(r.cards).toEqual([[w.id, [{ picks: [1], other: null }]]]);
    expect(r.sent).toEqual([]);
    // Declined: nothing goes out.
    w.state = "input";
    w.q = { kind: "ask", questions: [colour] };
    r.consent.accept = false;
    await expect(r.call("cloud_message_session", { session: "worker", text: "Red" })).rejects.toThrow(
      "The person declined these answers; nothing was sent to worker.",
    );
    expect(r.cards).toHaveLength(1);
    // Three questions and text alone: refused with the questions listed.
    w.q = {
      kind: "ask",
      questions: [colour, { question: "Size?", multiSelect: true, options: [{ label: "S" }] }, { question: "Name?", options: [] }],
    };
    await expect(r.call("cloud_message_session", { session: "worker", text: "Blue" })).rejects.toThrow(
      "worker it waits for answers to 3 questions: pass answers, one entry per question in order. Its questions: 1. Which colour? [Red / Blue] 2. Size? (several answers) [S] 3. Name? []",
    );
    // An approval is never answered, and answers with no card are refused.
    w.q = { kind: "perm" };
    await expect(r.call("cloud_message_session", { session: "worker", text: "yes" })).rejects.toThrow(
      "worker waits for the person's approval.",
    );
    delete w.q;
    w.state = "working";
    await expect(r.call("cloud_message_session", { session: "worker", text: "x", answers: ["a"] })).rejects.toThrow(
      "worker has no question card waiting; send text only.",
    );
    // A prompt without a card is the person's to answer, answers or not.
    w.state = "input";
    await expect(r.call("cloud_message_session", { session: "worker", text: "x", answers: ["a"] })).rejects.toThrow(
      "worker is waiting for the person. A message now would answer its prompt; ask the person instead.",
    );
  });

  it.each<[string, (r: ReturnType<typeof rig>, w: LiveSession) => void, string]>([
    // The person answered while the dialog was open, and the session asked the same again.
    [
      "a card asked again",
      (_, w) => (w.q = { kind: "ask", questions: [colourCard], id: "r2#1" }),
      "worker's question was answered or withdrawn meanwhile; nothing was sent.",
    ],
    ["a card withdrawn", (_, w) => delete w.q, "worker's question was answered or withdrawn meanwhile; nothing was sent."],
    ["a card being typed into", (r, w) => r.busyCards.add(w.id), "worker's card is being answered right now."],
  ])("sends accepted answers to no other card than the one checked: %s", async (_, meanwhile, refusal) => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const w = r.live[1]!;
    w.state = "input";
    w.q = { kind: "ask", questions: [colourCard], id: "r1#0" };
    r.whileAsked.fn = () => meanwhile(r, w);
    await expect(r.call("cloud_message_session", { session: "worker", text: "Blue" })).rejects.toThrow(refusal);
    expect(r.cards).toEqual([]);
  });

  it("lists several questions by number in the consent dialog", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const w = r.live[1]!;
    w.state = "input";
    w.q = { kind: "ask", questions: [colourCard, { question: "Size?", multiSelect: true, options: [{ label: "S" }, { label: "M" }] }] };
    await r.call("cloud_message_session", { session: "worker", text: "x", answers: ["Red", ["S", "XL"]] });
    expect(r.consents[0]).toMatchObject({
      text: "The Orchestrator wants to answer the 2 questions that worker asked you. Nothing is sent unless you accept.",
      items: [
        { number: 1, header: "Colour", question: "Which colour?", answer: "Red" },
        { number: 2, header: null, question: "Size?", answer: "S, XL" },
      ],
    });
  });

  it("waits for a session that is still starting before the message goes", async () => {
    const r = rig();
    r.live.push({ id: "s1", name: "fresh", cwd: "/home/p/web", alive: true, starting: true });
    expect(await r.call("cloud_message_session", { session: "fresh", text: "Go on." })).toMatchObject({ sent_to: "fresh" });
    expect(r.woken).toEqual(["s1"]);
    r.wakes.ok = false;
    await expect(r.call("cloud_message_session", { session: "fresh", text: "Again." })).rejects.toThrow(
      "fresh could not start, so the message was not sent.",
    );
    expect(r.sent).toHaveLength(1);
  });

  it("drops a message from a caller that is no session of the app", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const a = (await r.tools.tools.cloud_message_session!(
      { session: "worker", text: "x" },
      { fromQueen: false, from: "external caller · pid 9 (socket)" },
    )) as Record<string, unknown>;
    expect(a).toMatchObject({ sent_to: null, unverified_dropped: 1 });
    expect(r.sent).toEqual([]);
    expect(r.logged).toEqual([
      [
        "message.dropped",
        {
          session: "worker",
          by: "external caller · pid 9 (socket)",
          summary:
            "A message to worker from an unverified sender (external caller · pid 9 (socket)) was dropped before the session (1 so far)",
        },
      ],
    ]);
  });
});

describe("filing a start", () => {
  it("files the new conversation into the folder it names, cut to 48 characters, and nothing without one", async () => {
    const r = rig(3);
    const a = await r.call("cloud_start_session", { name: "Export", cwd: "/home/p/web", prompt: "go", folder: `  ${"F".repeat(60)} ` });
    expect(a.folder).toBe("F".repeat(48));
    expect(r.filed).toEqual([`${r.added[0]!.record.claudeSessionId} /home/p/web ${"F".repeat(48)}`]);
    // The folder is the sidebar's to keep, not the session record's.
    expect(r.added[0]!.record).not.toHaveProperty("folder");
    await r.call("cloud_start_session", { name: "Other", cwd: "/home/p/web", prompt: "go" });
    expect(r.filed).toHaveLength(1);
  });

  it("files nothing for a session closed while it started", async () => {
    const plan: string[] = [];
    const r = rig(3, { enforced: false, vanish: true }, undefined, plan);
    const a = await r.call("cloud_start_session", { name: "[qv11-6] parser", cwd: "/home/p/web", prompt: "go", folder: "Docs" });
    expect(a.folder).toBeNull();
    expect(plan).toEqual([]);
  });
});

describe("waking a parked session", () => {
  it("takes a slot of her conversation, and is refused when the budget is used up", async () => {
    const full = rig(1);
    await full.call("cloud_start_session", { name: "a", cwd: "/home/p/web", prompt: "go" });
    full.live.push({ id: "p1", name: "parked", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false, parked: true });
    await expect(full.call("cloud_message_session", { session: "parked", text: "Go on." })).rejects.toThrow(
      "The working-session budget is used up: 1 of 1",
    );
    expect(full.sent).toEqual([]);
    const r = rig(2);
    r.live.push({ id: "p1", name: "parked", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false, parked: true });
    expect(await r.call("cloud_message_session", { session: "parked", text: "Go on." })).toMatchObject({ sent_to: "parked" });
    expect(r.gate.holds("p1")).toBe(true);
    expect(await r.call("cloud_message_session", { session: "parked", text: "And this." })).toMatchObject({ sent_to: "parked" });
    expect(r.gate.sessions()).toHaveLength(1);
  });

  it("sends nothing and gives the slot back when the parked session does not start again", async () => {
    const r = rig(2);
    r.wakes.ok = false;
    r.live.push({ id: "p1", name: "parked", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false, parked: true });
    await expect(r.call("cloud_message_session", { session: "parked", text: "Go on." })).rejects.toThrow(
      "parked could not start, so the message was not sent.",
    );
    expect(r.sent).toEqual([]);
    expect(r.gate.holds("p1")).toBe(false);
  });

  it("counts against the conversation the session works for, and a session of none wakes without a slot", async () => {
    const full = rig(1);
    await full.call("cloud_start_session", { name: "a", cwd: "/home/p/web", prompt: "go" });
    // The person's own parked session works for no conversation: a full budget does not hold it.
    full.live.push({ id: "mine", name: "mine", cwd: "/home/p/web", alive: false, parked: true });
    expect(await full.call("cloud_message_session", { session: "mine", text: "Go on." })).toMatchObject({ sent_to: "mine" });
    expect(full.gate.holds("mine")).toBe(false);
    // A helper of a ward of "topic" takes a slot of "topic".
    const r = rig(4);
    r.live.push({ id: "w", name: "ward", cwd: "/home/p/web", ward: true, wardOf: "topic", alive: true });
    r.live.push({ id: "h", name: "helper", cwd: "/home/p/web", spawnedBy: "w", alive: false, parked: true });
    await r.call("cloud_message_session", { session: "helper", text: "Go on." });
    expect(r.gate.sessions().find((x) => x.key === "h")?.conv).toBe("topic");
  });
});

describe("messages from the Lead", () => {
  it("frames the Lead's message with its marker and hands its pipeline events to the watcher", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    const lead = (args: Record<string, unknown>) =>
      r.tools.tools.cloud_message_session!(args, { fromQueen: false, lead: true }) as Promise<Record<string, unknown>>;
    expect(await lead({ session: "worker", text: "Rebase please." })).toMatchObject({ sent_to: "worker" });
    expect(r.sent[0]![1]).toBe("Message from the Lead (the person's own session; Lead token checked by Ondrel Cloud).\n\nRebase please.");
    const key = r.live[1]!.id;
    expect(await lead({ session: "worker", text: '[pipeline-event]{"pipeline":"1","status":"failed","mr":"!2","project":"web"}' })).toEqual(
      { sent_to: null, not_sent: `offered for ${key}` },
    );
    expect(r.sent).toHaveLength(1);
  });
});

describe("steering sessions", () => {
  it("renames and closes a session, and keeps a worker to its own helpers", async () => {
    const r = rig();
    await r.call("cloud_start_session", { name: "worker", cwd: "/home/p/web", prompt: "go" });
    expect(await r.call("cloud_rename_session", { session: "worker", name: "  Docs  " })).toEqual({ renamed: "worker", to: "Docs" });
    await expect(r.call("cloud_rename_session", { session: "Docs", name: " " })).rejects.toThrow("Give the new name.");
    const other = r.live[1]!.id;
    r.live.push({ id: "w9", name: "helper-less", cwd: "/home/p/web", alive: true, role: "developer" });
    r.live.push({ id: "w8", name: "reader", cwd: "/home/p/web", alive: true, role: "researcher" });
    // A worker whose role does not use the cloud's tools may not steer even itself.
    for (const tool of ["cloud_close_session", "cloud_restart_session", "cloud_rename_session"])
      await expect(r.tools.tools[tool]!({ session: "reader", name: "x" }, { fromQueen: false, worker: "w8" })).rejects.toThrow(
        "Your role (Researcher) does not use the cloud's tools. Ask the Rovur on the bus.",
      );
    await expect(r.tools.tools.cloud_close_session!({ session: "Docs" }, { fromQueen: false, worker: "w9" })).rejects.toThrow(
      "You may change only yourself and the helper sessions you started.",
    );
    expect(await r.call("cloud_close_session", { session: "Docs" })).toEqual({ closed: "Docs", resumable: true });
    expect(r.closed).toEqual([other]);
    await expect(r.call("cloud_close_session", { session: "ghost" })).rejects.toThrow('No session called "ghost".');
  });

  it("a Rovur conversation's start joins the round of its folder argument; the Lead's joins none", async () => {
    const r = rig(4);
    const a = (await r.tools.run(
      "cloud_start_session",
      { cwd: "/home/p/web", prompt: "go", name: " Parser [qv11-6] ", folder: " qv11 " },
      {
        scope: "cloud",
        call: { fromQueen: true },
      },
    )) as { key: string };
    const b = (await r.tools.run(
      "cloud_start_session",
      { cwd: "/home/p/web", prompt: "tests" },
      { scope: "cloud", call: { fromQueen: true } },
    )) as {
      key: string;
    };
    await r.tools.run(
      "cloud_start_session",
      { cwd: "/home/p/web", prompt: "lead's" },
      { scope: "lead", call: { fromQueen: false, lead: true } },
    );
    expect(r.rounds).toEqual([`qv11|${a.key}|Parser [qv11-6]`, `|${b.key}|${b.key}`]);
  });

  it("answers the model a start runs on: a role on Ondrel's models keeps its own", async () => {
    const r = rig(4);
    const start = (role: string, model?: string) =>
      r.call("cloud_start_session", { name: role, cwd: "/home/p/web", prompt: "go", role, ...(model ? { model } : {}) });
    expect(await start("ondrel_dev", "opus")).toMatchObject({ model: "ondrel-coder" });
    expect(await start("researcher", "opus")).toMatchObject({ model: "opus" });
    expect(await start("tester")).toMatchObject({ model: null });
  });

  it("starts on the agent asked for, else the project's, and refuses one that may not start unattended", async () => {
    const r = rig(4);
    r.agents.table.push(
      { id: "gemini", name: "Gemini CLI", driver: "acp", asks: true },
      { id: "goose", name: "Goose", driver: "acp", asks: false },
    );
    const started = await r.call("cloud_start_session", { name: "g", cwd: "/home/p/web", prompt: "go", agent: "Gemini", model: "opus" });
    expect(started).toMatchObject({ agent: "Gemini CLI", model: null });
    const rec = r.added.at(-1)!.record;
    expect(rec).toMatchObject({ agent: "gemini", acp: true });
    expect(rec.claudeSessionId).toBeUndefined();
    expect(rec.model).toBeUndefined();
    await expect(r.call("cloud_start_session", { name: "x", cwd: "/home/p/web", prompt: "go", agent: "codex" })).rejects.toThrow(
      'Unknown agent "codex". Known: claude, gemini, goose.',
    );
    await expect(r.call("cloud_start_session", { name: "y", cwd: "/home/p/web", prompt: "go", agent: "goose" })).rejects.toThrow(
      "Goose runs tools without asking for approval, so only the person can start it. Pick another agent.",
    );
    expect(await r.call("cloud_start_session", { name: "p", cwd: "/home/p/web/gem", prompt: "go" })).toMatchObject({ agent: "Gemini CLI" });
    // Without a role's or project's agent, Claude Code comes before the
    // app's default; that stands in only while Claude Code is not ready.
    r.agents.appDefault = "gemini";
    expect(await r.call("cloud_start_session", { name: "d", cwd: "/home/p/web", prompt: "default" })).toMatchObject({
      agent: "Claude Code",
    });
    r.agents.ready = [{ id: "gemini", installed: true, acp_ready: true }];
    expect(await r.call("cloud_start_session", { name: "e", cwd: "/home/p/web", prompt: "other" })).toMatchObject({ agent: "Gemini CLI" });
    r.agents.appDefault = null;
    r.agents.ready = [{ id: "claude", installed: true }];
    await expect(r.call("cloud_start_session", { name: "z", cwd: "/home/p/web", prompt: "go on", agent: "gemini" })).rejects.toThrow(
      "Gemini CLI is not installed on this computer (Settings › Agents & models).",
    );
  });

  it("takes a repeated start that names the agent it would run anyway as the same command", async () => {
    const r = rig(3);
    r.agents.table.push({ id: "gemini", name: "Gemini CLI", driver: "acp", asks: true });
    const first = await r.call("cloud_start_session", { name: "p", cwd: "/home/p/web/gem", prompt: "go" });
    const again = await r.call("cloud_start_session", { name: "p", cwd: "/home/p/web/gem", prompt: "go", agent: "gemini" });
    expect(again).toMatchObject({ key: first.key, duplicate_of: expect.any(String) });
    // Another agent is another command.
    const other = await r.call("cloud_start_session", { name: "p", cwd: "/home/p/web/gem", prompt: "go", agent: "claude" });
    expect(other.key).not.toBe(first.key);
    expect(r.added).toHaveLength(2);
    // A role named by its id or by its name is one role.
    const byId = await r.call("cloud_start_session", { name: "d", cwd: "/home/p/web", prompt: "go", role: "ondrel_dev" });
    const byName = await r.call("cloud_start_session", { name: "d", cwd: "/home/p/web", prompt: "go", role: "Ondrel Dev" });
    expect(byName).toMatchObject({ key: byId.key, duplicate_of: expect.any(String) });
  });

  it("hands a start with a task on to the start on that task", async () => {
    const r = rig();
    expect(
      await r.call("cloud_start_session", { name: "x", cwd: "/home/p/web", prompt: "go", role: "coder", task: 12, model: "opus" }),
    ).toEqual({
      started_on_task: 12,
    });
    expect(r.onTask).toEqual([{ project: "/home/p/web", task: 12, role: "developer" }]);
    expect(r.added).toEqual([]);
    await r.call("cloud_start_session", { name: "plain", cwd: "/home/p/web", prompt: "go", task: "" });
    expect(r.onTask).toHaveLength(1);
  });

  it("lets a worker start helpers only when its role uses the cloud's tools", async () => {
    const r = rig();
    r.live.push({ id: "w5", name: "coordinator", cwd: "/home/p/web", alive: true, role: "researcher" });
    r.live.push({ id: "w6", name: "loose", cwd: "/home/p/web", alive: true });
    const start = (worker: string) =>
      r.tools.tools.cloud_start_session!({ name: "h", cwd: "/home/p/web", prompt: "go" }, { fromQueen: false, worker });
    await expect(start("w5")).rejects.toThrow("Your role (Researcher) does not use the cloud's tools. Ask the Rovur on the bus.");
    await expect(start("w6")).rejects.toThrow("Your role (none) does not use the cloud's tools. Ask the Rovur on the bus.");
  });

  it("renames a recently closed conversation under its conversation id", async () => {
    const r = rig();
    expect(await r.call("cloud_rename_session", { session: "Old export 2", name: "Export v2" })).toEqual({
      renamed: "Old export 2",
      to: "Export v2",
    });
    expect(r.names).toEqual({ "c0ffee22-bbbb": "Export v2" });
    await expect(r.call("cloud_rename_session", { session: "c0ffee", name: "x" })).rejects.toThrow(
      '"c0ffee" fits 2 closed conversations: c0ffee11 "Old export", c0ffee22 "Old export 2". Name one by its full name or id.',
    );
    await expect(r.call("cloud_rename_session", { session: "ghost", name: "x" })).rejects.toThrow('No session called "ghost".');
  });
});

describe("restarting sessions", () => {
  it("restarts an ended ward under a slot of its conversation, and refuses at a full budget", async () => {
    const r = rig(1);
    r.live.push({ id: "w1", name: "Docs", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false });
    expect(await r.call("cloud_restart_session", { session: "Docs" })).toEqual({ restarted: "Docs" });
    expect(r.restarts).toEqual(["w1"]);
    r.live.push({ id: "w2", name: "Tests", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false });
    await expect(r.call("cloud_restart_session", { session: "Tests" })).rejects.toThrow("The working-session budget is used up");
    expect(r.restarts).toEqual(["w1"]);
  });

  it("gives the slot back when the restart fails, and restarts a running or foreign session without one", async () => {
    const r = rig(1);
    r.live.push({ id: "w1", name: "Docs", cwd: "/home/p/web", ward: true, wardOf: "cloud", alive: false });
    r.failRestarts();
    await expect(r.call("cloud_restart_session", { session: "Docs" })).rejects.toThrow("Docs did not start again.");
    expect(r.gate.holds("w1")).toBe(false);
    r.live.push({ id: "w2", name: "Mine", cwd: "/home/p/web", alive: true, role: "developer" });
    expect(await r.call("cloud_restart_session", { session: "Mine" })).toEqual({ restarted: "Mine" });
    await expect(r.tools.tools.cloud_restart_session!({ session: "Docs" }, { fromQueen: false, worker: "w2" })).rejects.toThrow(
      "You may change only yourself",
    );
    await expect(r.call("cloud_restart_session", { session: "ghost" })).rejects.toThrow('No session called "ghost".');
  });

  it("waits for a pool session's restart while sessions start only on hosts", async () => {
    const r = rig(1);
    r.live.push({ id: "p1", name: "Pool", cwd: "/home/p/web", alive: true, onMac: true });
    r.failRestarts();
    // Answered at once while this computer takes starts itself.
    expect(await r.call("cloud_restart_session", { session: "Pool" })).toEqual({ restarted: "Pool" });
    r.startOnlyOnHosts();
    await expect(r.call("cloud_restart_session", { session: "Pool" })).rejects.toThrow("Pool did not start again.");
    expect(r.restarts).toEqual(["p1", "p1"]);
    // The pool's refusal ends the call before anything stops.
    const full =
      "This computer's slots are full (4/4). Start it on Build box, wait for a session on this computer to end, or raise the slots in Settings › Remote computers › Also use this computer.";
    r.refusePool(full);
    await expect(r.call("cloud_restart_session", { session: "Pool" })).rejects.toThrow(full);
    r.live.push({ id: "p2", name: "Ward", cwd: "/home/p/web", alive: false, onMac: true, ward: true, wardOf: "cloud" });
    await expect(r.call("cloud_restart_session", { session: "Ward" })).rejects.toThrow(full);
    expect(r.restarts).toEqual(["p1", "p1"]);
    expect(r.gate.holds("p2")).toBe(false);
  });
});

describe("topic conversations and the inbox", () => {
  function inboxRig() {
    let now = 0;
    let list: Conversation[] = [{ id: "cloud", title: "General", named: "queen", created: 0, used: 0 }];
    const delivered: Array<[string, string]> = [];
    const timers: Array<() => void> = [];
    const inboxDeps: InboxDeps = {
      now: () => now,
      open: () => list.filter((c) => !c.archived),
      deliver: async (c, t) => void delivered.push([c, t]),
      schedule: (fn) => void timers.push(fn),
    };
    const inbox = new QueenInbox(inboxDeps);
    const port = { list: () => list, save: (l: Conversation[]) => (list = l), now: () => now, hex8: () => "0badf00d", inbox };
    return { inbox, inboxDeps, port, delivered, timers, advance: (ms: number) => (now += ms), list: () => list };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("opens a topic conversation and hands it the mandate", async () => {
    const r = inboxRig();
    expect(conversationStart(r.port, { title: " Release train ", text: "Ship 1.2 by Friday." })).toEqual({
      started: "Release train",
      conversation: "c-0badf00d",
    });
    await settle();
    expect(r.delivered).toEqual([["c-0badf00d", "Ship 1.2 by Friday."]]);
    expect(r.list()[1]).toMatchObject({ id: "c-0badf00d", named: "person" });
    expect(() => conversationStart(r.port, { title: "MasterPlan", text: "x" })).toThrow(/is reserved/);
    expect(conversationMessage(r.port, { conversation: "release", text: "status?" })).toEqual({ sent_to: "Release train" });
    expect(() => conversationMessage(r.port, { conversation: "nothing", text: "x" })).toThrow(
      'No open conversation called "nothing". Open ones: General, Release train.',
    );
    // Only a title being changed loses its quotes; a new one keeps them.
    expect(conversationStart(r.port, { title: '"Docs"', text: "x" })).toMatchObject({ started: '"Docs"' });
  });

  it("keeps a digest across a restart: merged into the running one, sent within ten minutes", async () => {
    const saved: unknown[] = [];
    const before = inboxRig();
    const keep = new QueenInbox({ ...before.inboxDeps, save: (d) => void saved.push(structuredClone(d)) });
    keep.restore(undefined);
    keep.wake("cloud", "Nightly build red.", "reminder");
    before.advance(61_000);
    keep.wake("cloud", "Nightly build red.", "reminder");
    const stored = saved.at(-1);
    expect(stored).toEqual({ cloud: { first: 0, items: [{ line: "Nightly build red.", at: 0, n: 2 }], sent: {} } });

    const after = inboxRig();
    after.advance(120_000);
    after.inbox.wake("cloud", "Docs are stale.", "reminder");
    after.inbox.restore({ ...(stored as object), "c-1": { first: "x", items: [{ line: 4 }] } });
    expect(after.inbox.waiting("cloud")).toBe(2);
    expect(after.timers).toHaveLength(1);
    after.timers[0]!();
    await settle();
    expect(after.delivered).toEqual([["cloud", "**Digest**\n- Nightly build red.\n- Docs are stale."]]);
  });

  it("drops the folded lines about a session that got new input, also those kept across a restart", async () => {
    const saved: unknown[] = [];
    const before = inboxRig();
    const keep = new QueenInbox({ ...before.inboxDeps, save: (d) => void saved.push(structuredClone(d)) });
    keep.restore(undefined);
    keep.wake("cloud", "**Parser** needs an approval", "reminder", "s1");
    keep.wake("cloud", "**Docs** asks a question", "reminder", "s2");
    keep.wake("c-1", "**Parser** asks a question", "reminder", "s1");
    const after = inboxRig();
    after.inbox.restore(saved.at(-1));
    after.inbox.wake("cloud", "Nightly build red.", "reminder");
    after.inbox.forgetSession("s1");
    expect([after.inbox.waiting("cloud"), after.inbox.waiting("c-1")]).toEqual([2, 0]);
    for (const t of after.timers) t();
    await settle();
    expect(after.delivered).toEqual([["cloud", "**Digest**\n- **Docs** asks a question\n- Nightly build red."]]);
  });

  it("delivers a repeated text once a minute and redirects from a closed conversation", async () => {
    const r = inboxRig();
    expect(r.inbox.wake("cloud", "Build is green.", "message")).toBe(true);
    expect(r.inbox.wake("cloud", "Build is green.", "message")).toBe(false);
    await settle();
    r.advance(61_000);
    expect(r.inbox.wake("cloud", "Build is green.", "message")).toBe(true);
    r.inbox.wake("c-gone", "Late news", "message");
    await settle();
    expect(r.delivered).toEqual([
      ["cloud", "Build is green."],
      ["cloud", "Build is green."],
      ["cloud", "(from a closed conversation) Late news"],
    ]);
  });

  it("drops a repeat while the text still waits, and hands the main conversation's text to the one used last", async () => {
    let release = () => {};
    const delivered: string[] = [];
    let now = 0;
    let open: Conversation[] = [{ id: "cloud", title: "General", named: "queen", created: 0, used: 0 }];
    const inbox = new QueenInbox({
      now: () => now,
      open: () => open,
      deliver: (c, t) => new Promise<void>((done) => (release = () => (delivered.push(`${c}: ${t}`), done()))),
      schedule: () => undefined,
    });
    expect(inbox.wake("cloud", "Review #12", "message")).toBe(true);
    now += 90_000;
    expect(inbox.wake("cloud", "Review #12", "message")).toBe(false);
    expect(inbox.waiting("cloud")).toBe(1);
    await settle();
    release();
    await settle();
    expect(delivered).toEqual(["cloud: Review #12"]);
    expect(inbox.waiting("cloud")).toBe(0);
    open = [
      { id: "c-1", title: "Docs", named: "person", created: 0, used: 5 },
      { id: "c-2", title: "Release", named: "person", created: 0, used: 9 },
    ];
    expect(inbox.route("cloud", "Hello")).toEqual({ conv: "c-2", text: "Hello" });
  });

  it("folds reminders into one digest of at most 12 lines, urgent ones go at once", async () => {
    const r = inboxRig();
    for (let i = 0; i < 14; i++) r.inbox.wake("cloud", `tick ${i}`, "reminder");
    r.inbox.wake("cloud", "DONE: feat/x 1234abc", "reminder");
    await settle();
    expect(r.delivered).toEqual([["cloud", "DONE: feat/x 1234abc"]]);
    r.timers[0]!();
    await settle();
    const digest = r.delivered[1]![1].split("\n");
    expect(digest[0]).toBe("**Digest**");
    expect(digest).toHaveLength(13);
    expect(digest[1]).toBe("- tick 0");
    // The lines past the twelfth wait for the next digest.
    expect(r.inbox.waiting("cloud")).toBe(2);
    r.timers[1]!();
    await settle();
    expect(r.delivered[2]).toEqual(["cloud", "**Digest**\n- tick 12\n- tick 13"]);
  });

  it("lists a reminder that is already a list item once marked", async () => {
    const r = inboxRig();
    r.inbox.wake("cloud", "- **Worker round complete** in “Fixes”: alpha finished, beta finished.", "reminder");
    r.inbox.wake("cloud", "Check the nightly build", "reminder");
    r.timers[0]!();
    await settle();
    expect(r.delivered[0]![1].split("\n")).toEqual([
      "**Digest**",
      "- **Worker round complete** in “Fixes”: alpha finished, beta finished.",
      "- Check the nightly build",
    ]);
  });
});
