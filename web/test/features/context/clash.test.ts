import { describe, expect, it } from "vitest";

import {
  ClashTracker,
  OVERLAP_KEY,
  clashBadgeTitle,
  clashOpen,
  sinceText,
  trackedPath,
  type OverlapResult,
  type TrackedSession,
} from "../../../src/features/context/clash";

const H = 3_600_000;

function world(stored: string | null = null) {
  const sent: Array<[number, OverlapResult]> = [];
  const store = { text: stored };
  let n = 0;
  let now = 1_000_000_000;
  const t = new ClashTracker({
    send: (id, r) => sent.push([id, r]),
    storage: { read: () => store.text, write: (s) => void (store.text = s) },
    newId: () => `c${++n}`,
    now: () => now,
  });
  return { t, sent, store, at: (ms: number) => (now = ms), now: () => now };
}

const sessions: TrackedSession[] = [
  { id: "a", agentId: "conv-a", live: true, queen: false },
  { id: "b", agentId: "conv-b", live: true, queen: false },
  { id: "q", agentId: "conv-q", live: true, queen: true },
  { id: "gone", agentId: null, live: false, queen: false },
];
const q = (id: number, files: Array<[string, string]>) => ({ id, ws_session: "x", files: files.map(([file, path]) => ({ file, path })) });
const A = { id: "a", agentId: "conv-a" };
const B = { id: "b", agentId: "conv-b" };

