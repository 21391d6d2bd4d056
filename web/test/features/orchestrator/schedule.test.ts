process.env.TZ = "Europe/Berlin";
import { describe, expect, it } from "vitest";
import { type ReminderPort, makeReminderTools } from "../../../src/features/orchestrator/reminders";
import {
  type Router,
  Schedule,
  WEEKLY_CLEANUP,
  heldNotification,
  inQuietHours,
  nextFireTime,
  quietSetting,
  readReminderTime,
  whenText,
} from "../../../src/features/orchestrator/schedule";

// Monday 5 January 2026, 09:00 in Berlin.
const MON_0900 = new Date(2026, 0, 5, 9, 0, 0).getTime();
const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi, 0).getTime();
const MIN = 60_000;

describe("reading a reminder time", () => {
  it.each<[string | undefined, string | undefined, number, object]>([
    ["08:00", undefined, MON_0900, { kind: "once", at: new Date(local(2026, 1, 6, 8, 0)).toISOString() }],
    ["in 20 min", undefined, MON_0900, { kind: "once", at: new Date(MON_0900 + 20 * MIN).toISOString() }],
    ["in 1,5 Stunden", undefined, MON_0900, { kind: "once", at: new Date(MON_0900 + 90 * MIN).toISOString() }],
    ["monday 09:00", undefined, MON_0900 + 60 * MIN, { kind: "once", at: new Date(local(2026, 1, 12, 9, 0)).toISOString() }],
    ["Montag 09:00", undefined, MON_0900, { kind: "once", at: new Date(local(2026, 1, 12, 9, 0)).toISOString() }],
    ["morgen 7.30", undefined, MON_0900, { kind: "once", at: new Date(local(2026, 1, 6, 7, 30)).toISOString() }],
    ["übermorgen 10:00", undefined, MON_0900, { kind: "once", at: new Date(local(2026, 1, 7, 10, 0)).toISOString() }],
    ["2026-02-01", undefined, MON_0900, { kind: "once", at: "2026-02-01T00:00:00.000Z" }],
    [undefined, "30m", MON_0900, { kind: "interval", ms: 30 * MIN, start: new Date(MON_0900 + 30 * MIN).toISOString() }],
    [undefined, "25h", MON_0900, { kind: "interval", ms: 25 * 60 * MIN, start: new Date(MON_0900 + 25 * 60 * MIN).toISOString() }],
    ["9.15", "mon", MON_0900, { kind: "weekly", day: 1, time: "09:15" }],
    ["friday 17:00", "weekly", MON_0900, { kind: "weekly", day: 5, time: "17:00" }],
    ["7:30", "täglich", MON_0900, { kind: "daily", time: "07:30" }],
  ])("at %j every %j", (at, every, now, want) => {
    expect(readReminderTime(at, every, now)).toEqual(want);
  });

  it.each<[string | undefined, string | undefined, string]>([
    ["today 08:00", undefined, "5 Jan 08:00 has already passed."],
    ["soonish", undefined, 'Cannot read the time "soonish". Use ISO 8601, "in 20 min", "tomorrow 09:00", "monday 09:00" or "HH:MM".'],
    // Without a time of day it needs one of the plain day words.
    ["übermorgen", undefined, 'Cannot read the time "übermorgen". Use ISO 8601, "in 20 min", "tomorrow 09:00", "monday 09:00" or "HH:MM".'],
    ["2026-13-45", undefined, '"2026-13-45" is not a valid ISO time.'],
    [undefined, "10m", 'every is at least 15m, not "10m".'],
    [undefined, "400d", 'every is at most 366d, not "400d". For a reminder further out, give only at.'],
    [undefined, "daily", "Give at (a time) or on (an event)."],
    ["09:00", "fortnight", 'every is "day", a weekday or an interval like 30m, 2h or 1d, not "fortnight".'],
  ])("at %j every %j fails", (at, every, sentence) => {
    expect(() => readReminderTime(at, every, MON_0900)).toThrow(sentence);
  });

  it("a daily interval keeps its local time across the change to summer time", () => {
    const when = readReminderTime("2026-03-27T07:30", "1d", local(2026, 3, 26, 12, 0));
    const after = nextFireTime(when, local(2026, 3, 29, 12, 0))!;
    expect(new Date(after).getHours()).toBe(7);
    expect(new Date(after).getMinutes()).toBe(30);
    expect(new Date(after).getDate()).toBe(30);
    // A 25-hour period stays 25 real hours.
    const fixed = { kind: "interval" as const, ms: 25 * 60 * MIN, start: new Date(local(2026, 3, 28, 12, 0)).toISOString() };
    expect(nextFireTime(fixed, local(2026, 3, 29, 12, 0))).toBe(local(2026, 3, 28, 12, 0) + 25 * 60 * MIN);
  });
});

