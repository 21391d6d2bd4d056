// A project's cloud load: a folder here tells which account is signed in, a
// load that spans an account change keeps nothing, a change seen anywhere on
// the page forgets what was read before, and priority marks of tasks that
// left the list are dropped.
import { beforeEach, describe, expect, it, vi } from "vitest";

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

let statusAnswer: Record<string, unknown> = {};
// While set, status answers (taken when asked) wait for it.
let statusGate: Promise<void> | null = null;
const ONE = [{ number: 1, state: "open", kind: "cloud" }];
let listed: Array<Record<string, unknown>> = ONE;
let shows = 0;
let shownTask: Record<string, unknown> | null = null;
const statusCalls: unknown[] = [];
const places: unknown[] = [];
vi.mock("../../../src/features/tasks/commands", () => ({
  cloudStatus: async (cwd: unknown, host: unknown, force: unknown) => {
    statusCalls.push(force);
    places.push({ cwd, host });
    const answer = { ...statusAnswer };
    if (statusGate) await statusGate;
    return answer;
  },
  cloudTasks: async (place: unknown) => {
    places.push(place);
    return { ok: true, linked: true, tasks: listed };
  },
  cloudTaskShow: async () => {
    shows++;
    return { answer: { ok: true, task: shownTask }, rejected: false };
  },
  taskCaps: async (force: boolean) => {
    capsReads++;
    capsForced.push(force);
    return { ...capsAnswer };
  },
  localTasks: async () => {
    localReads++;
    return { ...localAnswer };
  },
}));
let capsReads = 0;
let capsAnswer: Record<string, unknown> = { ok: true, cloud: [], local: ["list"] };
const capsForced: boolean[] = [];
let localReads = 0;
let localAnswer: Record<string, unknown> = { ok: true, linked: false, tasks: [] };

const {
  store,
  loadCloud,
  loadLocal,
  loadCaps,
  capsFresh,
  readTask,
  onCapsRead,
  settlePending,
  projectState,
  projectError,
  readComputerStatus,
  computerTimerMs,
  projectOfRecord,
  sharedProject,
  projectViewShown,
  reloadAfterChange,
  loadCloudForTool,
} = await import("../../../src/features/tasks/store");
const { accountEpoch, observeStatus } = await import("../../../src/features/account_scope/scope");

const here = { root: "/home/me/app", name: "app", host: null };
const onBox = { root: "/home/me/api", name: "api", host: "box" };
const signedIn = (account: string) => ({ ok: true, connected: true, account, project: { shared: true, vault: "v" } });

