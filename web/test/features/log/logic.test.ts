import { describe, expect, it } from "vitest";

import {
  MemoryCache,
  cleanSummary,
  dayKey,
  dayStart,
  episodeOfDay,
  nextDay,
  previousDay,
  provenance,
  statementOf,
  statementsOfDay,
  waitingTime,
  type LogbookEvent,
  type LogbookMemory,
} from "../../../src/features/log/logic";
import { episodeLabel, navLine } from "../../../src/features/log/logic";

// Days in a zone with summer time.
process.env.TZ = "Europe/Berlin";

const ev = (kind: string, extra: Partial<LogbookEvent> = {}, t = Date.UTC(2026, 2, 15, 9, 30)): LogbookEvent => ({
  t,
  kind,
  ...extra,
});

describe("sentences", () => {
  it.each([
    [ev("session.started", { session: "fixer", project: "/w/app" }), "reached", "fixer started in app", "working"],
    [ev("session.started", { session: "fixer", state: "Resumed" }), "reached", "fixer resumed", "working"],
    [ev("session.asked", { session: " " }), "you", "A session waited for your answer", "needs"],
    [ev("session.failed", { session: "x" }), "blocked", "x stopped with an error", "fail"],
    [ev("round.done", { summary: "all green" }), "reached", "A group of sessions finished: All green", "pass"],
    [ev("round.done", { folder: "api" }), "reached", "The sessions in api finished", "pass"],
    [ev("message.dropped"), "blocked", "A message from an unverified sender was stopped", "blocked"],
    [ev("cloud.refused", { tool: "cloud_overview" }), "blocked", "A session tried to use an Orchestrator tool and was refused", "blocked"],
    [
      ev("cloud.refused", { tool: "hook", session: "fixer" }),
      "blocked",
      "A session tried to use an Orchestrator tool and was refused",
      "blocked",
    ],
    [ev("pipeline.update_failed"), "blocked", "A session was stopped", "blocked"],
    [ev("secret.held", { summary: "held for review" }), "blocked", "Held for review", "blocked"],
    [ev("bus.merge", { by: "ana", summary: "merged #4" }), "reached", "ana: Merged #4", "pass"],
    [ev("app.updated", { summary: " \n " }), "reached", "", "pass"],
  ])("%o", (event, section, text, lead) => {
    const s = statementOf(event)!;
    expect(s).toMatchObject({ section, text, lead });
  });

  it.each([[ev("folder.renamed")], [ev("app.updated")], [ev("bus.merge", { by: "ana" })]])("tells nothing for %o", (event) => {
    expect(statementOf(event)).toBeNull();
  });

  it("cleans summaries", () => {
    expect(cleanSummary("  the Rovur asked cloud_task_add on This Mac, 12 € excl. VAT\n")).toBe(
      "The Orchestrator asked a tool on This computer, 12 €",
    );
    expect(cleanSummary("retry with the engine engine")).toBe("Try again with the Ondrel");
    expect(cleanSummary("x".repeat(300))).toBe("X" + "x".repeat(238) + "\u2026");
  });

  it("keeps the last finished sentence of a session and drops closed links", () => {
    const base = Date.UTC(2026, 2, 15, 8, 0);
    const events = [
      ev("session.finished", { key: "k1", session: "a" }, base + 3000),
      ev("session.finished", { key: "k1", session: "a" }, base + 1000),
      ev("session.finished", { key: "k1", session: "a" }, base + 120_000),
      ev("session.started", { key: "k2", session: "b" }, base + 2000),
    ];
    const out = statementsOfDay(events, (key) => key === "k1");
    expect(out.map((s) => s.text)).toEqual(["b started", "a finished its work"]);
    expect(out[1]!.time).toBe("09:02");
    expect(out[1]!.open).toBe("k1");
    expect(out[0]!.open).toBeUndefined();
  });

  it("says how many of the day's entries are not shown", () => {
    expect(provenance(1200, 1000)).toBe(
      "This computer's activity log: agent sessions and what was stopped. The 200 earliest entries of this day are not shown.",
    );
    expect(provenance(3, 2)).toContain("The 1 earliest entry of this day is not shown.");
    expect(provenance(5, 5)).toBe("This computer's activity log: agent sessions and what was stopped.");
  });

  it("words waiting times", () => {
    expect([30_000, 5 * 60_000, 3 * 3_600_000, 72 * 3_600_000].map(waitingTime)).toEqual([
      "just now",
      "waiting 5 min",
      "waiting 3 h",
      "waiting 3 d",
    ]);
  });
});

