// The task choice of the new-session form: its title says what is known of
// the project's tasks.
import { describe, expect, it, vi } from "vitest";
import { asked } from "./offline_commands";

Object.assign(globalThis, { localStorage: { getItem: () => null, setItem: () => undefined, removeItem: () => undefined } });
vi.mock("../../../src/app/frame", () => ({ nav: {} }));
// What the code asks of the core as it draws.
vi.mock("../../../src/features/tasks/commands", async () => (await import("./offline_commands")).offlineCommands);
const box = { hidden: true, innerHTML: "" };
vi.mock("../../../src/features/sessions/view", () => ({ composerTakeover: { take: null } }));
const starts: Array<{ id?: string; note?: string; files?: string[] }> = [];
vi.mock("../../../src/features/tasks/cards", () => ({
  bringFlow: async () => undefined,
  sessionOfTask: () => null,
  startOnTask: async (_p: unknown, _n: number, o: { id?: string; note?: string; files?: string[] }) => {
    starts.push(o);
    return { id: o.id, name: "#7 Fix it" };
  },
}));
const listed: Array<{ root: string; name: string; host: string | null }> = [];
vi.mock("../../../src/features/tasks/view", () => ({ projects: () => listed }));
const listeners: Record<string, (ev: unknown) => void> = {};
Object.assign(globalThis, {
  document: {
    getElementById: (id: string) => (id === "compose-folder" ? { value: "/srv/app" } : id === "compose-task" ? box : null),
    addEventListener: (kind: string, f: (ev: unknown) => void) => void (listeners[kind] = f),
  },
});

const { choiceList, drawComposeChoice, installComposeChoice } = await import("../../../src/features/tasks/compose_choice");
const { nav } = await import("../../../src/app/frame");
const { composerTakeover } = await import("../../../src/features/sessions/view");
const { store } = await import("../../../src/features/tasks/store");

const p = { root: "/home/me/app", name: "app", host: null };
const shared = { ok: true, connected: true, project: { shared: true, vault: "team/app" } };

describe("the task choice's title", () => {
  it.each([
    { name: "nothing read yet", status: null, list: null, title: "Loading tasks…" },
    {
      name: "the project's status failed, no list",
      status: { ok: false, error: "Ondrel did not answer" },
      list: null,
      title: "No tasks in this project.",
    },
    {
      name: "a list that failed",
      status: shared,
      list: { ok: false, tasks: [], error: "offline" },
      title: "Tasks unknown — Ondrel could not list them.",
    },
    { name: "an empty list", status: shared, list: { ok: true, tasks: [] }, title: "No open tasks in this project." },
    {
      name: "only done tasks",
      status: shared,
      list: { ok: true, tasks: [{ number: 1, state: "done" }] },
      title: "No open tasks in this project.",
    },
  ])("$name", ({ status, list, title }) => {
    store.computer.status = { ok: true, connected: true };
    store.caps.doc = { ok: true, cloud: [], local: [] };
    store.cloud.clear();
    if (status) store.cloud.set(p.root, { at: Date.now(), busy: null, status, list });
    expect(choiceList(p).title).toBe(title);
  });
});

describe("drawing the choice", () => {
  it("reads the folder's local list, never its cloud state", async () => {
    listed.splice(0, listed.length, { root: "/srv/app", name: "app", host: null });
    store.computer.status = { ok: true, connected: true };
    store.cloud.clear();
    store.local.clear();
    asked.length = 0;
    (nav as { view?: string }).view = "compose";
    drawComposeChoice();
    await vi.waitFor(() => expect(asked).toEqual(["local_tasks"]));
    expect(box.hidden).toBe(false);
  });
});

describe("a start on a chosen task with files", () => {
  installComposeChoice();
  const choose = () => listeners.change({ target: { closest: () => true, name: "compose-task", value: "/srv/app#7" } });
  it.each([
    {
      name: "on this computer: the files as they are",
      host: null,
      there: undefined,
      note: "@/home/me/a.png\n\nlook",
      files: ["/home/me/a.png"],
      held: false,
    },
    {
      name: "on a host: the files copied there",
      host: "h",
      there: ["/h/att/a.png"],
      note: "@/h/att/a.png\n\nlook",
      files: ["/h/att/a.png"],
      held: false,
    },
    { name: "on a host the files did not reach: held with them", host: "h", there: "held", note: "", files: [], held: true },
  ])("$name", async ({ host, there, note, files, held }) => {
    listed.splice(0, listed.length, { root: "/srv/app", name: "app", host });
    starts.length = 0;
    const copiedFor: string[] = [];
    const holds: string[] = [];
    choose();
    const taken = await composerTakeover.take!({
      folder: "/srv/app",
      goal: "look",
      paths: ["/home/me/a.png"],
      agent: "claude",
      host,
      ...(there
        ? {
            filesThere: async (id: string) => {
              copiedFor.push(id);
              return there === "held" ? (name: string) => void holds.push(name) : there;
            },
          }
        : {}),
    });
    expect(taken).toBe("");
    expect(starts[0].note).toBe(note);
    // An agent over ACP gets them as its first message's files too.
    expect(starts[0].files).toEqual(files);
    if (there) expect(copiedFor).toEqual([starts[0].id]);
    expect(holds).toEqual(held ? ["#7 Fix it"] : []);
  });
});
