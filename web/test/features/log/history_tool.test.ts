process.env.TZ = "Europe/Berlin";
import { describe, expect, it } from "vitest";
import { historyLimit, localStamp, makeHistoryTool, readLogTime } from "../../../src/features/log/history_tool";
import { MemoryCache, type LogbookMemory } from "../../../src/features/log/logic";

const at = (s: string) => new Date(s).getTime();
const NOW = at("2026-03-10T10:00:00+01:00");

describe("reading a log time", () => {
  it.each([
    ["today", true, "2026-03-10 00:00"],
    ["Yesterday", true, "2026-03-09 00:00"],
    ["30m", true, "2026-03-10 09:30"],
    ["2w", true, "2026-02-24 10:00"],
    [" 24 h ", true, "2026-03-09 10:00"],
    ["09:15", true, "2026-03-10 09:15"],
    ["23:00", true, "2026-03-09 23:00"],
    ["23:00", false, "2026-03-10 23:00"],
    ["2026-03-01", true, "2026-03-01 00:00"],
    ["2026-03-09T08:00:00Z", true, "2026-03-09 09:00"],
    // other ISO 8601 forms: local unless they carry an offset
    ["2026-03", true, "2026-03-01 00:00"],
    ["2026", true, "2026-01-01 00:00"],
    ["20260309", true, "2026-03-09 00:00"],
    ["2026-03-09T08:30", true, "2026-03-09 08:30"],
    ["2026-03-09 08:30:15,5+03:00", true, "2026-03-09 06:30"],
    ["20260309T0830Z", true, "2026-03-09 09:30"],
    ["2026-W11-1", true, "2026-03-09 00:00"],
    ["2026-068", true, "2026-03-09 00:00"],
    ["2026-03-09T24:00", false, "2026-03-10 00:00"],
    // years before 100 as written
    ["0050-01-01", true, "0050-01-01 00:00"],
    ["0000-02-29", true, "0000-02-29 00:00"],
    ["0099-12-31T23:00", true, "0099-12-31 23:00"],
  ])("%s (since %s) is %s", (text, since, want) => {
    expect(localStamp(readLogTime(text, NOW, since)!)).toBe(want);
  });

  // The logbook takes whole milliseconds only; finer fractions are cut off.
  it.each([
    ["2026-03-09T10:00:00.123456Z", at("2026-03-09T10:00:00.123Z")],
    ["2026-03-09T10:00:00.1234+01:00", at("2026-03-09T09:00:00.123Z")],
    ["2026-03-09T10:00:00.9999999Z", at("2026-03-09T10:00:00.999Z")],
    ["2026-03-09T10:30.1234Z", at("2026-03-09T10:30:07.404Z")],
    ["2026-03-09T10.0000001Z", at("2026-03-09T10:00:00.000Z")],
    ["2026-03-09T10:00:00.1234", at("2026-03-09T10:00:00.123+01:00")],
    ["0050-03-09T10:00:00.1234Z", at("0050-03-09T10:00:00.123Z")],
  ])("%s is the whole millisecond %d", (text, want) => {
    const t = readLogTime(text, NOW, true)!;
    expect(Number.isInteger(t)).toBe(true);
    expect(t).toBe(want);
  });

  it("takes yesterday across the spring change to summer time", () => {
    const morning = at("2026-03-30T08:00:00+02:00");
    expect(localStamp(readLogTime("yesterday", morning, true)!)).toBe("2026-03-29 00:00");
  });

  it("gives nothing for an empty text and refuses what is no time", () => {
    expect(readLogTime("  ", NOW, true)).toBeNull();
    // Dates that do not exist are refused, not rolled over.
    for (const bad of [
      "monday",
      "25:00",
      "12345d",
      "3 weeks",
      "2026-13-45",
      "2026-02-30",
      "2026-03-09T08:61",
      "2026-03-09T24:00:00.0001",
      "2026-W54",
      "2026-366",
    ])
      expect(() => readLogTime(bad, NOW, true)).toThrow(
        `"${bad}" is not a date. Use HH:MM (today, local time), an ISO date or RFC 3339 time, today, yesterday, 30m, 24h or 7d.`,
      );
  });

  it("clamps the limit", () => {
    expect([undefined, 0, "x", "5", -5, 5000, 12.7].map(historyLimit)).toEqual([200, 200, 200, 200, 1, 1000, 12]);
  });
});