describe("the clash tracker", () => {
  it("answers at once without a clash and marks the files", () => {
    const w = world();
    expect(w.t.check(q(1, [["g::src/a.rs", "/w/src/a.rs"]]), A, sessions, w.now())).toEqual([]);
    expect(w.sent).toEqual([[1, { decision: "none" }]]);
    // The second session's edit of the same key clashes and waits.
    const raised = w.t.check(q(2, [["g::src/a.rs", "/wt/src/a.rs"]]), B, sessions, w.now() + 1000);
    expect(raised).toHaveLength(1);
    expect(raised[0]).toMatchObject({ key: "b", other: "a", file: "g::src/a.rs", path: "/wt/src/a.rs", reply: 2, done: false });
    expect(w.sent).toHaveLength(1);
    // A question seen before is ignored.
    expect(w.t.check(q(2, [["g::src/a.rs", "/wt/src/a.rs"]]), B, sessions, w.now() + 2000)).toEqual([]);
    expect(w.sent).toHaveLength(1);
  });

  it("answers each action once and marks after Go ahead", () => {
    for (const [action, decision] of [
      ["go", "none"],
      ["pause", "deny"],
      ["hand", "deny"],
    ] as const) {
      const w = world();
      w.t.check(q(1, [["k", "/p/k"]]), A, sessions, w.now());
      const [c] = w.t.check(q(2, [["k", "/p/k"]]), B, sessions, w.now() + 5);
      w.t.answer(c!, action, "Alpha", w.now() + 10);
      expect(w.sent[1]).toEqual([
        2,
        decision === "none" ? { decision } : { decision, reason: expect.stringContaining("Alpha is changing this file too") },
      ]);
      w.t.answer(c!, action, "Alpha", w.now() + 20);
      expect(w.sent).toHaveLength(2);
      expect(w.t.marks.some((m) => m.key === "b" && m.at === w.now() + 10)).toBe(action === "go");
      // The pair does not clash again on the file within 3 hours.
      expect(w.t.check(q(3, [["k", "/p/k"]]), B, sessions, w.now() + H)).toEqual([]);
      expect(w.t.check(q(4, [["k", "/p/k"]]), A, sessions, w.now() + H)).toEqual([]);
    }
  });

  it("skips the Orchestrator, ended sessions, the same conversation, unknown editors and scratch files", () => {
    const w = world();
    for (const id of ["q", "gone"]) w.t.marks.push({ key: id, file: "k", at: w.now() });
    w.t.marks.push({ key: "twin", file: "k", at: w.now() });
    const list = [...sessions, { id: "twin", agentId: "conv-a", live: true, queen: false }];
    expect(w.t.check(q(1, [["k", "/p/k"]]), A, list, w.now())).toEqual([]);
    expect(w.t.check(q(2, [["k", "/p/k"]]), null, list, w.now())).toEqual([]);
    expect(w.sent.map(([id]) => id)).toEqual([1, 2]);
    w.t.marks.push({ key: "b", file: "s", at: w.now() });
    expect(
      w.t.check(
        q(3, [
          ["s", "/p/scratchpad/s"],
          ["p", "/h/.claude/plans/x.md"],
        ]),
        A,
        sessions,
        w.now(),
      ),
    ).toEqual([]);
    expect(w.t.marks.some((m) => m.file === "p")).toBe(false);
    expect(trackedPath(".claude/plans/a")).toBe(false);
    expect(trackedPath("/x/my.claude/plans/a")).toBe(true);
  });

  it("ignores marks older than 3 hours and keeps records across a reload", () => {
    const w = world();
    w.t.check(q(1, [["k", "/p/k"]]), A, sessions, w.now());
    expect(w.t.check(q(2, [["k", "/p/k"]]), B, sessions, w.now() + 3 * H + 1)).toEqual([]);
    const v = world();
    v.t.check(q(1, [["k", "/p/k"]]), A, sessions, v.now());
    v.t.check(q(2, [["k", "/p/k"]]), B, sessions, v.now() + 1);
    const again = world(v.store.text);
    expect(again.t.clashes).toHaveLength(1);
    expect(again.t.clashes[0]!.done).toBe(true);
    again.t.marks.push({ key: "a", file: "k", at: again.now() + 2 });
    expect(again.t.check(q(9, [["k", "/p/k"]]), B, sessions, again.now() + 3)).toEqual([]);
    expect(JSON.parse(v.store.text!)).toHaveProperty("seen");
    expect(OVERLAP_KEY).toBe("cloud.overlap.v1");
    const broken = world("{not json");
    expect(broken.t.marks).toEqual([]);
  });

  it("writes the time since and tells open clashes", () => {
    expect([0, 59_400, 60_000, 3_599_000, 3_600_000, 47 * H, 48 * H].map(sinceText)).toEqual(["0s", "59s", "1m", "59m", "1h", "47h", "2d"]);
    const c = { id: "c", key: "a", other: "b", file: "k", path: "/k", otherAt: 0, at: 0, reply: null, done: false };
    expect(clashOpen(c, () => true, 1_799_999)).toBe(true);
    expect(clashOpen(c, () => true, 1_800_000)).toBe(false);
    expect(clashOpen({ ...c, reply: 4 }, () => true, 9 * H)).toBe(true);
    expect(clashOpen({ ...c, reply: 4 }, (id) => id !== "b", 0)).toBe(false);
  });

  it("titles the Clash badge of both sessions with their open clashes", () => {
    const w = world();
    w.t.check(
      q(1, [
        ["g::src/a.rs", "/w/src/a.rs"],
        ["g::lib/b.rs", "/w/lib/b.rs"],
      ]),
      A,
      sessions,
      w.now(),
    );
    w.t.check(
      q(2, [
        ["g::src/a.rs", "/wt/src/a.rs"],
        ["g::lib/b.rs", "/wt/lib/b.rs"],
      ]),
      B,
      sessions,
      w.now() + 1000,
    );
    const live = () => true;
    expect(clashBadgeTitle(w.t.clashes, "b", live, w.now() + 2000)).toBe(
      "a.rs: starting to edit what another session changed\nb.rs: starting to edit what another session changed",
    );
    expect(clashBadgeTitle(w.t.clashes, "a", live, w.now() + 2000)).toBe(
      "a.rs: another session is starting to edit it\nb.rs: another session is starting to edit it",
    );
    // Once answered, or with the other session gone, the badge goes.
    expect(clashBadgeTitle(w.t.clashes, "a", (id) => id !== "b", w.now() + 2000)).toBeNull();
    w.t.answer(w.t.clashes[0]!, "go", "a", w.now() + 3000);
    expect(clashBadgeTitle(w.t.clashes, "b", live, w.now() + 4000)).toBeNull();
  });
});
