import { describe, expect, it } from "vitest";
import { waitersOf, type DirectNote, type SentNote } from "../../../src/features/bus/waiters";

const NOW = Date.parse("2026-03-02T12:00:00Z");
const at = (minAgo: number) => new Date(NOW - minAgo * 60_000).toISOString();
const live = [
  { key: "w", name: "Waiter" },
  { key: "d", name: "Dev" },
  { key: "t", name: "Test" },
];
const dm = (from: string, minAgo: number, to = "w"): DirectNote => ({ from_name: from, to_session: to, timestamp: at(minAgo) });

describe("sessions that wait on a waiting session", () => {
  it("lists live senders of recent direct messages, newest first and once", () => {
    const directs = [dm("Test", 5), dm("Dev", 10), dm("Test", 20)];
    expect(waitersOf({ key: "w" }, directs, live, [], NOW)).toEqual(["Test", "Dev"]);
  });

  it("skips what does not count", () => {
    const cases: Array<[string, DirectNote]> = [
      ["older than 6 hours", dm("Dev", 6 * 60 + 1)],
      ["stamped ahead of the clock", dm("Dev", -1)],
      ["no readable time", { from_name: "Dev", to_session: "w", timestamp: "" }],
      ["to another session", dm("Dev", 5, "t")],
      ["a sender that is no live session", dm("Gone", 5)],
      ["the waiting session itself", dm("Waiter", 5)],
    ];
    for (const [what, d] of cases) expect(waitersOf({ key: "w" }, [d], live, [], NOW), what).toEqual([]);
  });

  it("matches the waiting session by its Claude session id too", () => {
    expect(waitersOf({ key: "w", claude: "c-1" }, [dm("Dev", 5, "c-1")], live, [], NOW)).toEqual(["Dev"]);
  });

  it("drops a sender the waiting session answered on the bus afterwards", () => {
    const sent = (over: Partial<SentNote>): SentNote => ({ fromSession: "w", toSession: "d", toEveryone: false, t: NOW - 60_000, ...over });
    const cases: Array<[string, SentNote, string[]]> = [
      ["answered it", sent({}), []],
      ["wrote to everyone", sent({ toSession: null, toEveryone: true }), []],
      ["answered before the message", sent({ t: NOW - 10 * 60_000 }), ["Dev"]],
      ["wrote to someone else", sent({ toSession: "t" }), ["Dev"]],
      ["someone else answered", sent({ fromSession: "t" }), ["Dev"]],
    ];
    for (const [what, m, want] of cases) expect(waitersOf({ key: "w" }, [dm("Dev", 5)], live, [m], NOW), what).toEqual(want);
  });
});
