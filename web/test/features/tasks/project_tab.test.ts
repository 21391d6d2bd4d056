// A project's Tasks tab reads the cloud state only while the project may be
// shared and has no status yet; the local list it reads within its minute.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { asked } from "./offline_commands";

Object.assign(globalThis, { localStorage: { getItem: () => null, setItem: () => undefined, removeItem: () => undefined } });
const ROOT = "/home/me/app";
const project = { root: ROOT, name: "app", host: null };
vi.mock("../../../src/app/frame", () => ({
  nav: { view: "project", project: "/home/me/app" },
  projectTabCounts: {},
  projectTabShown: () => "tasks",
  projectTabStrip: () => "",
}));
vi.mock("../../../src/features/companion/view", () => ({ installButton: () => "" }));
vi.mock("../../../src/features/tasks/cards", () => ({ cardHtml: () => "", shownTask: (_p: unknown, t: unknown) => t }));
vi.mock("../../../src/features/tasks/pickup", () => ({ dialogHtml: () => "", noticeHtml: () => "" }));
vi.mock("../../../src/features/tasks/propose", () => ({ focusOpenedForm: () => undefined, formHtml: () => "", proposal: { draft: null } }));
vi.mock("../../../src/features/tasks/view", () => ({
  page: { opened: null },
  projects: () => [project],
  redrawKeepingFocus: () => undefined,
}));
vi.mock("../../../src/features/tasks/commands", async () => (await import("./offline_commands")).offlineCommands);

const { drawProjectTasks, mountProjectTasks } = await import("../../../src/features/tasks/project_tab");
const { store } = await import("../../../src/features/tasks/store");
mountProjectTasks({ hidden: true, addEventListener: () => undefined } as unknown as HTMLElement, () => undefined);

const old = Date.now() - 120_000;
describe("drawing a project's Tasks tab", () => {
  beforeEach(() => {
    store.cloud.clear();
    store.local.clear();
    asked.length = 0;
  });
  it.each([
    { name: "no status yet, connected", computer: { ok: true, connected: true }, status: null, cloud: true },
    { name: "no status yet, not connected", computer: { ok: true, connected: false, available: true }, status: null, cloud: false },
    { name: "a failed status a while ago", computer: { ok: true, connected: true }, status: { ok: false, error: "x" }, cloud: false },
    { name: "known not shared", computer: { ok: true, connected: true }, status: { ok: true, project: { shared: false } }, cloud: false },
    { name: "known shared", computer: { ok: true, connected: true }, status: { ok: true, project: { shared: true } }, cloud: false },
  ])("$name", async ({ computer, status, cloud }) => {
    store.computer.status = computer;
    if (status) store.cloud.set(ROOT, { at: old, busy: null, status, list: { ok: true, tasks: [] } });
    drawProjectTasks();
    await vi.waitFor(() => expect(asked).toContain("local_tasks"));
    expect(asked.includes("cloud_status")).toBe(cloud);
  });
});
