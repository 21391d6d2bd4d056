import { describe, expect, it } from "vitest";
import { ReviewRecorder, sessionPlace, touchedPaths, type ReviewCalls, type ReviewSession } from "../../../src/features/review/logic";
import type { ReviewIndex } from "../../../src/features/review/commands";

describe("touchedPaths", () => {
  it.each([
    ["Write", { file_path: "a.ts", path: "b.ts" }, null, ["a.ts"]],
    ["mcp__ondrel__ctx_edit", { path: "x.ts", ops: [{ file_path: "y.ts" }, { path: "x.ts" }] }, null, ["x.ts", "y.ts"]],
    [
      "edit",
      { path: "a.ts" },
      { locations: [{ path: "a.ts" }, { path: "b.ts" }], content: [{ type: "diff", path: "a.ts" }] },
      ["a.ts", "b.ts"],
    ],
    ["Write", { file_path: "/tmp/scratchpad/notes.md" }, null, []],
    ["Read", { file_path: "a.ts" }, null, []],
    ["Edit", "not an object", null, []],
  ])("%s %j", (name, input, raw, want) => {
    expect(touchedPaths(name, input, raw)).toEqual(want);
  });
});

function world(sessions: ReviewSession[], failFirst = false) {
  const log: string[] = [];
  const ends: string[] = [];
  let failures = failFirst ? 1 : 0;
  const index = (end: string | null): ReviewIndex => ({
    id: "s1",
    root: "/p",
    turns: [
      { n: 1, start: "a", end, started: 0, ended: null, files: null, add: null, del: null, outside: null, touched: [], uncertain: false },
    ],
    base: null,
    next: 2,
    loose: [],
  });
  let lastEnd: string | null = null;
  const calls: ReviewCalls = {
    mark: async (id, place, phase) => {
      log.push(`mark ${id} ${phase} ${place.cwd} ${place.host}`);
      if (failures > 0) {
        failures--;
        throw new Error("boom");
      }
      lastEnd = phase === "end" ? "b" : null;
      return null;
    },
    touch: async (id, _p, paths) => {
      log.push(`touch ${id} ${paths.join(",")}`);
      return null;
    },
    tool: async (id, _p, phase, toolId) => {
      log.push(`tool ${id} ${phase} ${toolId}`);
      return null;
    },
    turns: async () => index(lastEnd),
    log: (label) => log.push(`log ${label}`),
    changed: () => {},
    ended: (id) => ends.push(id),
  };
  return { log, ends, recorder: new ReviewRecorder(() => sessions, calls) };
}

const s1: ReviewSession = { id: "s1", cwd: "/p", host: null, claudeSessionId: "c1" };

describe("sessionPlace", () => {
  it("names a host session's folder on that host", () => {
    expect(sessionPlace({ cwd: "/here/p", host: "box", rcwd: "/srv/p" })).toEqual({ cwd: "/srv/p", host: "box" });
    expect(sessionPlace({ cwd: "/here/p", host: "box" })).toEqual({ cwd: "/here/p", host: "box" });
    expect(sessionPlace({ cwd: "/here/p", host: "", rcwd: "/srv/p" })).toEqual({ cwd: "/here/p", host: null });
    expect(sessionPlace({ cwd: "" })).toEqual({ cwd: null, host: null });
  });
});

describe("ReviewRecorder", () => {
  it("marks turns, skips replayed prompts and sends one end after an exit", async () => {
    const { log, ends, recorder } = world([s1]);
    await recorder.handle({ ws_session: "s1", event: { type: "turn_start", replay: true } });
    // Only a prompt's mark tells of a replay; the calls are recorded as any.
    await recorder.handle({
      ws_session: "s1",
      driver: "acp",
      event: { type: "tool_start", name: "Write", input: { file_path: "a.ts" }, replay: true },
    });
    await recorder.handle({ ws_session: "s1", driver: "acp", event: { type: "tool_start", name: "execute", id: "old", replay: true } });
    await recorder.handle({ agent_session_id: "c1", event: { type: "turn_start" } });
    // An event naming a session that is not in the list is no session's.
    await recorder.handle({ ws_session: "gone", agent_session_id: "c1", event: { type: "turn_end" } });
    // Only the marked end tells that a turn ended; the exit after it marks
    // nothing, but still tells of the end (waiting comments go soon).
    await recorder.handle({ agent_session_id: "c1", event: { type: "turn_end" } });
    await recorder.handle({ ws_session: "s1", event: { type: "exit" } });
    expect(log).toEqual(["touch s1 a.ts", "tool s1 start old", "mark s1 start /p null", "mark s1 end /p null"]);
    expect(ends).toEqual(["s1", "s1"]);
  });

  it("tells of an end when it is queued, before its mark and the list's refresh", async () => {
    const { log, ends, recorder } = world([s1]);
    const end = recorder.handle({ ws_session: "s1", event: { type: "turn_end" } });
    expect(ends).toEqual(["s1"]);
    expect(log).toEqual([]);
    await end;
    // The refreshed list ends with an ended turn: the exit and the error
    // mark nothing, yet each tells of the end.
    await recorder.handle({ ws_session: "s1", event: { type: "exit" } });
    await recorder.handle({ ws_session: "s1", event: { type: "error" } });
    expect(log).toEqual(["mark s1 end /p null"]);
    expect(ends).toEqual(["s1", "s1", "s1"]);
  });

  it("an exit with no turn known still ends, and a failed call does not stop the next", async () => {
    const { log, ends, recorder } = world([s1], true);
    const a = recorder.handle({ ws_session: "s1", event: { type: "exit" } });
    // The end is told as the event comes, before its mark has run.
    expect(ends).toEqual(["s1"]);
    expect(log).toEqual([]);
    const b = recorder.handle({ ws_session: "s1", event: { type: "tool_start", name: "Write", input: { file_path: "a.ts" } } });
    await Promise.all([a, b]);
    expect(log).toEqual(["mark s1 end /p null", "log review", "touch s1 a.ts"]);
  });

  it("shell commands of other drivers go to review_tool; Claude Code's terminal uses its hooks", async () => {
    const { log, recorder } = world([
      s1,
      { id: "q", cwd: "/p", host: null, queen: true },
      { id: "z", cwd: "/p", host: null, parked: true },
    ]);
    await recorder.handle({ ws_session: "s1", driver: "acp", event: { type: "tool_start", name: "execute", id: "t9" } });
    await recorder.handle({ ws_session: "s1", driver: "acp", event: { type: "tool_end", name: "execute" } });
    await recorder.handle({ ws_session: "s1", driver: "claude-pty", event: { type: "tool_start", name: "execute", id: "t1" } });
    await recorder.handle({ ws_session: "q", event: { type: "turn_start" } });
    await recorder.handle({ ws_session: "z", event: { type: "turn_start" } });
    expect(log).toEqual(["tool s1 start t9", "tool s1 end execute"]);
  });
});