function tool(memory: LogbookMemory | Error, events = [] as Array<Record<string, unknown>>) {
  const queries: unknown[] = [];
  let memoryReads = 0;
  let now = NOW;
  const run = makeHistoryTool({
    now: () => now,
    home: () => "/home/u",
    sessionName: (t) => (t === "api" ? "API server" : null),
    query: async (q) => {
      queries.push(q);
      return { events: events as never, total: events.length + 3, shown: events.length };
    },
    // The Log view's memory view, which the tool shares.
    memory: new MemoryCache(
      async () => {
        memoryReads++;
        if (memory instanceof Error) throw memory;
        return memory;
      },
      () => now,
    ),
  });
  return { run, queries, reads: () => memoryReads, later: (ms: number) => (now += ms) };
}

const memory: LogbookMemory = {
  ok: true,
  reason: null,
  episodes: [
    { key: "episode/2026-03-09", text: "Landed the parser.", updated: "2026-03-09T20:00:00Z" },
    { key: "episode/misc", text: "No date in the key.", updated: "2026-03-10T07:00:00Z" },
    { key: "episode/2026-02-01", text: "Too old.", updated: "2026-02-01T20:00:00Z" },
  ],
  procedures: Array.from({ length: 14 }, (_, i) => ({ text: `p${i}` })),
  gotchas: [{ text: "g0" }],
};

describe("cloud_history", () => {
  it("passes the filters other than the folder as given, blanks and spaces kept", async () => {
    const t = tool(memory, []);
    await t.run({ kind: "   ", query: "  alpha ", conversation: " c1 ", not_conversation: "", session: " beta ", project: "  " });
    expect(t.queries[0]).toMatchObject({ kind: "   ", query: "  alpha ", conv: " c1 ", notConv: "", session: " beta ", project: null });
  });

  it("asks the logbook with the range and filters, and shapes rows, days and episodes", async () => {
    const t = tool(memory, [
      { t: at("2026-03-09T22:30:00Z"), kind: "session.started", session: "API server", key: "k1", project: "/home/u/work/api", extra: 1 },
      { t: at("2026-03-10T08:00:00Z"), kind: "queen.action", conv: "cloud", key: "k2" },
      { t: at("2026-03-10T08:30:00Z"), kind: "folder.created" },
    ]);
    const a = await t.run({
      since: "yesterday",
      session: "api",
      project: "~/work",
      kind: "session.",
      not_conversation: "cloud",
      limit: 50,
    });
    expect(t.queries[0]).toEqual({
      since: at("2026-03-09T00:00:00+01:00"),
      until: null,
      project: "/home/u/work",
      session: "API server",
      query: null,
      kind: "session.",
      conv: null,
      notConv: "cloud",
      limit: 50,
    });
    expect(a.range).toEqual({ since: "2026-03-09 00:00", until: "now", since_utc: "2026-03-08T23:00:00.000Z", until_utc: null });
    expect([a.total, a.shown]).toEqual([6, 3]);
    // Days are local: 22:30 UTC is 23:30 in Berlin, still the 9th.
    expect(a.days).toEqual([
      { day: "2026-03-09", events: 1 },
      { day: "2026-03-10", events: 2 },
    ]);
    const first = (a.events as Array<Record<string, unknown>>)[0]!;
    expect(Object.keys(first)).toEqual(["at", "kind", "session", "extra", "project"]);
    expect(first).toMatchObject({ at: "2026-03-09 23:30", project: "~/work/api" });
    expect((a.events as Array<Record<string, unknown>>)[1]).not.toHaveProperty("key");
    expect(a.episodes).toEqual([
      { day: "2026-03-09", text: "Landed the parser.", updated: "2026-03-09T20:00:00Z" },
      { day: "2026-03-10", text: "No date in the key.", updated: "2026-03-10T07:00:00Z" },
    ]);
    expect((a.lessons as { procedures: string[] }).procedures).toHaveLength(12);
  });

  it("keeps the memory view five minutes and keeps it through a failed read", async () => {
    const t = tool(memory);
    await t.run({});
    await t.run({});
    expect(t.reads()).toBe(1);
    t.later(5 * 60_000);
    await t.run({});
    expect(t.reads()).toBe(2);
  });

  it("says when the memory view cannot be read and fails on a bad time before asking", async () => {
    const t = tool({ ok: false, reason: "Ondrel is not installed.", episodes: [], procedures: [], gotchas: [] });
    const a = await t.run({ until: "2026-03-10" });
    expect(a.episodes).toEqual({ known: false, why: "Ondrel is not installed." });
    expect(a).not.toHaveProperty("lessons");
    expect(a.range).toMatchObject({ until: "2026-03-10 00:00", until_utc: "2026-03-09T23:00:00.000Z" });
    const failed = tool(new Error("down"));
    expect((await failed.run({})).episodes).toEqual({ known: false, why: "Ondrel did not answer." });
    await expect(t.run({ since: "soon" })).rejects.toThrow('"soon" is not a date.');
    expect(t.queries).toHaveLength(1);
  });
});
