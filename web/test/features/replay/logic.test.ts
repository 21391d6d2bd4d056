import { describe, expect, it } from "vitest";
import {
  loggedSessions,
  emptyReplay,
  eventLine,
  eventSource,
  inBatches,
  mergeEvents,
  nextReplay,
  periodStart,
  replayHeading,
  replayNotice,
  sessionTimes,
  type ActivityAnswer,
  type ActivityEvent,
} from "../../../src/features/replay/logic";

const at = (min: number) => new Date(Date.UTC(2026, 0, 1, 10, min)).toISOString();
const read = (events: ActivityEvent[], truncated = false): ActivityAnswer => ({ ok: true, events, total: events.length, truncated });
const ev = (seq: number, kind: string, min: number, session = "s1"): ActivityEvent => ({ seq, kind, at: at(min), session_id: session });

describe("replay merging", () => {
  it("merges by session and seq, replaces a repeated event, keeps the newest", () => {
    const held = [ev(1, "turn_start", 0), ev(2, "tool_call", 1)];
    const fresh = [{ ...ev(2, "tool_call", 1), outcome: "ok" }, ev(2, "tool_call", 1, "s2"), ev(3, "turn_end", 2)];
    const merged = mergeEvents(held, fresh);
    expect(merged.map((e) => `${e.session_id}:${e.seq}`)).toEqual(["s1:1", "s1:2", "s2:2", "s1:3"]);
    expect(merged[1].outcome).toBe("ok");
    const many = Array.from({ length: 1005 }, (_, i) => ev(i, "shell", i));
    const kept = mergeEvents([], many);
    expect(kept).toHaveLength(1000);
    expect(kept[0].seq).toBe(5);
  });

  it("says what the sheet shows before, without and after events", () => {
    let s = emptyReplay();
    // Before the first answer the sheet has nothing to say.
    expect(replayNotice(s, true)).toBeNull();
    expect(replayNotice(nextReplay(s, { ok: false, error: "no daemon" }), true)).toEqual({
      text: "No replay: Ondrel did not answer.",
      error: "no daemon",
    });
    // An empty error is shown as it is, with no words of the sheet's own.
    expect(replayNotice(nextReplay(s, { ok: false, error: "" }), true)).toEqual({ text: "No replay: Ondrel did not answer.", error: "" });
    s = nextReplay(s, read([]));
    expect(replayNotice(s, true)?.text).toBe("Nothing yet: the timeline fills as the session works.");
    expect(replayNotice(s, false)?.text).toBe("Ondrel recorded nothing for this session.");
    s = nextReplay(s, read([ev(1, "shell", 0)], true));
    // A later failure keeps what was read.
    s = nextReplay(s, { ok: false, error: "gone" });
    expect(replayNotice(s, true)).toBeNull();
    expect(replayHeading(s)).toBe("1 event, the newest 1000 events");
  });

  it("marks an event the tool cut short and names its source", () => {
    const e: ActivityEvent = { ...ev(1, "tool_call", 0), tool: "Edit", target: "a.ts", outcome: "ok" };
    expect([eventLine(e), eventSource(e)]).toEqual(["Edit a.ts · ok", ""]);
    expect([eventLine({ ...e, truncated: true, source: "hook" }), eventSource({ ...e, source: "hook" })]).toEqual([
      "Edit a.ts · ok…",
      "hook",
    ]);
  });
});

describe("time report", () => {
  const start = Date.parse(at(0));
  const now = Date.parse(at(60));

  it("adds up turns and waits after the start, an open turn to now", () => {
    const kinds = read([
      ev(0, "turn_start", 0),
      ev(1, "turn_start", 5),
      ev(2, "permission", 10),
      ev(4, "turn_end", 20),
      ev(5, "error", 25),
      ev(6, "turn_start", 50),
      ev(9, "shell", 30),
    ]);
    const all = read([ev(2, "permission", 10), ev(3, "tool_call", 13), ev(9, "shell", 30)]);
    const t = sessionTimes(kinds, all, start, now)!;
    // The event at the start itself is dropped; the shell event is not one of the five kinds.
    expect(t.turns).toBe(2);
    expect(t.worked).toBe(15 * 60000 + 10 * 60000);
    expect(t.waited).toBe(3 * 60000);
    expect([t.asks, t.errors, t.completeFrom]).toEqual([1, 1, { kinds: null, all: null }]);
  });

  it("leaves out a session whose two answers failed and notes a truncated list", () => {
    expect(sessionTimes({ ok: false, error: "x" }, { ok: false, error: "y" }, start, now)).toBeNull();
    const t = sessionTimes({ ok: false, error: "" }, read([ev(7, "shell", 40), ev(8, "shell", 41)], true), start, now)!;
    expect(t.completeFrom).toEqual({ kinds: null, all: Date.parse(at(40)) });
    expect(t.worked).toBe(0);
    // Each list's oldest event as it came, the ones the report drops
    // included; one that reaches back before the start leaves no gap.
    const kinds = read([ev(1, "tool_call", 30), ev(2, "turn_start", 35)], true);
    const all = read([ev(0, "shell", -5), ev(2, "turn_start", 35)], true);
    expect(sessionTimes(kinds, all, start, now)!.completeFrom).toEqual({ kinds: Date.parse(at(30)), all: null });
  });

  it("starts today at local midnight and the week six days before", () => {
    const noon = new Date(2026, 4, 10, 12, 30).getTime();
    expect(periodStart("today", noon)).toBe(new Date(2026, 4, 10).getTime());
    expect(periodStart("week", noon)).toBe(new Date(2026, 4, 4).getTime());
  });

  it("runs at most four at a time and answers in order", async () => {
    let going = 0;
    let most = 0;
    const out = await inBatches([1, 2, 3, 4, 5, 6, 7, 8, 9], 4, async (n) => {
      most = Math.max(most, ++going);
      await new Promise((r) => setTimeout(r, 5 - (n % 3)));
      going--;
      return n * 10;
    });
    expect(out).toEqual([10, 20, 30, 40, 50, 60, 70, 80, 90]);
    expect(most).toBe(4);
  });
});

describe("sessions the logbook names", () => {
  it("adds each closed session once, by its first event with a project, in event order", () => {
    const events = [
      { t: 10, kind: "session.started", key: "s1", session: "Fix login", project: "/p" },
      { t: 12, kind: "session.started", key: "s2", session: "Open one", project: "/q" },
      { t: 14, kind: "session.closed", key: "s5", session: "No folder" },
      { t: 20, kind: "session.finished", key: "s3", project: "/r" },
      { t: 22, kind: "session.asked", key: "s4", session: "Later folder" },
      { t: 23, kind: "session.finished", key: "s4", session: "Later folder", project: "/s" },
      { t: 25, kind: "folder.created", key: "s6", project: "/t" },
      { t: 26, kind: "session.asked", session: "no key", project: "/u" },
      { t: 30, kind: "session.closed", key: "s1", session: "Fix login v2", project: "/p2" },
    ];
    expect(loggedSessions(events, new Set(["s2"]))).toEqual([
      { key: "s1", name: "Fix login", project: "/p" },
      { key: "s3", name: "s3", project: "/r" },
      { key: "s4", name: "Later folder", project: "/s" },
    ]);
  });
});
