// The "Show change trace" action: offered with the task capabilities, the
// sheet opened only for a trace that has a note, its plan link opened in the
// browser, and an opening dropped when the person opens another project.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ENVELOPE_SCHEMA } from "../../../src/features/change_trace/trace_logic";

const HEAD = "ab12".repeat(10);
const calls = { offered: 0, traces: 0, asked: [] as unknown[], toasts: [] as unknown[], opened: [] as string[] };
let offer = false;
let answerTrace: () => Promise<unknown> = async () => ({ ok: false, error: "This folder is not a git repository." });

vi.mock("../../../src/features/change_trace/commands", () => ({
  changeTraceOffered: async () => {
    calls.offered++;
    return offer;
  },
  changeTracePresent: async () => true,
  changeTrace: () => (calls.traces++, answerTrace()),
  contextTaskTrace: async () => null,
}));
vi.mock("../../../src/features/tasks/commands", () => ({ taskCaps: async () => ({ ok: true, cloud: [], local: null }) }));
let actions: (p: unknown, t: unknown) => string = () => "";
vi.mock("../../../src/features/tasks/cards", () => ({
  addTaskActions: (fn: typeof actions) => (actions = fn),
  bump: () => undefined,
}));
vi.mock("../../../src/ui/toast", () => ({
  ask: (o: unknown) => (calls.asked.push(o), Promise.resolve(null)),
  toast: (t: unknown) => void calls.toasts.push(t),
}));
vi.mock("../../../src/features/desktop/actions", () => ({ openLink: async (url: string) => void calls.opened.push(url) }));
const nav = { view: "tasks", project: null as string | null };
vi.mock("../../../src/app/frame", () => ({ nav }));
let click: (ev: unknown) => void = () => undefined;
vi.stubGlobal("document", { addEventListener: (_t: string, fn: typeof click) => (click = fn) });

const { install } = await import("../../../src/features/change_trace/index");
const { loadCaps } = await import("../../../src/features/tasks/store");
const { runRenderers } = await import("../../../src/app/registry");
install();

const project = { root: "/work/app" };
const task = { number: 2, state: "done", title: "Fix login", result: { refs: [{ kind: "commit", ref: HEAD }] } };
const settle = () => new Promise((r) => setTimeout(r, 0));
// A click on an element that answers `closest` for one selector.
const clickOn = (selector: string, dataset: Record<string, string>) =>
  click({
    target: { closest: (s: string) => (s === selector ? { dataset } : null) },
    preventDefault: () => undefined,
    stopPropagation: () => undefined,
  });
const showTrace = () => clickOn('[data-ct-act="show"]', { ctKey: "/work/app#2" });

describe("the change trace action", () => {
  beforeEach(() => {
    calls.asked = [];
    calls.toasts = [];
    calls.opened = [];
    nav.view = "tasks";
    nav.project = null;
  });

  it("is offered once the task capabilities are read again", async () => {
    await loadCaps(false);
    await settle();
    expect(calls.offered).toBe(1);
    expect(actions(project, task)).toBe("");
    offer = true;
    await loadCaps(true);
    await vi.waitFor(() => expect(actions(project, task)).toContain("Show change trace"));
    expect(calls.offered).toBe(2);
  });

  it("shows a failed trace nowhere, and opens the sheet's plan link without a question", async () => {
    actions(project, task);
    showTrace();
    await settle();
    expect([calls.asked, calls.toasts]).toEqual([[], []]);

    const envelope = JSON.stringify({ schema: ENVELOPE_SCHEMA, head: HEAD, intent: { plan_url: "https://plans.corp.internal/p/7" } });
    answerTrace = async () => ({ ok: true, head: HEAD, envelope, attestation: null });
    showTrace();
    await vi.waitFor(() => expect(calls.asked).toHaveLength(1));
    expect((calls.asked[0] as { body: string }).body).toContain('data-ct-link="https://plans.corp.internal/p/7"');
    clickOn("[data-ct-link]", { ctLink: "https://plans.corp.internal/p/7" });
    clickOn("[data-ct-link]", { ctLink: "javascript:alert(1)" });
    expect(calls.opened).toEqual(["https://plans.corp.internal/p/7"]);
    expect(calls.asked).toHaveLength(1);
  });

  it("drops an opening when the person opens another project meanwhile", async () => {
    let answer: (a: unknown) => void = () => undefined;
    const envelope = JSON.stringify({ schema: ENVELOPE_SCHEMA, head: HEAD });
    answerTrace = () => new Promise((r) => (answer = r));
    actions(project, task);
    const before = calls.traces;
    showTrace();
    showTrace(); // ignored while one runs
    expect(calls.traces).toBe(before + 1);
    nav.view = "project";
    nav.project = "/work/other";
    runRenderers();
    answer({ ok: true, head: HEAD, envelope, attestation: null });
    await settle();
    expect(calls.asked).toEqual([]);

    nav.view = "tasks";
    showTrace();
    answer({ ok: true, head: HEAD, envelope, attestation: null });
    await vi.waitFor(() => expect(calls.asked).toHaveLength(1));
  });
});