describe("project cloud loads", () => {
  beforeEach(() => {
    store.cloud.clear();
    store.prioPending.clear();
    observeStatus(signedIn("u=aaaaaaaaaaaa"));
    store.computer.status = { ok: true, connected: true };
  });

  it("a folder here that names another account moves the epoch and stores nothing", async () => {
    statusAnswer = signedIn("u=bbbbbbbbbbbb");
    const before = accountEpoch();
    await loadCloud(here, true);
    expect(accountEpoch()).toBe(before + 1);
    expect(store.cloud.get(here.root)).toBeUndefined();
    await loadCloud(here, true);
    expect(store.cloud.get(here.root)?.list?.ok).toBe(true);
  });

  it("each opening of a project's view reads its cloud state once its minute is over, connected or not, and its open task", async () => {
    store.computer.status = { ok: true, connected: false, available: true };
    statusAnswer = { ok: false, error: "no answer" };
    const asked = () => statusCalls.length;
    const start = asked();
    const opened: string[] = [];
    const taskOpen = (p: { root: string }) => void opened.push(p.root);
    projectViewShown(here, taskOpen);
    await store.cloud.get(here.root)?.busy;
    projectViewShown(here, taskOpen);
    projectViewShown(null, taskOpen);
    projectViewShown(here, taskOpen);
    expect(asked()).toBe(start + 1);
    // Each opening also reads the details of a task open there.
    expect(opened).toEqual([here.root, here.root]);
    // A minute later the same project opened again is read again.
    store.cloud.get(here.root)!.at -= 61_000;
    projectViewShown(null, taskOpen);
    projectViewShown(here, taskOpen);
    await store.cloud.get(here.root)?.busy;
    expect(asked()).toBe(start + 2);
    expect(statusCalls.at(-1)).toBe(false);
  });

  it("a change another view observed forgets the lists and task details at once, and the views hear it", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    await loadCloud(here, true);
    await readTask(here, 7);
    const version = store.version;
    observeStatus(signedIn("u=bbbbbbbbbbbb"));
    expect([store.cloud.size, store.reads.size, store.backgroundReads.size]).toEqual([0, 0, 0]);
    expect(store.version).toBeGreaterThan(version);
  });

  it("this computer's status read before a change is read again, not observed", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    let open!: () => void;
    statusGate = new Promise((resolve) => (open = resolve));
    const before = accountEpoch();
    const read = readComputerStatus(true);
    statusGate = null;
    statusAnswer = signedIn("u=bbbbbbbbbbbb");
    observeStatus(statusAnswer);
    open();
    expect((await read).account).toBe("u=bbbbbbbbbbbb");
    expect(accountEpoch()).toBe(before + 1);
  });

  it("keeps this computer's status as shaped on arrival, for every reader of it", async () => {
    statusAnswer = { ...signedIn("u=aaaaaaaaaaaa"), workspace: "Team  Acme", org: "Acme" };
    const read = await readComputerStatus(true);
    expect(read.workspace).toBe("Acme");
    expect(store.computer.status?.workspace).toBe("Acme");
  });

  it("reads at most 20 proposed tasks of a project in the background until its list is read again", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    listed = Array.from({ length: 30 }, (_, i) => ({ number: i + 1, state: "open", kind: "cloud", origin: "person" }));
    shows = 0;
    await loadCloud(here, true);
    await vi.waitFor(() => expect(shows).toBe(20));
    await new Promise((r) => setTimeout(r, 20));
    expect(shows).toBe(20);
    // The list read again queues the ten not read yet, and reads none twice.
    await loadCloud(here, true);
    await vi.waitFor(() => expect(shows).toBe(30));
    await loadCloud(here, true);
    await new Promise((r) => setTimeout(r, 20));
    expect(shows).toBe(30);
    listed = ONE;
  });

  it("background reads that end close together redraw once, 150 ms later", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    store.reads.clear();
    listed = [1, 2, 3].map((n) => ({ number: n, state: "proposed", kind: "cloud", origin: "person" }));
    shows = 0;
    await loadCloud(here, true);
    const version = store.version;
    await vi.waitFor(() => expect(shows).toBe(3));
    await vi.waitFor(() => expect([1, 2, 3].every((n) => store.reads.get(`${here.root}#${n}`)?.busy === false)).toBe(true));
    expect(store.version).toBe(version);
    await vi.waitFor(() => expect(store.version).toBe(version + 1), { timeout: 1000 });
    await new Promise((r) => setTimeout(r, 200));
    expect(store.version).toBe(version + 1);
    listed = ONE;
  });

  it("forced reads asked while one runs merge into one more forced read, and the callers wait for both", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    statusCalls.length = 0;
    const first = readComputerStatus(false);
    const forced = [readComputerStatus(true), readComputerStatus(true)];
    await Promise.all([first, ...forced]);
    expect(statusCalls).toEqual([false, true]);
    expect(store.computer.busy).toBeNull();
  });

  it("each read of a merged pair counts: a success then a failure leaves one failure", async () => {
    store.computer.failures = 3;
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    let open = (): void => {};
    statusGate = new Promise((resolve) => (open = resolve));
    const version = store.version;
    const first = readComputerStatus(false);
    statusAnswer = { ok: false, error: "offline" };
    const forced = readComputerStatus(true);
    statusGate = null;
    open();
    await Promise.all([first, forced]);
    // Both answers were shown in turn.
    expect(store.version).toBe(version + 2);
    expect(store.computer.failures).toBe(1);
  });

  it("a project load asked while one runs is dropped: one pair of reads, the first answer kept", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    statusCalls.length = 0;
    const plain = loadCloud(here, false);
    statusAnswer = { ...signedIn("u=aaaaaaaaaaaa"), project: { shared: false } };
    const forced = [loadCloud(here, true), loadCloud(here, true)];
    await Promise.all([plain, ...forced]);
    expect(statusCalls).toEqual([false]);
    expect(store.cloud.get(here.root)?.status?.project?.shared).toBe(true);
    expect(store.cloud.get(here.root)?.busy).toBeNull();
  });

  it("tidies a status's workspace name as it arrives", async () => {
    statusAnswer = { ...signedIn("u=aaaaaaaaaaaa"), workspace: "Company Acme ·  Team  Platform ", org: "Platform" };
    await loadCloud(here, true);
    expect(store.cloud.get(here.root)?.status?.workspace).toBe("Platform");
    statusAnswer = { ...signedIn("u=aaaaaaaaaaaa"), workspace: " Rockets  Crew ", org: "" };
    expect((await readComputerStatus(true)).workspace).toBe("Rockets Crew");
  });

  it("a forced capabilities read asked while a plain one runs follows it, with the other features' reads", async () => {
    let others = 0;
    onCapsRead(() => others++);
    capsForced.length = 0;
    const plain = loadCaps(false);
    const forced = [loadCaps(true), loadCaps(true), loadCaps(false)];
    await Promise.all([plain, ...forced]);
    expect(capsForced).toEqual([false, true]);
    expect(others).toBe(2);
    expect(store.caps.busy).toBeNull();
    await loadCaps(false);
    expect(capsForced).toEqual([false, true, false]);
  });

  it("a document not ok for a minute is asked again with force once a minute, not on every look", async () => {
    const good = capsAnswer;
    capsAnswer = { ok: false, cloud: [], local: null, error: "no service" };
    const before = Date.now() - 61_000;
    Object.assign(store.caps, { doc: { ok: false }, at: before, badSince: before, busy: null });
    capsForced.length = 0;
    await capsFresh();
    await store.caps.busy;
    for (let i = 0; i < 3; i++) await capsFresh();
    expect(capsForced).toEqual([true]);
    await capsFresh(Date.now() + 61_000);
    await store.caps.busy;
    expect(capsForced).toEqual([true, true]);
    capsAnswer = good;
  });

  it("a task read that disagrees with the list is read once more at once, not again for the same pair", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    listed = [{ number: 4, state: "done", kind: "cloud" }];
    await loadCloud(here, true);
    store.reads.clear();
    shows = 0;
    shownTask = { number: 4, state: "open" };
    await readTask(here, 4);
    await vi.waitFor(() => expect(shows).toBe(2));
    await store.reads.get(`${here.root}#4`)?.running;
    await new Promise((r) => setTimeout(r, 20));
    expect(shows).toBe(2);
    shownTask = null;
    listed = ONE;
  });

  it("a task read asked while one runs answers with that read", async () => {
    shows = 0;
    const [a, b] = await Promise.all([readTask(here, 7), readTask(here, 7)]);
    expect(shows).toBe(1);
    expect(b).toBe(a);
    expect(a).toMatchObject({ ok: true });
  });

  it("a local list asked for before the capabilities are known asks for them, and lists once they offer it", async () => {
    store.caps.doc = null;
    store.caps.busy = null;
    capsReads = 0;
    localReads = 0;
    await loadLocal(here);
    expect([capsReads, localReads]).toEqual([1, 0]);
    await loadLocal(here);
    expect([capsReads, localReads]).toEqual([1, 1]);
  });

  it("a host's status is not this computer's account", async () => {
    statusAnswer = signedIn("u=bbbbbbbbbbbb");
    const before = accountEpoch();
    await loadCloud(onBox, true);
    expect(accountEpoch()).toBe(before);
    expect(store.cloud.get(onBox.root)?.status?.ok).toBe(true);
  });

  it("drops a priority mark whose task is no longer listed", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    await loadCloud(here, true);
    const now = Date.now();
    store.prioPending.set(`${here.root}#1`, { priority: "high", labels: null, at: now });
    store.prioPending.set(`${here.root}#9`, { priority: "high", labels: null, at: now });
    settlePending(here, now);
    expect([...store.prioPending.keys()]).toEqual([`${here.root}#1`]);
  });

  it.each([
    { name: "a failed list keeps the mark", list: { ok: false, code: "timeout", error: "timed out", tasks: [] }, age: 0, kept: true },
    { name: "a list without the task drops it", list: { ok: true, tasks: [] }, age: 0, kept: false },
    { name: "a list with the same state keeps it", list: { ok: true, tasks: [{ number: 5, state: "proposed" }] }, age: 0, kept: true },
    { name: "a list with a new state drops it", list: { ok: true, tasks: [{ number: 5, state: "open" }] }, age: 0, kept: false },
    { name: "a failed list after 3 minutes drops it", list: { ok: false, code: "timeout", tasks: [] }, age: 181_000, kept: false },
  ])("an action's pending mark: $name", ({ list, age, kept }) => {
    const now = Date.now();
    store.cloud.set(here.root, { at: now, busy: null, status: signedIn("u=aaaaaaaaaaaa"), list });
    store.pending.set(`${here.root}#5`, { label: "Accepting", state: "proposed", at: now - age });
    store.prioPending.set(`${here.root}#5`, { priority: "high", labels: null, at: now - age });
    settlePending(here, now);
    expect(store.pending.has(`${here.root}#5`)).toBe(kept);
    // A failed list does not end a priority change either.
    if (!list.ok) expect(store.prioPending.has(`${here.root}#5`)).toBe(kept);
    store.pending.clear();
  });
});

