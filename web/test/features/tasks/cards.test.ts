// Starting a session on a task: what the start waits for and what it
// refuses, and the card's buttons while an action on it is pending.
import { beforeEach, describe, expect, it, vi } from "vitest";

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

let showAnswer: Record<string, unknown> = { ok: false, code: "not_found", error: "No such task" };
// While set, the show call is rejected (the answer kept then is its text).
let showRejected = false;
let shows = 0;
let releaseShow: () => void = () => undefined;
vi.mock("../../../src/features/tasks/commands", () => ({
  cloudTaskShow: () => {
    shows++;
    return new Promise((done) => {
      releaseShow = () =>
        done(
          showRejected
            ? { answer: { ok: false, error: "bridge: Too many requests" }, rejected: true }
            : { answer: { ...showAnswer }, rejected: false },
        );
    });
  },
  cloudStatus: async () => ({ ok: true, connected: true, project: { shared: true, vault: "team/app" } }),
  cloudTasks: async () => ({ ok: true, tasks: [] }),
  taskCaps: async () => ({ ok: true, cloud: [], local: [] }),
  localTasks: async () => ({ ok: true, tasks: [] }),
  taskAct: async (_place: unknown, number: number) => {
    acted.push(number);
    return { ok: true, state: "open" };
  },
}));
// The task numbers `task_act` was called with.
const acted: number[] = [];
const startedRecords: Array<Record<string, unknown>> = [];
// The sessions of the app, the ones opened, and how a first start ends
// (null: it runs).
const liveSessions: Array<Record<string, unknown>> = [];
const opened: string[] = [];
let startRefused: string | null = null;
vi.mock("../../../src/features/sessions/view", () => ({
  sessionLifecycle: {
    live: () => liveSessions,
    record: () => null,
    open: (id: string) => void opened.push(id),
    startInBackground: (rec: Record<string, unknown>, _prompt: string, _extras: unknown, told?: (why: string | null) => void) => {
      startedRecords.push(rec);
      told?.(startRefused);
      return true;
    },
  },
  waitingQuestion: () => null,
}));
vi.mock("../../../src/features/roles/commands", () => ({ rolesLoad: async () => ({ roles: [] }) }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined, ask: async () => null }));
vi.mock("../../../src/app/frame", () => ({ appInfo: { home: "/home/me" }, nav: {}, navigate: () => undefined }));
vi.mock("../../../src/features/git/index", () => ({ openRequestSheet: () => undefined, requestButtonLabel: () => "Pull request" }));

const { cardHtml, form, sendAction, startFailureText, startOnTask } = await import("../../../src/features/tasks/cards");
const { store } = await import("../../../src/features/tasks/store");

const p = { root: "/home/me/app", name: "app", host: null };
const shared = { ok: true, connected: true, project: { shared: true, vault: "team/app" } };

function listing(tasks: Array<Record<string, unknown>>): void {
  store.cloud.set(p.root, { at: Date.now(), busy: null, status: shared, list: { ok: true, tasks } });
}

