// The Orchestrator's task tools against the board's store: what this
// computer's status says decides what is listed and read, a decision answers
// with the runner's own refusal and tells the person as the card does, and
// labels are taken as texts.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Obj = Record<string, unknown>;
const ROOT = "/home/ana/app";
const project = { root: ROOT, name: "app", host: null };
const calls: string[] = [];
const toasts: string[] = [];
let act: Obj = { ok: true, state: "open" };
// A local list that is read only when the test lets it answer.
let localDone: () => void = () => undefined;

vi.mock("../../../src/features/tasks/commands", () => ({
  workerState: async () => (calls.push("worker_state"), { ok: true, state: "off" }),
  cloudStatus: async () => (calls.push("cloud_status"), { ok: true, connected: true, project: { shared: true, vault: "acme/app" } }),
  cloudTasks: async () => (calls.push("cloud_tasks"), { ok: true, tasks: [] }),
  localTasks: () => (calls.push("local_tasks"), new Promise((done) => (localDone = () => done({ ok: true, tasks: [] })))),
  taskAct: async (_p: unknown, _n: number, verb: string, accept: boolean | null, reason: string | null) => (
    calls.push(`task_act ${verb} ${accept} ${JSON.stringify(reason)}`),
    act
  ),
  taskPriority: async (_p: unknown, _local: boolean, _n: number, _prio: string, labels: string[] | null) => (
    calls.push(`task_priority ${JSON.stringify(labels)}`),
    { ok: true, confirmed: true }
  ),
  taskCaps: async () => ({ ok: true, cloud: ["decide"], local: ["decide"], priority: { cloud: true, local: true } }),
}));
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t), ask: async () => null }));
vi.mock("../../../src/app/frame", () => ({ appInfo: { home: "/home/ana" }, nav: {}, navigate: () => undefined }));
vi.mock("../../../src/features/sessions/view", () => ({ sessionLifecycle: { live: () => [], record: () => null } }));
vi.mock("../../../src/features/git/index", () => ({ openRequestSheet: () => undefined, requestButtonLabel: () => "" }));
vi.mock("../../../src/features/log", () => ({ appendToLogbook: () => undefined }));
vi.mock("../../../src/features/tasks/view", () => ({
  projects: () => [project],
  projectHolding: () => project,
  resolveProject: () => project,
}));