// What a project's task view shows before its list: the wait ends once an
// answer says the state cannot be known, also when only this computer's
// own status answered (without Ondrel the project's is never asked for).
describe("a project's state before its list", () => {
  const missing = { ok: false, code: "not_installed", error: "Ondrel is not installed on this computer." };
  const cases: Array<{
    name: string;
    computer: Record<string, unknown> | null;
    project: Record<string, unknown> | null;
    state: string;
    error: string;
  }> = [
    { name: "nothing answered yet", computer: null, project: null, state: "checking", error: "" },
    { name: "this computer's status failed", computer: missing, project: null, state: "unknown", error: missing.error },
    {
      name: "the project's own status failed",
      computer: signedIn("u"),
      project: { ok: false, error: "timed out" },
      state: "unknown",
      error: "timed out",
    },
    {
      name: "its own failure before the computer's",
      computer: missing,
      project: { ok: false, error: "timed out" },
      state: "unknown",
      error: "timed out",
    },
    { name: "connected, the project's not read yet", computer: signedIn("u"), project: null, state: "checking", error: "" },
    { name: "not connected: local to this computer", computer: { ok: true, connected: false }, project: null, state: "ready", error: "" },
    { name: "the project's status answered", computer: missing, project: signedIn("u"), state: "ready", error: "" },
  ];
  it.each(cases)("$name", ({ computer, project, state, error }) => {
    store.cloud.clear();
    store.local.clear();
    store.caps.doc = { ok: false, cloud: [], local: null, error: "no" };
    store.computer.status = computer;
    if (project) store.cloud.set(here.root, { at: 1, busy: null, status: project, list: null });
    expect(projectState(here)).toBe(state);
    if (state === "unknown") expect(projectError(here)).toBe(error);
  });
});