function rig(now = MON_0900) {
  const clock = { now };
  const timers: Array<() => void> = [];
  const saved: string[] = [];
  const woken: Array<[string, string]> = [];
  const abouts: Array<string | undefined> = [];
  const person: string[] = [];
  const warned: string[] = [];
  let failWake = 0;
  let n = 0;
  const schedule = new Schedule({
    save: async (json) => void saved.push(json),
    load: async () => "",
    now: () => clock.now,
    setTimeout: (fn) => void timers.push(fn),
    onChanged: () => undefined,
    wakeMain: (line) => void woken.push(["main", line]),
    notifyPerson: (text) => void person.push(text),
    warn: (tag) => void warned.push(tag),
    randomHex6: () => `00000${n++}`.slice(-6),
  });
  const router: Router = {
    wake: (conv, line, about) => {
      if (failWake > 0) {
        failWake--;
        throw new Error("inbox down");
      }
      woken.push([conv, line]);
      abouts.push(about);
      return true;
    },
    conversationOf: () => null,
    resolve: (c) => c,
  };
  schedule.route(router);
  const flush = () => timers.splice(0).forEach((f) => f());
  return { schedule, clock, saved, woken, abouts, person, warned, flush, failAt: (k: number) => (failWake = k) };
}

function port(r: ReturnType<typeof rig>, more: Partial<ReminderPort> = {}): ReminderPort {
  const sessions = [{ key: "k1", name: "Parser fix" }];
  return {
    schedule: r.schedule,
    now: () => r.clock.now,
    notifyOk: () => true,
    inQuietHours: () => false,
    notify: () => undefined,
    point: () => undefined,
    findSession: (name) => sessions.find((s) => s.key === name || s.name.toLowerCase() === name.toLowerCase()) ?? null,
    folders: () => [{ id: "f1", name: "Release" }],
    conversations: () => [
      { id: "cloud", title: "General" },
      { id: "c-1234abcd", title: "Release" },
    ],
    conversationOf: (s) => (s === "topic-session" ? "c-1234abcd" : s ? "cloud" : null),
    names: { session: (k) => sessions.find((s) => s.key === k)?.name ?? null, folder: (id) => (id === "f1" ? "Release" : null) },
    ...more,
  };
}

