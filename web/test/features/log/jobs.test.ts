import { describe, expect, it } from "vitest";

import {
  busKind,
  checkRounds,
  digestTick,
  digestText,
  durationText,
  joinRound,
  oneLine,
  scanBus,
  type DigestDeps,
  type JobsState,
} from "../../../src/features/log/jobs";
import { dayStart, type LogbookEvent } from "../../../src/features/log/logic";

const SEC = 1000;
const MIN = 60 * SEC;
// A local time on a fixed day, so the hours below are the clock's.
const at = (day: string, h: number, m = 0) => dayStart(day) + h * 3600_000 + m * MIN;

describe("texts", () => {
  it.each([
    ["## **Done**: all green\nmore", 40, "Done: all green"],
    ["\n\n> - quoted line", 40, "quoted line"],
    ["abcdefghij", 5, "abcd…"],
    ["", 10, ""],
  ])("oneLine(%j, %i)", (text, limit, want) => expect(oneLine(text, limit)).toBe(want));

  it.each([
    [59_400, "59s"],
    [59_600, "1m"],
    [59 * MIN, "59m"],
    [47 * 60 * MIN, "47h"],
    [49 * 60 * MIN, "2d"],
  ])("durationText(%i) is %s", (ms, want) => expect(durationText(ms)).toBe(want));
});

describe("worker rounds", () => {
  it("one round per folder (case aside), done after a calm minute, with a retro for two or more", () => {
    const s: JobsState = {};
    const t0 = at("2026-03-10", 9);
    const started = [
      joinRound(s, "Fixes ", { key: "a", name: "alpha" }, t0),
      joinRound(s, "fixes", { key: "b", name: "beta" }, t0 + 1),
      joinRound(s, "FIXES", { key: "c", name: "gamma" }, t0 + 2),
      joinRound(s, "fixes", { key: "c", name: "gamma" }, t0 + 3),
    ];
    expect(started.map((e) => e?.kind ?? null)).toEqual(["round.started", null, null, null]);
    expect(s.rounds).toHaveLength(1);
    expect(s.rounds![0]!.members.map((m) => m.key)).toEqual(["a", "b", "c"]);

    const states: Record<string, string | null> = { a: "done", b: "working", c: "error" };
    const look = (k: string) => states[k] ?? null;
    expect(checkRounds(s, look, t0 + 10 * MIN).events).toEqual([]);
    states.b = "idle";
    const calm = checkRounds(s, look, t0 + 11 * MIN);
    expect([calm.events, calm.changed]).toEqual([[], true]);
    expect(checkRounds(s, look, t0 + 11 * MIN + 59 * SEC).events).toEqual([]);
    // A member busy again clears the calm mark; the minute starts over.
    states.a = "working";
    checkRounds(s, look, t0 + 11 * MIN + 59.5 * SEC);
    states.a = null;
    checkRounds(s, look, t0 + 12 * MIN);
    const done = checkRounds(s, look, t0 + 13 * MIN);
    expect(done.events[0]).toEqual({
      kind: "round.done",
      round: `round-${t0.toString(36)}`,
      folder: "Fixes",
      members: [
        { session: "alpha", outcome: "closed" },
        { session: "beta", outcome: "finished" },
        { session: "gamma", outcome: "failed" },
      ],
      count: 3,
      summary: "3 sessions, 1 failed or ended in 13m",
    });
    expect(done.events[1]).toEqual({ kind: "retro.asked", round: `round-${t0.toString(36)}`, folder: "Fixes" });
    expect(done.reminders).toHaveLength(1);
    expect(done.reminders[0]).toMatch(
      /^- \*\*Worker round complete\*\* in “Fixes” \(started 2026-03-10 09:00\): alpha closed, beta finished, gamma failed\. Do a short retro now/,
    );
    expect(s.rounds).toEqual([]);
  });

  it("a round of one writes round.done without a retro; the empty folder is a round of its own", () => {
    const s: JobsState = {};
    const t0 = at("2026-03-10", 9);
    joinRound(s, "", { key: "a", name: "alpha" }, t0);
    joinRound(s, "docs", { key: "b", name: "beta" }, t0);
    checkRounds(s, () => "exited", t0 + MIN);
    const done = checkRounds(s, () => "exited", t0 + 2 * MIN);
    expect(done.events.map((e) => [e.kind, e.folder ?? "", e.summary])).toEqual([
      ["round.done", "", "1 session, 1 failed or ended in 2m"],
      ["round.done", "docs", "1 session, 1 failed or ended in 2m"],
    ]);
    expect(done.reminders).toEqual([]);
  });
});