describe("a project known to be shared", () => {
  it.each([
    { name: "its status says shared", computer: signedIn("u"), project: signedIn("u"), shared: true },
    { name: "its status failed", computer: signedIn("u"), project: { ok: false, error: "timed out" }, shared: false },
    { name: "its status not read yet", computer: signedIn("u"), project: null, shared: false },
    { name: "not shared", computer: signedIn("u"), project: { ok: true, connected: true, project: { shared: false } }, shared: false },
    { name: "this computer not connected", computer: { ok: true, connected: false }, project: signedIn("u"), shared: false },
    { name: "this computer's status not read yet", computer: null, project: signedIn("u"), shared: false },
    { name: "this computer's status failed", computer: { ok: false, error: "timed out" }, project: signedIn("u"), shared: false },
  ])("$name", ({ computer, project, shared }) => {
    store.cloud.clear();
    store.computer.status = computer;
    if (project) store.cloud.set(here.root, { at: 1, busy: null, status: project, list: null });
    expect(sharedProject(here)).toBe(shared);
  });
});

describe("the computer's status timer", () => {
  it.each([
    // failed reads, window hidden, minutes
    [0, false, 5],
    [2, false, 20],
    [4, false, 60],
    [0, true, 30],
    [3, true, 30],
    [4, true, 30],
  ])("after %i failed reads (hidden: %s) waits %i minutes", (failures, hidden, minutes) => {
    store.computer.failures = failures;
    expect(computerTimerMs(hidden)).toBe(minutes * 60_000);
  });
});

describe("where a project is read", () => {
  it.each([
    // record, project, place of its reads
    [{ root: "/home/me/app" }, { root: "/home/me/app", name: "app", host: null }, { cwd: "/home/me/app", host: null }],
    [
      { root: "/home/me/api", name: "API", runsOn: "box", remoteRoot: "/srv/api" },
      { root: "/home/me/api", name: "API", host: "box", folder: "/srv/api" },
      { cwd: "/srv/api", host: "box" },
    ],
    // Moved without a folder there, or marked as here: read here.
    [
      { root: "/home/me/web", runsOn: "box" },
      { root: "/home/me/web", name: "web", host: null },
      { cwd: "/home/me/web", host: null },
    ],
    [
      { root: "/srv/db", host: "local" },
      { root: "/srv/db", name: "db", host: null },
      { cwd: "/srv/db", host: null },
    ],
    [
      { root: "/srv/db", host: "box" },
      { root: "/srv/db", name: "db", host: "box" },
      { cwd: "/srv/db", host: "box" },
    ],
  ])("%j", async (record, project, place) => {
    const p = projectOfRecord(record)!;
    expect(p).toEqual(project);
    places.length = 0;
    await loadCloud(p, true);
    expect(places).toEqual([place, place]);
    // What is kept of it stays under its root here.
    expect(store.cloud.has(p.root)).toBe(true);
  });
});