describe("the schedule", () => {
  it("a reminder in 20 minutes reaches its conversation at the first tick after it is due", async () => {
    const r = rig();
    await r.schedule.load();
    const tools = makeReminderTools(port(r));
    const set = (await tools.cloud_remind!(
      { text: "Check the tests", at: "in 20 min" },
      { fromQueen: true, caller: "topic-session" },
    )) as Record<string, unknown>;
    expect(set).toMatchObject({ id: "r-000000", when: "Today 09:20", for: "queen", conversation: "c-1234abcd", on: null });
    r.clock.now += 19 * MIN;
    r.schedule.tick();
    expect(r.woken).toEqual([]);
    r.clock.now += 1 * MIN;
    r.schedule.tick();
    expect(r.woken).toEqual([["c-1234abcd", "- **Reminder r-000000** (set 5 Jan 09:00): Check the tests"]]);
    r.schedule.tick();
    expect(r.woken).toHaveLength(1);
    expect(r.schedule.list(false)).toEqual([]);
    expect(r.schedule.list(true)[0]).toMatchObject({ done: true, fires: 1 });
  });

  it("a past time fires late; a failed delivery is tried three times in all", async () => {
    const r = rig();
    await r.schedule.load();
    r.schedule.register({ owner: "queen", text: "late one", when: { kind: "once", at: new Date(MON_0900 - 10 * MIN).toISOString() } });
    r.schedule.tick();
    expect(r.woken[0]![1]).toBe("- **Reminder r-000000** (set 5 Jan 09:00, late — was due 5 Jan 08:50): late one");

    const twice = rig();
    await twice.schedule.load();
    twice.schedule.register({ owner: "queen", for: "person", text: "ping", when: { kind: "once", at: new Date(MON_0900).toISOString() } });
    twice.failAt(2);
    for (let i = 0; i < 3; i++) twice.schedule.tick();
    expect(twice.woken).toHaveLength(1);
    expect(twice.person).toEqual(["ping"]);

    const never = rig();
    await never.schedule.load();
    never.schedule.register({ owner: "queen", text: "ping", when: { kind: "once", at: new Date(MON_0900).toISOString() } });
    never.failAt(99);
    for (let i = 0; i < 5; i++) never.schedule.tick();
    expect(never.warned.filter((w) => w.startsWith("schedule delivery"))).toHaveLength(3);
    expect(never.schedule.list(true)[0]).toMatchObject({ done: true });
  });

  it("events fire for the named session or folder, once unless repeating", async () => {
    const r = rig();
    await r.schedule.load();
    r.schedule.register({ owner: "queen", text: "review it", on: { event: "session.done", session: "k1", repeat: false } });
    r.schedule.register({ owner: "queen", text: "folder", on: { event: "folder.done", folder: "f1", repeat: true } });
    r.schedule.emit("session.done", { session: { key: "k2", name: "Other" }, text: "**Other** finished" });
    expect(r.woken).toEqual([]);
    r.schedule.emit("session.done", { session: { key: "k1", name: "Parser fix" }, text: "**Parser fix** finished" });
    r.schedule.emit("session.done", { session: { key: "k1", name: "Parser fix" }, text: "**Parser fix** finished" });
    for (let i = 0; i < 2; i++)
      r.schedule.emit("folder.done", { folder: { id: "f1", name: "Release" }, text: "every session in **Release** is done" });
    expect(r.woken.map((w) => w[1].split(": ").slice(1).join(": "))).toEqual([
      "review it — because **Parser fix** finished",
      "folder — because every session in **Release** is done",
      "folder — because every session in **Release** is done",
    ]);
    // A line a session's event fired names that session for the inbox.
    expect(r.abouts).toEqual(["k1", undefined, undefined]);
  });

  it("merge and install notes on the bus fire their triggers, never for what was there before", async () => {
    const r = rig();
    await r.schedule.load();
    r.schedule.register({ owner: "queen", text: "tell them", on: { event: "note.merge", repeat: true } });
    r.schedule.register({ owner: "queen", text: "try it", on: { event: "note.install", repeat: false } });
    const old = { t: 10, from: "ci", text: "PR 7 merged" };
    r.schedule.scanBus([]);
    r.schedule.scanBus([old]);
    expect(r.woken).toEqual([]);
    r.schedule.scanBus([
      { t: 30, from: "rel", text: "**Install is done** on all machines\nmore" },
      { t: 20, from: "dev", text: "The merge is done; also emerged from review" },
      { t: 25, from: "dev", text: "merger talks, remerged nothing, merge pending" },
      old,
    ]);
    expect(r.woken.map((w) => w[1].split(": ").slice(1).join(": "))).toEqual([
      "tell them — because dev: “The merge is done; also emerged from review”",
      "try it — because rel: “Install is done on all machines”",
    ]);
    r.schedule.scanBus([{ t: 30, from: "rel", text: "merged" }]);
    expect(r.woken).toHaveLength(2);
  });

  it("saves once per burst, the default too, never after a failed load, and keeps a cancelled default away", async () => {
    const r = rig();
    await r.schedule.load();
    r.schedule.ensure(WEEKLY_CLEANUP);
    r.flush();
    expect(r.saved).toHaveLength(1);
    expect(JSON.parse(r.saved[0]!).triggers).toHaveLength(1);
    r.schedule.ensure(WEEKLY_CLEANUP);
    r.flush();
    expect(r.saved).toHaveLength(1);
    r.schedule.register({ owner: "queen", text: "a", on: { event: "app.front", repeat: false } });
    r.flush();
    expect(r.saved).toHaveLength(2);
    r.saved.shift();
    expect(JSON.parse(r.saved[0]!).triggers).toHaveLength(2);
    expect(whenText(r.schedule.list()[0]!, port(r).names, MON_0900)).toBe("Sun 18:00 · weekly");
    expect(r.schedule.cancel("consolidation.weekly")).toBe(true);
    expect(r.schedule.ensure(WEEKLY_CLEANUP)).toBeNull();
    r.flush();
    expect(JSON.parse(r.saved[1]!).cancelledKeys).toEqual(["consolidation.weekly"]);

    const bad = rig();
    (bad.schedule as unknown as { d: { load: () => Promise<string> } }).d.load = async () => "{not json";
    await bad.schedule.load();
    bad.schedule.ensure(WEEKLY_CLEANUP);
    bad.flush();
    expect(bad.saved).toEqual([]);
    expect(bad.warned).toEqual(["schedule"]);
  });

  it("restores a trigger, pauses and resumes it, and keeps the owner's record of its last run", async () => {
    const r = rig();
    await r.schedule.load();
    const t = r.schedule.ensure(WEEKLY_CLEANUP)!;
    const copy = structuredClone(t);
    r.schedule.cancel("consolidation.weekly");
    r.schedule.restore(copy);
    expect(r.schedule.list().map((x) => x.id)).toEqual([t.id]);
    expect(r.schedule.cancelledKeys).toEqual([]);
    expect(r.schedule.setPaused(" consolidation.weekly ", true)).toBe(true);
    expect(r.schedule.list()[0]!.paused).toBe(true);
    r.clock.now += 3 * 86_400_000;
    expect(r.schedule.setPaused(t.id, false)).toBe(true);
    const resumed = r.schedule.list()[0]!;
    expect(resumed.paused).toBeUndefined();
    expect(Date.parse(resumed.next!)).toBeGreaterThan(r.clock.now);
    expect(r.schedule.setPaused("nothing", true)).toBe(false);
    r.schedule.setLast(t.id, { ok: true, session: "s1" });
    expect(r.schedule.setLast(t.id, { ok: false, error: "x".repeat(400), session: "s2" })).toBe(true);
    const last = r.schedule.list()[0]!.last as { error: string; sessions: string[] };
    expect(last.error).toHaveLength(300);
    expect(last.sessions).toEqual(["s1", "s2"]);
    expect(r.schedule.setLast("nothing", {})).toBe(false);
  });

  it("keeps a reminder set while the stored schedule was still being read", async () => {
    const r = rig();
    const stored = {
      id: "r-stored",
      owner: "queen",
      for: "queen",
      text: "old",
      on: { event: "app.front", repeat: false },
      conversation: "cloud",
      created: "2026-01-01T00:00:00.000Z",
      fires: 0,
    };
    (r.schedule as unknown as { d: { load: () => Promise<string> } }).d.load = async () =>
      JSON.stringify({ v: 1, triggers: [stored], cancelledKeys: [] });
    const early = r.schedule.register({ owner: "queen", text: "early", on: { event: "app.front", repeat: false } });
    r.flush();
    expect(r.saved).toEqual([]);
    await r.schedule.load();
    expect(r.schedule.triggers.map((t) => t.id)).toEqual(["r-stored", early.id]);
    r.flush();
    expect((JSON.parse(r.saved[0]!) as { triggers: Array<{ text: string }> }).triggers.map((t) => t.text)).toEqual(["old", "early"]);
  });

  it("keeps the 501st reminder in memory when the store refuses the save", async () => {
    const r = rig();
    const refusals: string[] = [];
    (r.schedule as unknown as { d: { save: (json: string) => Promise<unknown> } }).d.save = async (json) => {
      if ((JSON.parse(json) as { triggers: unknown[] }).triggers.length > 500) throw new Error("At most 500 reminders.");
      r.saved.push(json);
    };
    (r.schedule as unknown as { d: { warn: (tag: string, e: unknown) => void } }).d.warn = (tag, e) =>
      void refusals.push(`${tag}: ${(e as Error).message}`);
    await r.schedule.load();
    for (let i = 0; i < 500; i++) r.schedule.register({ owner: "queen", text: `r${i}`, on: { event: "app.front", repeat: false } });
    r.flush();
    await Promise.resolve();
    const one = r.schedule.register({ owner: "queen", text: "one more", on: { event: "app.front", repeat: false } });
    r.flush();
    await new Promise((done) => setTimeout(done, 0));
    expect(r.schedule.triggers).toHaveLength(501);
    expect(r.schedule.list().some((t) => t.id === one.id)).toBe(true);
    expect(refusals).toEqual(["schedule: At most 500 reminders."]);
    expect(r.saved).toHaveLength(1);
    // It still fires in this run.
    r.schedule.emit("app.front", { text: "back" });
    expect(r.woken.some(([, line]) => line.includes("one more"))).toBe(true);
  });
});