describe("the bus scan", () => {
  it.each([
    ["Installed the new build on lab-2", "bus.install"],
    ["I will install the new version tonight", "bus.install"],
    ["install app", "bus.install"],
    ["reinstalled nothing", null],
    ["The merge of feature/x landed", "bus.merge"],
    ["Merged !12 into main", "bus.merge"],
    ["merge done", "bus.merge"],
    ["this finally landed on main", "bus.merge"],
    ["please merge this", null],
  ])("%j is %s", (text, kind) => expect(busKind(text)).toBe(kind));

  it("reads each message once, by its watermark, and an hour back when unset", () => {
    const now = at("2026-03-10", 12);
    const s: JobsState = {};
    const msgs = [
      { kind: "bus", t: now - 2 * 3600_000, text: "merged old" },
      { kind: "bus", t: now - MIN, text: "## Merged **!7** into main\nthe rest", from: "fixer" },
      { kind: "direct", t: now - 30 * SEC, text: "merged elsewhere" },
      { kind: "bus", t: now - 20 * SEC, text: "tests pass" },
    ];
    const first = scanBus(s, msgs, now);
    expect(first.events).toEqual([{ kind: "bus.merge", summary: "Merged !7 into main", by: "fixer" }]);
    expect(s.busT).toBe(now - 20 * SEC);
    expect(scanBus(s, msgs, now + MIN)).toEqual({ events: [], changed: false });
    // A long text is cut to 160 for the summary.
    const long = scanBus(s, [{ kind: "bus", t: now, text: "merged " + "x".repeat(300) }], now);
    expect([...long.events[0]!.summary!].length).toBe(160);
  });
});

describe("the daily digest", () => {
  const ev = (kind: string, f: Partial<LogbookEvent> = {}): LogbookEvent => ({ t: at("2026-03-10", 10, 5), kind, ...f });

  it("writes the day's parts in order and leaves out episodes and retros", () => {
    const text = digestText("2026-03-10", [
      ev("session.started", { session: "alpha" }),
      ev("session.started", { session: "alpha" }),
      ev("session.started", { session: "beta" }),
      ev("session.failed", { session: "beta" }),
      ev("round.done", { folder: "Fixes", members: [{ session: "alpha", outcome: "finished" }] }),
      ev("round.done", { members: [] }),
      ev("bus.merge", { by: "fixer", summary: "Merged !7" }),
      ev("bus.install", { summary: "Installed" }),
      ev("folder.created", { folder: "Fixes" }),
      ev("queen.action"),
      ev("queen.action"),
      ev("episode.asked"),
      ev("retro.asked"),
    ]);
    expect(text).toBe(
      "**Daily episode for Tue, 10 Mar 2026** (11 logbook events). Started: alpha, beta. Failed: beta. " +
        "Worker rounds done: Fixes (alpha finished); no folder (). Merges/installs: fixer 10:05: Merged !7; ? 10:05: Installed. " +
        "Folders: created Fixes. Your actions: 2. Write ONE episode now with ctx_knowledge remember, category episode, key episode-2026-03-10: " +
        "what got done, what is open, decisions, with the date. cloud_history since=2026-03-10 until=2026-03-11 has the detail. No message contents or secrets.",
    );
    expect(digestText("2026-03-10", [ev("episode.asked")])).toBe("");
  });

  function rig(events: LogbookEvent[] = [ev("session.started", { session: "alpha" })]) {
    const sent: string[] = [];
    const logged: string[] = [];
    const queries: [number, number][] = [];
    const d: DigestDeps & { isRunning: boolean } = {
      isRunning: true,
      running: () => d.isRunning,
      query: async (since, until) => (queries.push([since, until]), events),
      remind: (t) => sent.push(t),
      log: (e) => logged.push(`${e.kind}: ${e.summary}`),
      save: () => undefined,
    };
    return { d, sent, logged, queries };
  }

  it("digests today once after 18:00, and the next morning does not digest it again", async () => {
    const s: JobsState = {};
    const r = rig();
    await digestTick(s, at("2026-03-10", 17, 59), r.d);
    expect(r.sent).toEqual([]);
    await digestTick(s, at("2026-03-10", 18, 1), r.d);
    await digestTick(s, at("2026-03-10", 18, 2), r.d);
    expect(r.sent).toHaveLength(1);
    expect(r.logged).toEqual(["episode.asked: Digest for 2026-03-10"]);
    expect(r.queries).toEqual([[dayStart("2026-03-10"), dayStart("2026-03-11")]]);
    await digestTick(s, at("2026-03-11", 8), r.d);
    expect([r.sent.length, s.digestDay]).toEqual([1, "2026-03-10"]);
  });

  it("a day left after 16:00 is digested on the next run while the Orchestrator runs", async () => {
    const s: JobsState = { lastSeen: at("2026-03-10", 16, 30) };
    const r = rig();
    r.d.isRunning = false;
    await digestTick(s, at("2026-03-11", 9), r.d);
    // Could not run: nothing is moved on.
    expect([r.sent.length, s.lastSeen, s.digestDay]).toEqual([0, at("2026-03-10", 16, 30), undefined]);
    r.d.isRunning = true;
    await digestTick(s, at("2026-03-11", 9, 1), r.d);
    expect([r.sent.length, s.digestDay, s.lastSeen]).toEqual([1, "2026-03-10", at("2026-03-11", 9, 1)]);
    // Left before 16:00: no digest for that day.
    const early: JobsState = { lastSeen: at("2026-03-10", 15, 59) };
    const r2 = rig();
    await digestTick(early, at("2026-03-11", 9), r2.d);
    expect(r2.sent).toEqual([]);
  });

  it("a failed or empty query still counts the day as done, with no reminder", async () => {
    const s: JobsState = {};
    const r = rig([]);
    r.d.query = async () => Promise.reject(new Error("no"));
    await digestTick(s, at("2026-03-10", 19), r.d);
    expect([r.sent, s.digestDay]).toEqual([[], "2026-03-10"]);
  });
});