// The local loader of a project that is not shared settles the project's
// marks against its new list, whatever that list answered, and no other
// project's.
describe("local list loads", () => {
  const other = { root: "/home/me/other", name: "other", host: null };
  const local = { ok: true, connected: true, account: "u=aaaaaaaaaaaa", project: { shared: false } };
  beforeEach(() => {
    store.cloud.clear();
    store.local.clear();
    store.pending.clear();
    store.prioPending.clear();
    store.notConfirmed.clear();
    store.caps.doc = { ok: true, cloud: [], local: ["list"] };
    store.computer.status = { ok: true, connected: true };
    store.cloud.set(here.root, { at: Date.now(), busy: null, status: local, list: null });
  });

  it.each([
    { name: "a failed list drops the marks", answer: { ok: false, error: "Ondrel gave no answer.", tasks: [] }, kept: false },
    { name: "a list without the task drops them", answer: { ok: true, tasks: [{ number: 2, state: "open" }] }, kept: false },
    { name: "a list with the task unchanged keeps them", answer: { ok: true, tasks: [{ number: 5, state: "proposed" }] }, kept: true },
  ])("$name", async ({ answer, kept }) => {
    localAnswer = answer;
    const now = Date.now();
    store.pending.set(`${here.root}#5`, { label: "Accepting", state: "proposed", at: now });
    store.prioPending.set(`${here.root}#5`, { priority: "high", labels: null, at: now });
    await loadLocal(here, true);
    expect([store.pending.has(`${here.root}#5`), store.prioPending.has(`${here.root}#5`)]).toEqual([kept, kept]);
    expect(store.local.get(here.root)?.list).toEqual(answer);
    localAnswer = { ok: true, linked: false, tasks: [] };
  });

  it("drops only the loaded project's old short marks", async () => {
    const old = Date.now() - 61_000;
    store.notConfirmed.set(`${here.root}#5`, old);
    store.notConfirmed.set(`${other.root}#5`, old);
    store.notConfirmed.set(`${here.root}#6`, Date.now());
    await loadLocal(here, true);
    expect([...store.notConfirmed.keys()].sort()).toEqual([`${here.root}#6`, `${other.root}#5`]);
  });

  it("an unsupported answer forgets the project's entry and the local verbs", async () => {
    localAnswer = { ok: false, code: "unsupported", error: "Local tasks need a newer Ondrel.", tasks: [] };
    await loadLocal(here, true);
    expect(store.local.has(here.root)).toBe(false);
    expect(store.caps.doc?.local).toBeNull();
    localAnswer = { ok: true, linked: false, tasks: [] };
  });
});

// After a proposal, a priority change or a bring, the local list is read
// again forced, and the shared state (forced) only for a shared project; the
// Orchestrator's tools stop waiting for a load after 30 s.
describe("loads after a change, and the tools' wait", () => {
  const shared = { ok: true, connected: true, account: "u=aaaaaaaaaaaa", project: { shared: true, vault: "v" } };
  beforeEach(() => {
    store.cloud.clear();
    store.local.clear();
    store.caps.doc = { ok: true, cloud: [], local: ["list"] };
    store.computer.status = { ok: true, connected: true };
    statusAnswer = shared;
  });

  it.each([
    { name: "a shared project", status: shared, cloud: [true] },
    { name: "a project whose status failed", status: { ok: false, error: "offline" }, cloud: [] },
    { name: "a project not shared", status: { ...shared, project: { shared: false } }, cloud: [] },
  ])("$name", async ({ status, cloud }) => {
    store.cloud.set(here.root, { at: Date.now(), busy: null, status, list: null });
    statusCalls.length = 0;
    const reads = localReads;
    await reloadAfterChange(here);
    expect(statusCalls).toEqual(cloud);
    expect(localReads).toBe(reads + 1);
  });

  it("a tool waits for a running load at most 30 s, then goes on while it runs", async () => {
    vi.useFakeTimers();
    let open = (): void => {};
    statusGate = new Promise((resolve) => (open = resolve));
    let over = false;
    const waiting = loadCloudForTool(here).then(() => (over = true));
    await vi.advanceTimersByTimeAsync(29_500);
    expect(over).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    await waiting;
    expect(store.cloud.get(here.root)?.busy).not.toBeNull();
    statusGate = null;
    open();
    vi.useRealTimers();
    await vi.waitFor(() => expect(store.cloud.get(here.root)?.busy).toBeNull());
  });

  it("a tool goes on as soon as the load ends", async () => {
    const started = Date.now();
    await loadCloudForTool(here);
    expect(Date.now() - started).toBeLessThan(400);
    expect(store.cloud.get(here.root)?.status?.ok).toBe(true);
  });
});