describe("days across a change of summer time", () => {
  it("goes back and forth one day at a time", () => {
    // Summer time began on 2026-03-29 in Berlin: that day has 23 hours.
    expect(previousDay("2026-03-30")).toBe("2026-03-29");
    expect(previousDay("2026-03-29")).toBe("2026-03-28");
    expect(nextDay("2026-03-28")).toBe("2026-03-29");
    expect(nextDay("2026-03-29")).toBe("2026-03-30");
    expect(dayStart("2026-03-30") - dayStart("2026-03-29")).toBe(23 * 3_600_000);
    // And ended on 2026-10-25 (25 hours).
    expect(previousDay("2026-10-26")).toBe("2026-10-25");
    expect(previousDay("2026-10-25")).toBe("2026-10-24");
    expect(dayKey(new Date(dayStart("2026-10-25")))).toBe("2026-10-25");
  });
});

describe("memory", () => {
  const answer = (n: number): LogbookMemory => ({
    ok: true,
    reason: null,
    episodes: [{ key: `episode-2026-03-1${n}`, text: "Day", updated: "2026-03-15T17:05:00Z", category: "episode" }],
    procedures: [],
    gotchas: [],
  });

  it("reads once per five minutes unless forced, and keeps the last answer on failure", async () => {
    let t = 0;
    let calls = 0;
    let fail = false;
    const cache = new MemoryCache(
      async () => {
        calls++;
        if (fail) throw new Error("down");
        return answer(calls);
      },
      () => t,
    );
    await cache.read(false);
    t += 60_000;
    await cache.read(false);
    expect(calls).toBe(1);
    await cache.read(true);
    expect(calls).toBe(2);
    fail = true;
    t += 6 * 60_000;
    const kept = await cache.read(false);
    expect(calls).toBe(3);
    expect(kept?.episodes[0]!.key).toBe("episode-2026-03-12");
  });

  it("finds a day's episode", () => {
    expect(episodeOfDay(answer(5), "2026-03-15")).toEqual({ fact: answer(5).episodes[0], time: "18:05" });
    expect(episodeOfDay(answer(5), "2026-03-14")).toBeNull();
    expect(episodeOfDay({ ...answer(5), ok: false }, "2026-03-15")).toBeNull();
  });
});

describe("the navigation's line", () => {
  const now = new Date(2026, 2, 10, 15, 0);
  const mem = (episodes: { updated?: string }[], ok: boolean | null = true) => ({
    ok,
    reason: null,
    episodes,
    procedures: [],
    gotchas: [],
  });
  it.each([
    [null, -1, "Nothing logged yet"],
    [mem([], false), 0, "0 events"],
    [mem([]), 1, "1 event · No episode yet"],
    [mem([{ updated: "not a time" }]), 2, "2 events · Last episode"],
    [mem([{ updated: new Date(2026, 2, 10, 9, 5).toISOString() }]), 3, "3 events · Episode 09:05"],
    [mem([{ updated: new Date(2026, 2, 9, 19, 0).toISOString() }]), -1, "Last episode Yesterday"],
    [mem([{ updated: new Date(2026, 2, 6, 19, 0).toISOString() }]), 12, "12 events · Last episode Fri, Mar 6"],
  ])("%j with %i events", (memory, n, want) => expect(navLine(n, episodeLabel(memory, now))).toBe(want));
});