describe("quiet hours and notifications", () => {
  const q = quietSetting({ on: true, from: "22:00", to: "7:00" });
  it.each([
    [23, 30, true],
    [6, 59, true],
    [7, 0, false],
    [12, 0, false],
  ])("at %i:%i quiet is %s", (h, m, quiet) => {
    expect(q.to).toBe("07:00");
    expect(inQuietHours(q, local(2026, 1, 5, h, m))).toBe(quiet);
  });

  it("equal ends are never quiet; held reminders fold into one notification", () => {
    expect(inQuietHours({ on: true, from: "08:00", to: "08:00" }, local(2026, 1, 5, 8, 0))).toBe(false);
    expect(heldNotification(["one", "two"])).toEqual({ title: "2 reminders", body: "one · two" });
    expect(heldNotification(["one"])).toEqual({ title: "Reminder", body: "one" });
  });

  it("cloud_notify respects the settings, quiet hours and urgency, and points at a session", async () => {
    const r = rig();
    const shown: string[] = [];
    const pointed: Array<string | null> = [];
    let quiet = true;
    let ok = true;
    const tools = makeReminderTools(
      port(r, { notify: (t) => void shown.push(t), point: (k) => void pointed.push(k), inQuietHours: () => quiet, notifyOk: () => ok }),
    );
    const call = (args: Record<string, unknown>) => tools.cloud_notify!(args, { fromQueen: true });
    await expect(call({ title: "**" })).rejects.toThrow("A notification needs a title.");
    await expect(call({})).rejects.toThrow("A notification needs a title.");
    await expect(call({ title: 5 })).rejects.toThrow("A notification needs a title.");
    expect(await call({ title: "Done" })).toEqual({ shown: false, why: "Quiet hours. Use urgent only for a decision that cannot wait." });
    expect(await call({ title: "\n## Release done\nmore", urgent: true, session: "parser fix" })).toEqual({ shown: true });
    quiet = false;
    expect(await call({ title: "x", session: "nobody" })).toEqual({ shown: true });
    ok = false;
    expect(await call({ title: "x", urgent: true })).toEqual({ shown: false, why: "Notifications are switched off in Settings." });
    expect(shown).toEqual(["Orchestrator · Release done", "Orchestrator · x"]);
    expect(pointed).toEqual(["k1", null]);
  });
});

