import { beforeEach, describe, expect, it, vi } from "vitest";

const recs: Array<Record<string, unknown>> = [];
const agents = new Map<string, { state: string; since: number }>();
const views = new Map<string, { lastOutput: number }>();
const asked: string[] = [];
const submitted: Array<[string, string]> = [];
let frozenAnswer: boolean | Error = true;
vi.mock("../../../src/app/state", () => ({ scheduler: { every: () => undefined } }));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => false }));
vi.mock("../../../src/features/sessions/records", () => ({ records: () => recs }));
vi.mock("../../../src/features/agent_view/view", () => ({ agentView: (id: string) => agents.get(id) ?? null }));
vi.mock("../../../src/features/terminals/view", () => ({ terminalState: () => "running" }));
vi.mock("../../../src/features/sessions/session_state", () => ({ peekView: (id: string) => views.get(id) }));
vi.mock("../../../src/features/sessions/logic", () => ({ isDriven: (r: Record<string, unknown>) => r.agent === "codex" }));
vi.mock("../../../src/features/sessions/submit", () => ({
  submitTo: async (r: { id: string }, text: string) => void submitted.push([r.id, text]),
}));
vi.mock("../../../src/features/sessions/commands", () => ({
  remoteInterruptIfFrozen: async (host: string, id: string) => {
    asked.push(`${host}:${id}`);
    if (frozenAnswer instanceof Error) throw frozenAnswer;
    return frozenAnswer;
  },
}));

const { checkFrozen, quietWorkers, QUIET_MS, GO_ON } = await import("../../../src/features/sessions/frozen");

const T = 10 * QUIET_MS;
const f = (o: Partial<{ host: string | undefined; working: boolean; since: number; lastOutput: number }> = {}) => ({
  id: "s",
  host: "box",
  working: true,
  since: 0,
  lastOutput: 0,
  ...o,
});

describe("which busy host sessions are checked", () => {
  it.each([
    ["busy and quiet long enough", f({ lastOutput: T - QUIET_MS }), undefined, true],
    ["printed a moment ago", f({ lastOutput: T - QUIET_MS + 1 }), undefined, false],
    ["just started working", f({ since: T - 1000 }), undefined, false],
    ["not working", f({ working: false }), undefined, false],
    ["on this computer", f({ host: undefined }), undefined, false],
    ["checked a moment ago", f(), T - 1000, false],
    ["checked long ago", f(), T - QUIET_MS, true],
  ])("%s", (_, facts, at, due) => {
    const checked = new Map(at === undefined ? [] : [["s", at]]);
    expect(quietWorkers([facts], checked, T).length).toBe(due ? 1 : 0);
  });
});

describe("a frozen worker on a host", () => {
  beforeEach(() => {
    recs.length = 0;
    agents.clear();
    views.clear();
    asked.length = 0;
    submitted.length = 0;
    frozenAnswer = true;
    vi.useRealTimers();
  });

  it("is interrupted and told to go on 1.5 s later; one whose screen moved is left alone", async () => {
    vi.useFakeTimers();
    recs.push({ id: "w1", host: "box" }, { id: "w2", host: "box" }, { id: "w3", host: "box", agent: "codex" }, { id: "l1" });
    for (const id of ["w1", "w2", "w3", "l1"]) {
      agents.set(id, { state: "working", since: 0 });
      views.set(id, { lastOutput: 0 });
    }
    views.set("w2", { lastOutput: T - 1000 });
    const round = checkFrozen(T);
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toEqual(["box:w1"]);
    expect(submitted).toEqual([]);
    await vi.advanceTimersByTimeAsync(600);
    expect(await round).toEqual(["w1"]);
    expect(submitted).toEqual([["w1", GO_ON]]);
    // Not asked again at once.
    expect(await checkFrozen(T + 1000)).toEqual([]);
    expect(asked).toEqual(["box:w1"]);
  });

  it.each([
    ["moving", "w8", false],
    ["failing", "w9", new Error("can't find session: cloud-w9")],
  ])("is not told anything when the check answers %s", async (_, id, answer) => {
    frozenAnswer = answer;
    recs.push({ id, host: "box" });
    agents.set(id, { state: "working", since: 0 });
    expect(await checkFrozen(T * 3)).toEqual([]);
    expect(asked).toEqual([`box:${id}`]);
    expect(submitted).toEqual([]);
  });
});