// What the page's state reads when it loads.
const kept = new Map<string, string>();
Object.assign(globalThis, {
  navigator: { platform: "Linux", userAgent: "" },
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

const { store } = await import("../../../src/features/tasks/store");
const { pickup } = await import("../../../src/features/tasks/pickup");
const { taskTools } = await import("../../../src/features/tasks/tools");
const tools = taskTools(undefined, undefined, undefined, {
  // The Orchestrator's own lookup refuses a value that names no project.
  folder: (v) => {
    if (typeof v !== "string" || !v.trim()) throw new Error("project is an absolute project directory (or a session or project name).");
    return ROOT;
  },
  session: () => null,
});
const run = (tool: string, args: Obj) => tools[tool]!(args, { fromQueen: true, caller: "q1" }) as Promise<Obj>;

const proposal = { number: 7, title: "Speed", state: "proposed", priority: "high" };
function cached(shared: boolean, tasks: Obj[] = [proposal]): void {
  store.cloud.set(ROOT, {
    at: Date.now(),
    busy: null,
    status: { ok: true, project: { shared, vault: shared ? "acme/app" : null } },
    list: { ok: true, tasks },
  } as never);
}

describe("the Orchestrator's task tools", () => {
  beforeEach(() => {
    calls.length = 0;
    toasts.length = 0;
    act = { ok: true, state: "open" };
    store.cloud.clear();
    store.local.clear();
    store.pending.clear();
    store.caps.doc = { ok: true, cloud: ["decide"], local: ["decide", "list"] };
    store.caps.at = Date.now();
    store.computer.status = { ok: true, connected: true } as never;
    pickup.status = null;
  });

  it.each<[string, Obj | null, boolean]>([
    ["not read yet", null, false],
    ["a read that failed", { ok: false, error: "Ondrel did not answer in time." }, false],
    ["read: not connected", { ok: true, connected: false }, true],
  ])("lists every project unless the status says not connected: %s", async (_, status, refused) => {
    store.computer.status = status as never;
    cached(true);
    const a = await run("cloud_tasks", {});
    if (refused) expect(a).toEqual({ connected: false, note: "This computer is not connected to your team." });
    else expect((a.projects as Obj[])[0]).toMatchObject({ project: ROOT, vault: "acme/app", tasks: [{ number: 7 }] });
  });

  it.each<[string, Obj, boolean]>([
    ["connected", { ok: true, connected: true }, true],
    ["not connected", { ok: true, connected: false }, false],
  ])("lists a shared project's tasks and reads the pickup status only when this computer may be asked: %s", async (_, status, asked) => {
    store.computer.status = status as never;
    cached(true);
    const a = await run("cloud_tasks", { project: "app" });
    expect(a).toMatchObject({ vault: "acme/app", tasks: [{ number: 7, title: "Speed", state: "proposed", priority: "high" }] });
    expect(calls.includes("worker_state")).toBe(asked);
    expect(a.worker_mode).toMatchObject(asked ? { state: "off" } : { state: "unknown", why: "Not read yet; ask again in a moment." });
  });

  it.each<[string, unknown]>([
    ["blank", ""],
    ["white space", "   "],
    ["not a text", 5],
  ])("cloud_tasks refuses a project that names none: %s", async (_, project) => {
    cached(true);
    await expect(run("cloud_tasks", { project })).rejects.toThrow(
      "project is an absolute project directory (or a session or project name).",
    );
  });

  it.each<[string, Obj, string]>([
    ["cloud_task_decide", { number: "#7", accept: true }, "number is the task number, e.g. 12."],
    ["cloud_task_decide", { number: "7", accept: true }, "number is the task number, e.g. 12."],
    ["cloud_task_decide", { number: 0.5, accept: true }, "number is the task number, e.g. 12."],
    ["cloud_task_priority", { task: "#7", priority: "high" }, "task is the task number, e.g. 12."],
    ["cloud_task_priority", { task: 7, priority: "high", labels: "ui" }, "labels is a list of labels (a-z, 0-9 and -), e.g. ["],
  ])("%s refuses %j", async (tool, args, sentence) => {
    cached(true);
    await expect(run(tool, { project: "app", ...args })).rejects.toThrow(sentence);
    expect(calls.filter((c) => c.startsWith("task_act"))).toEqual([]);
  });

  it("decides on a proposal with the card's notice for the person, its number rounded down", async () => {
    cached(true);
    const a = await run("cloud_task_decide", { project: "app", number: 7.9, accept: true });
    expect(a).toEqual({ decided: "accepted", task: 7, project: "~/app", state_now: "open" });
    expect(toasts).toEqual(["#7: Proposal accepted."]);
  });

  it.each<[string, Obj, string]>([
    ["an accept sends no reason, as the card's does", { accept: true, reason: "looks good" }, "task_act decide true null"],
    ["a decline sends its reason", { accept: false, reason: " dup " }, 'task_act decide false "dup"'],
  ])("%s", async (_, args, call) => {
    cached(true);
    await run("cloud_task_decide", { project: "app", number: 7, ...args });
    expect(calls.filter((c) => c.startsWith("task_act"))).toEqual([call]);
  });

  it("answers unsupported while the capability document is not ok, and sends nothing", async () => {
    cached(true);
    store.caps.doc = { ok: false, cloud: [], local: null, error: "Ondrel did not answer." };
    store.caps.at = Date.now();
    const a = await run("cloud_task_decide", { project: "app", number: 7, accept: true });
    expect(a).toMatchObject({ decided: false, code: "unsupported" });
    expect(calls.filter((c) => c.startsWith("task_act"))).toEqual([]);
  });

  it("lists tasks stage by stage, the done ones by their last update", async () => {
    cached(true, [
      { number: 1, state: "submitted", priority: "high" },
      { number: 2, state: "open" },
      { number: 3, state: "done", updated: "2026-01-01T00:00:00Z" },
      { number: 4, state: "done", updated: "2026-03-01T00:00:00Z" },
      { number: 5, state: "claimed" },
      { number: 6, state: "open", priority: "high" },
    ]);
    const a = await run("cloud_tasks", { project: "app", state: "all" });
    expect((a.tasks as Obj[]).map((t) => t.number)).toEqual([6, 2, 5, 1, 4, 3]);
  });

  it("takes each label as a text, trimmed, lower-cased and once", async () => {
    cached(true);
    store.caps.doc = { ok: true, cloud: ["decide"], local: ["list"], priority: { cloud: "cli" } };
    const a = await run("cloud_task_priority", { project: "app", task: 7, priority: "high", labels: [2026, " UI ", "ui", ""] });
    expect(a).toMatchObject({ set: "confirmed", labels: ["2026", "ui"] });
    expect(calls).toContain('task_priority ["2026","ui"]');
  });

  it("answers the runner's refusal of a second action with its sentence", async () => {
    cached(true);
    store.pending.set(`${ROOT}#7`, { label: "Accepting", state: "proposed", at: Date.now() } as never);
    expect(await run("cloud_task_decide", { project: "app", number: 7, accept: false, reason: "dup" })).toEqual({
      decided: false,
      why: "An action on this task is still pending.",
      code: null,
    });
    expect(toasts).toEqual(["An action on this task is still pending."]);
  });

  it("does not wait for an unshared project's local list before deciding", async () => {
    cached(false);
    store.local.set(ROOT, { at: 0, busy: null, list: { ok: true, tasks: [proposal] } } as never);
    const a = await run("cloud_task_decide", { project: "app", number: 7, accept: true });
    expect(a).toMatchObject({ decided: "accepted" });
    expect(calls).toContain("local_tasks");
    expect(calls).not.toContain("cloud_status");
    localDone();
  });
});