describe("the reminder tools", () => {
  it("the event wins over at; for Person is for the Orchestrator; every 2h starts two hours out", async () => {
    const r = rig();
    await r.schedule.load();
    const tools = makeReminderTools(port(r));
    const ctx = { fromQueen: true, caller: "q" };
    expect(
      await tools.cloud_remind!({ text: "x", at: "in 5 min", on: { event: "session.done", session: "Parser fix" }, for: "Person" }, ctx),
    ).toMatchObject({
      next: null,
      for: "queen",
      when: "When Parser fix finishes",
      on: { event: "session.done", session: "k1", repeat: false },
    });
    // An `at` that is not a text does not count beside an event.
    expect(await tools.cloud_remind!({ text: "x", at: 5, on: { event: "app.front" } }, ctx)).toMatchObject({
      next: null,
      when: "When you come back",
    });
    const every = (await tools.cloud_remind!({ text: "y", every: "2h" }, ctx)) as { next: string; when: string };
    expect(Date.parse(every.next)).toBe(MON_0900 + 120 * MIN);
    expect(every.when).toBe("Every 2h · next 5 Jan 11:00");
  });

  it.each<[Record<string, unknown>, string]>([
    [{ text: " " }, "A reminder needs a text."],
    [{ text: 5, at: "in 20 min" }, "A reminder needs a text."],
    // Nothing is left of the text after the cut.
    [{ text: "---\nCheck CI", on: { event: "app.front" } }, "A reminder needs a text."],
    [{ text: "x" }, "Give at (a time) or on (an event)."],
    [{ text: "x", at: 5, every: ["2h"] }, "Give at (a time) or on (an event)."],
    [
      { text: "x", on: { event: 5 } },
      'Unknown event "5". One of: session.done, session.asks, session.fails, folder.done, note.merge, note.install, app.front.',
    ],
    [{ text: "x", session: "ghost", at: "in 20 min" }, 'No session called "ghost".'],
    [{ text: "x", on: { event: "folder.done" } }, "folder.done needs a folder."],
    [
      { text: "x", on: { event: "folder.done", folder: "Nope" } },
      'No single folder called "Nope" (if several projects have one of that name, rename one first).',
    ],
    [
      { text: "x", on: { event: "moon.rise" } },
      'Unknown event "moon.rise". One of: session.done, session.asks, session.fails, folder.done, note.merge, note.install, app.front.',
    ],
    [
      { text: "x", at: "in 20 min", conversation: "Nowhere" },
      'No Rovur conversation "Nowhere". Give its id or title, or leave conversation out for this one.',
    ],
    // The conversation is chosen before the schedule takes the event.
    [
      { text: "x", on: { event: "moon.rise" }, conversation: "Nowhere" },
      'No Rovur conversation "Nowhere". Give its id or title, or leave conversation out for this one.',
    ],
  ])("cloud_remind %j fails and stores nothing", async (args, sentence) => {
    const r = rig();
    await r.schedule.load();
    await expect(makeReminderTools(port(r)).cloud_remind!(args, { fromQueen: true })).rejects.toThrow(sentence);
    expect(r.schedule.triggers).toEqual([]);
  });

  it("lists and cancels", async () => {
    const r = rig();
    await r.schedule.load();
    const tools = makeReminderTools(port(r));
    expect(await tools.cloud_reminders!({}, { fromQueen: true })).toEqual({ reminders: [], note: "No open reminders." });
    r.schedule.ensure(WEEKLY_CLEANUP);
    const listed = (await tools.cloud_reminders!({}, { fromQueen: true })) as { reminders: Array<Record<string, unknown>> };
    expect(listed.reminders[0]).toMatchObject({ owner: "consolidation", when: "Sun 18:00 · weekly", done: false });
    await expect(tools.cloud_remind_cancel!({ id: "r-zzz" }, { fromQueen: true })).rejects.toThrow("No reminder r-zzz.");
    for (const args of [{}, { id: 3 }, { id: " " }])
      await expect(tools.cloud_remind_cancel!(args, { fromQueen: true })).rejects.toThrow("Give the id from cloud_reminders.");
    expect(await tools.cloud_remind_cancel!({ id: "consolidation.weekly" }, { fromQueen: true })).toEqual({
      cancelled: "consolidation.weekly",
    });
  });
});
