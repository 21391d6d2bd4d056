// Giving a task to a named session: the session must be known and no
// Orchestrator, then the lists are refreshed as for a decision and the task
// is checked (a read under way is waited for, an account change stops it),
// and only then whether the session runs in this app, has ended or waits
// for the person.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Obj = Record<string, unknown>;
const ROOT = "/home/ana/app";
const project = { root: ROOT, name: "app", host: null };
let tasks: Obj[] = [];
let read: Obj | null = null;
// How the task is read; the default answers `read`.
let readTask: () => Promise<Obj | null> = async () => read;
let local = false;
const loads: string[] = [];
const sessions: Obj[] = [];
const sent: string[] = [];

vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/app/frame", () => ({ appInfo: { home: "/home/ana" } }));
vi.mock("../../../src/features/sessions/view", () => ({
  sessionLifecycle: {
    live: () => sessions,
    record: (id: string) => sessions.find((s) => s.id === id) ?? null,
    wake: async () => true,
    // The full send an ordinary message to a session takes.
    sendAsTyped: async (id: string) => void sent.push(id),
  },
}));
vi.mock("../../../src/features/tasks/store", async (orig) => ({
  ...(await orig<typeof import("../../../src/features/tasks/store")>()),
  localOnly: () => local,
  loadCloud: async () => void loads.push("cloud"),
  loadCloudForTool: async () => void loads.push("cloud"),
  // A local list that never arrives: nothing may wait for it.
  loadLocal: () => (loads.push("local"), new Promise<void>(() => undefined)),
  merged: () => ({ tasks }),
  readTask: () => readTask(),
  instanceOf: () => "",
  sessionAgents: () => [],
}));
vi.mock("../../../src/features/tasks/cards", () => ({
  tildeFolder: (f: string) => f.replace(/^\/home\/ana/, "~"),
  sessionOfTask: () => null,
  taskNotFound: (_: unknown, n: number) => ({ error: `No shared task #${n} in ~/app.` }),
}));
vi.mock("../../../src/features/log", () => ({ appendToLogbook: () => undefined }));
vi.mock("../../../src/features/tasks/view", () => ({
  projects: () => [project],
  projectHolding: () => project,
  resolveProject: () => project,
}));

import { taskTools } from "../../../src/features/tasks/tools";
import { store } from "../../../src/features/tasks/store";
import { observeStatus } from "../../../src/features/account_scope/scope";

const elsewhere = (name: string) => name === "Remote worker";
const tools = taskTools(undefined, undefined, elsewhere, { folder: () => ROOT, session: (n) => (n === "Docs" ? "s1" : null) });
const give = (task: number, session: string) =>
  tools.cloud_start_on_task!({ project: "app", task, session }, { fromQueen: true, caller: "q1" });

describe("giving a task to a session", () => {
  beforeEach(() => {
    sessions.splice(0, sessions.length, { id: "s1", name: "Docs", cwd: "/home/ana/other", state: "working", activity: "input" });
    tasks = [
      { number: 4, title: "Docs", state: "open" },
      { number: 5, title: "Done", state: "done" },
    ];
    read = null;
    readTask = async () => read;
    local = false;
    loads.length = 0;
    store.reads.clear();
    sent.length = 0;
  });

  it.each([
    ["a stranger", 4, "Nobody", 'No session called "Nobody". Call cloud_overview for the names.'],
    // Another computer's worker hears about the task first.
    ["another computer's worker, task not on the board", 9, "Remote worker", "No shared task #9 in ~/app."],
    ["another computer's worker, task not givable", 5, "Remote worker", "Task #5 is done; it cannot be given to a session now."],
    [
      "another computer's worker, open task",
      4,
      "Remote worker",
      "Remote worker does not run in this app. Only sessions in this app can get the task.",
    ],
    ["a session waiting for an answer", 4, "Docs", "Docs is waiting for the person (Needs your answer)."],
  ])("%s", async (_, task, session, error) => {
    read = { ok: false, code: "not_found" };
    await expect(give(task, session)).rejects.toThrow(error);
    expect(sent).toEqual([]);
  });

  it("a submitted task is checked against its author before the session's place", async () => {
    tasks = [{ number: 6, title: "Api", state: "submitted", claimed_by: "Remote worker" }];
    read = { ok: true, task: {} };
    await expect(give(6, "Remote worker")).rejects.toThrow(
      "Remote worker did the work on #6; someone else must verify it. Start a fresh session (omit session) or pick another.",
    );
  });

  it("takes the answer of a read of the task already under way", async () => {
    tasks = [];
    store.reads.set(`${ROOT}#9`, { busy: true, read: null, pairs: new Set() });
    readTask = async () => null;
    setTimeout(() => store.reads.set(`${ROOT}#9`, { busy: false, read: { ok: true, task: { number: 9 } }, pairs: new Set() }), 50);
    await expect(give(9, "Docs")).rejects.toThrow("Task #9 of ~/app is not on its open list yet; try again in a minute.");
  });

  it("stops when the account changed during the read", async () => {
    tasks = [{ number: 6, title: "Api", state: "submitted", result: { session: "s9" } }];
    readTask = async () => {
      // Another status of this computer names another account.
      observeStatus({ ok: true, connected: true, account: "u=aaaaaaaaaaaa" });
      observeStatus({ ok: true, connected: true, account: "u=bbbbbbbbbbbb" });
      return null;
    };
    await expect(give(6, "Docs")).rejects.toThrow("The account changed while Ondrel answered. Try again.");
  });

  it("an unshared project's local list is read again behind the call", async () => {
    local = true;
    sessions[0]!.activity = "";
    expect(await give(4, "Docs")).toMatchObject({ given_to: "Docs", task: 4 });
    expect(loads).toEqual(["local"]);
  });

  it("a session of this app that is free gets the brief", async () => {
    sessions[0]!.activity = "";
    expect(await give(4, "Docs")).toEqual({ given_to: "Docs", task: 4, project: "~/app", kind: "work on the task" });
    expect(sent).toEqual(["s1"]);
  });
});
