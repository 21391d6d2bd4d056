// A session's view state is owned by one object: closing the session takes
// its output taps, its timers and what it learned with it, so nothing of a
// closed session keeps running or answering.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The terminals, as far as the watchers use them: each tap of a terminal's
// output, and the restarts asked for.
const taps = new Map<string, Set<(bytes: Uint8Array) => void>>();
const restarts: string[] = [];
vi.mock("../../../src/features/terminals/view", () => ({
  tapOutput: (id: string, fn: (bytes: Uint8Array) => void) => {
    const set = taps.get(id) ?? new Set();
    taps.set(id, set);
    set.add(fn);
    return () => set.delete(fn);
  },
  terminalState: () => "ended",
  restartTerminal: async (id: string) => void restarts.push(id),
  closeTerminal: () => undefined,
  killTerminal: async () => undefined,
}));
const ws = { state: { sessions: [] as Array<Record<string, unknown>>, focused: null, carried: {}, names: {} as Record<string, string> } };
vi.mock("../../../src/app/state", () => ({ ws, persist: () => undefined, persistNow: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined, showToast: () => undefined }));
vi.mock("../../../src/features/agent_pane/view", () => ({
  paneState: () => null,
  whenPaneEnded: async () => undefined,
  currentPane: () => null,
}));
// No core behind the page: closing a session reads nothing.
vi.mock("../../../src/core/ipc", async (original) => ({ ...(await original<object>()), hasBridge: () => false }));
vi.mock("../../../src/app/frame", () => ({ nav: { selected: null, view: "session" }, requestRender: () => undefined }));

const state = await import("../../../src/features/sessions/session_state");
const watch = await import("../../../src/features/sessions/watch");
const closing = await import("../../../src/features/sessions/closing");

const hostSession = (id: string) => ({ id, name: id, kind: "shell", cwd: "/w", host: "box" });
const tapCount = (id: string) => taps.get(id)?.size ?? 0;

describe("a session's view state", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    taps.clear();
    restarts.length = 0;
    ws.state.sessions = [];
  });
  afterEach(() => {
    for (const v of state.allViews()) state.disposeView(v.id);
    vi.useRealTimers();
  });

  it("undoes what it owns once, and at once for what comes after it went", () => {
    const v = state.viewOf("a");
    const undone: string[] = [];
    const fired: string[] = [];
    v.own(() => undone.push("tap"));
    v.later(() => fired.push("late"), 1000);
    v.runsGoing.set("shell-a", () => undone.push("run"));
    state.disposeView("a");
    state.disposeView("a");
    v.own(() => undone.push("after"));
    vi.advanceTimersByTime(5000);
    expect(undone).toEqual(["run", "tap", "after"]);
    expect(fired).toEqual([]);
    expect(state.peekView("a")).toBeUndefined();
    expect(state.viewOf("a")).not.toBe(v);
  });

  it("goes with its session when it closes: taps, the retry to reach its host, what it learned", () => {
    ws.state.sessions = [hostSession("h1"), hostSession("h2")];
    for (const id of ["h1", "h2"]) {
      watch.watchShell(id);
      watch.watchLink(id);
      watch.awayAgain(id);
    }
    expect([tapCount("h1"), tapCount("h2")]).toEqual([2, 2]);
    expect(state.viewOf("h1").offline).toBe(true);

    closing.closeSession("h1");
    expect(tapCount("h1")).toBe(0);
    expect(state.peekView("h1")).toBeUndefined();
    // The other session keeps its own.
    expect(tapCount("h2")).toBe(2);
    expect(state.peekView("h2")?.offline).toBe(true);
    // Only the open session's host is tried again.
    vi.advanceTimersByTime(120_000);
    expect(restarts).toEqual(["h2"]);
  });

  it("leaves its name to its conversation when it closes", () => {
    ws.state.names = {};
    ws.state.sessions = [{ ...hostSession("h1"), kind: "agent", agent: "claude", claudeSessionId: "conv-1", name: "Fix the parser" }];
    closing.closeSession("h1");
    expect(ws.state.names).toEqual({ "conv-1": "Fix the parser" });
  });

  it("a session whose first start was refused leaves no state behind", () => {
    ws.state.sessions = [hostSession("r1")];
    watch.watchLink("r1");
    watch.awayAgain("r1");
    state.viewOf("r1").firstGoal = "do it";
    closing.dropRefused("r1");
    expect(state.allViews().map((v) => v.id)).toEqual([]);
    expect(tapCount("r1")).toBe(0);
    vi.advanceTimersByTime(120_000);
    expect(restarts).toEqual([]);
  });
});