describe("starting a session on a task", () => {
  beforeEach(() => {
    store.computer.status = { ok: true, connected: true };
    store.reads.clear();
    startedRecords.length = 0;
    shows = 0;
    liveSessions.length = 0;
    opened.length = 0;
    startRefused = null;
  });

  const notFound = { ok: false, code: "not_found", error: "No such task" };
  const listFailed = { ok: false, tasks: [], error: "Ondrel is busy" };
  it.each([
    {
      name: "a task the list gives no state is refused as unknown",
      listed: [{ number: 7, title: "Fix it" }],
      error: "Task #7 is unknown; a new session cannot take it.",
    },
    {
      name: "a task whose state reads unknown is refused",
      listed: [{ number: 7, state: "unknown", title: "Fix it" }],
      error: "Task #7 is unknown; a new session cannot take it.",
    },
    { name: "an open task is started", listed: [{ number: 7, state: "open", title: "Fix it" }], error: undefined },
    {
      name: "a done task is refused with its state and holder",
      listed: [{ number: 7, state: "done", claimed_by: "dev" }],
      error: "Task #7 is done (dev); a new session cannot take it.",
    },
    {
      name: "a task neither listed nor found is not there",
      listed: [],
      error: "No shared task #7 in ~/app.",
    },
    {
      name: "a stale answer without the task is a failed read, not a missing task",
      listed: [],
      show: { ok: true, contract: "local-read/1", task: null, stale: { age_s: 30, code: "unavailable", error: "Ondrel is away" } },
      error: "Shared task #7 in ~/app cannot be read now. Nothing was started; try again.",
    },
    {
      name: "a rejected show is no answer: the list's error is the reason",
      listed: listFailed,
      rejected: true,
      error: "Shared task #7 in ~/app cannot be read now: Ondrel is busy. Nothing was started; try again.",
    },
    {
      name: "a project whose kept status says it is not shared still reads the task",
      listed: [],
      status: { ok: true, connected: true, project: { shared: false } },
      show: { ok: true, task: { number: 7, state: "open", title: "Linked a moment ago" } },
      error: undefined,
    },
  ])("$name", async ({ listed, error, show, rejected, status }) => {
    if (Array.isArray(listed)) listing(listed);
    else store.cloud.set(p.root, { at: Date.now(), busy: null, status: shared, list: listed });
    if (status) store.cloud.get(p.root)!.status = status;
    showAnswer = show ?? notFound;
    showRejected = !!rejected;
    const started = startOnTask(p, 7);
    await vi.waitFor(() => expect(shows).toBe(1));
    releaseShow();
    const r = await started;
    showAnswer = notFound;
    showRejected = false;
    expect(r.error).toBe(error);
    expect(startedRecords.length).toBe(error ? 0 : 1);
  });

  it.each([
    { name: "a running session of the task is shown instead", session: { activity: "working" }, opens: "s-old", starts: 0 },
    { name: "an ended one does not count: a new one starts", session: { activity: "ended" }, opens: "new", starts: 1 },
    { name: "a parked one is still the task's", session: { activity: "ended", parked: true }, opens: "s-old", starts: 0 },
  ])("$name", async ({ session, opens, starts }) => {
    listing([{ number: 7, state: "open", title: "Fix it" }]);
    showAnswer = { ok: true, task: { number: 7, state: "open" } };
    liveSessions.push({ id: "s-old", name: "#7 Fix it", cwd: p.root, state: "ended", ...session });
    const started = startOnTask(p, 7, { untilRunning: true });
    await vi.waitFor(() => expect(shows).toBe(1));
    releaseShow();
    const r = await started;
    expect(startedRecords.length).toBe(starts);
    expect(opened).toEqual([opens === "new" ? r.id : opens]);
    showAnswer = { ok: false, code: "not_found", error: "No such task" };
  });

  it("a start that is refused says why the session did not start", async () => {
    listing([{ number: 7, state: "open", title: "Fix it" }]);
    startRefused = "spawn_session: no such agent";
    const started = startOnTask(p, 7, { untilRunning: true });
    await vi.waitFor(() => expect(shows).toBe(1));
    releaseShow();
    const r = await started;
    expect(r.error).toBe("#7 Fix it was not started: spawn_session: no such agent");
    expect(startFailureText(r)).toBe("The session did not start: spawn_session: no such agent");
    // The task's own refusals stand as they are.
    expect(startFailureText({ error: "No shared task #7 in ~/app." })).toBe("No shared task #7 in ~/app.");
  });

  it("waits for a read of the task already under way and takes its answer", async () => {
    listing([]);
    showAnswer = { ok: true, task: { number: 7, state: "open", title: "Fresh from the vault" } };
    const { readTask } = await import("../../../src/features/tasks/store");
    const opened = readTask(p, 7);
    const started = startOnTask(p, 7);
    await Promise.resolve();
    releaseShow();
    await opened;
    const r = await started;
    expect(shows).toBe(1);
    expect(r.error).toBeUndefined();
    expect(startedRecords[0]?.name).toBe("#7 Fresh from the vault");
    showAnswer = { ok: false, code: "not_found", error: "No such task" };
  });
});

describe("a card's actions", () => {
  beforeEach(() => {
    acted.length = 0;
    store.pending.clear();
    form.key = null;
    form.verb = "";
    form.reason = "";
  });

  it("a linked project's local task is told to go into the vault first, and the shared task of its number is left alone", async () => {
    listing([{ number: 5, state: "proposed", title: "Shared five" }]);
    const local = { kind: "local" as const, no: 5, number: -5, state: "proposed", title: "Local five" };
    const r = await sendAction(p, local, "accept", null);
    expect(r).toMatchObject({ ok: false, text: "Local task #5: bring it into the vault first." });
    expect(acted).toEqual([]);
    expect(store.pending.size).toBe(0);
  });

  it("sending an action closes only its own card's reason form", async () => {
    listing([
      { number: 4, state: "proposed", title: "Four" },
      { number: 7, state: "proposed", title: "Seven" },
    ]);
    const task = (n: number) => ({ kind: "cloud" as const, no: n, number: n, state: "proposed", title: "" });
    Object.assign(form, { key: `${p.root}#4`, verb: "decline", reason: "Not now, we" });
    await sendAction(p, task(7), "accept", null);
    expect([form.key, form.verb, form.reason]).toEqual([`${p.root}#4`, "decline", "Not now, we"]);
    await sendAction(p, task(4), "decline", "Not now");
    expect([form.key, form.verb, form.reason]).toEqual([null, "", ""]);
    expect(acted).toEqual([7, 4]);
  });

  it.each([
    { name: "a project on this computer offers it", project: p, offered: true },
    { name: "a project that runs on a host does not", project: { ...p, host: "box", folder: "/srv/app" }, offered: false },
  ])("the pull request of an accepted done task: $name", ({ project, offered }) => {
    const done = {
      kind: "cloud" as const,
      no: 9,
      number: 9,
      state: "done",
      title: "Ship it",
      verification: { verdict: "accept", by: "rev" },
    };
    listing([done]);
    expect(cardHtml(project, done, { opened: true, withProject: false }).includes('data-tk-act="pull-request"')).toBe(offered);
  });
});
