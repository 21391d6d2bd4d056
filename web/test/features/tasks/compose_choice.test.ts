// The task choice of the new-session form: its title says what is known of
// the project's tasks.
import { describe, expect, it, vi } from "vitest";

Object.assign(globalThis, { localStorage: { getItem: () => null, setItem: () => undefined, removeItem: () => undefined } });
vi.mock("../../../src/app/frame", () => ({ nav: {} }));
vi.mock("../../../src/features/sessions/view", () => ({ composerTakeover: { take: null } }));
vi.mock("../../../src/features/tasks/cards", () => ({
  bringFlow: async () => undefined,
  sessionOfTask: () => null,
  startOnTask: async () => ({}),
}));
vi.mock("../../../src/features/tasks/view", () => ({ projects: () => [] }));

const { choiceList } = await import("../../../src/features/tasks/compose_choice");
const { store } = await import("../../../src/features/tasks/store");

const p = { root: "/home/me/app", name: "app", host: null };
const shared = { ok: true, connected: true, project: { shared: true, vault: "team/app" } };

describe("the task choice's title", () => {
  it.each([
    { name: "nothing read yet", status: null, list: null, title: "Loading tasks…" },
    {
      name: "the project's status failed",
      status: { ok: false, error: "Ondrel did not answer" },
      list: null,
      title: "Tasks unknown — Ondrel could not list them.",
    },
    {
      name: "a list that failed",
      status: shared,
      list: { ok: false, tasks: [], error: "offline" },
      title: "Tasks unknown — Ondrel could not list them.",
    },
    { name: "an empty list", status: shared, list: { ok: true, tasks: [] }, title: "No tasks in this project." },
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
