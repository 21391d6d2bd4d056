import { describe, expect, it } from "vitest";
import {
  type MessageRow,
  type OverviewData,
  type OverviewSession,
  type ReadAdapter,
  type SessionRead,
  durationText,
  feedRows,
  fileOverlaps,
  fitOverview,
  makeReadTools,
  memoryWithReminders,
  messagePage,
  answerTokenEstimate,
  readTokenBudget,
  sessionPage,
  sessionRole,
} from "../../../src/features/orchestrator/read_tools";
import { headlineCut } from "../../../src/core/text";

describe("measures and cuts", () => {
  it.each([
    [20000, 8000],
    [500, 500],
    [500.9, 500],
    [0, 8000],
    ["abc", 8000],
    [undefined, 8000],
    [-3, 8000],
  ])("_max_tokens %j gives a budget of %i", (v, budget) => {
    expect(readTokenBudget(v)).toBe(budget);
  });

  it.each([
    ["an empty object", {}, 1],
    ["ASCII", "abcdef", 2],
    ["letters outside ASCII", "é€", 1],
    ["emoji, one character each", "😀😀😀😀😀😀", 2],
    ["16,000 emoji", { t: "😀".repeat(16000) }, 4002],
  ])("%s: estimated at %i tokens", (_name, v, tokens) => {
    expect(answerTokenEstimate(v)).toBe(tokens);
  });

  it("headline cut takes the first real line without markdown marks and stays within n", () => {
    expect(headlineCut("\n  \n## **Done**: all tests pass\nmore", 100)).toBe("Done: all tests pass");
    expect(headlineCut("abcdefghij", 5)).toBe("abcd…");
    expect(headlineCut(42, 5)).toBe("");
    // Characters, not UTF-16 units: 50 emoji fit in 90, and a cut keeps whole ones.
    expect(headlineCut("😀".repeat(50), 90)).toBe("😀".repeat(50));
    expect(headlineCut("😀".repeat(100), 90)).toBe(`${"😀".repeat(89)}…`);
    expect(headlineCut("#\tDone", 90)).toBe("Done");
  });

  it.each([
    [59_000, "59s"],
    [12 * 60_000 + 5_000, "12m"],
    [47 * 3600_000, "47h"],
    [49 * 3600_000, "2d"],
    [-5_000, "0s"],
  ])("duration of %i ms is %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

function session(i: number, more: Partial<OverviewSession> = {}): OverviewSession {
  return {
    key: `k${i}`,
    name: `Session ${i}`,
    role: "Developer",
    where: "this app",
    host: "this computer",
    folder: null,
    project: "~/web",
    cwd: "/home/p/web",
    state: "Working",
    for: "3m",
    doing: "Editing src/app.ts",
    asking: null,
    last_reply: null,
    files_changed_lately: [],
    overlaps: [],
    said: "x".repeat(300),
    files: [],
    ...more,
  };
}

function overview(sessions: OverviewSession[], more: Partial<OverviewData> = {}): OverviewData {
  return {
    now: "2026-01-01T00:00:00.000Z",
    counts: { sessions: sessions.length, working: 0, need_you: 0, done_unseen: 0, unread_messages: 0 },
    need_you: [],
    conflicts: [],
    sessions,
    hosts: [],
    remote: { note: "n", agents: 0, working: 0, list: [] },
    folders: [],
    projects: [],
    authority: {},
    recently_closed: [],
    queens: [],
    ...more,
  };
}

describe("cloud_overview fitting", () => {
  it("an empty overview has no not_shown and only the compact note", () => {
    const a = fitOverview(overview([]), 8000, false);
    expect(a.sessions).toEqual([]);
    expect(a).not.toHaveProperty("not_shown");
    expect(a.more).toMatch(/^Compact form: .*full form\.$/);
  });

  it("cuts other sessions before urgent ones; only the last step drops an urgent row, and names it first", () => {
    const list = Array.from({ length: 60 }, (_, i) => session(i, i === 40 ? { asking: "May I run rm?", state: "Needs approval" } : {}));
    const data = overview(list, { need_you: ["Session 50"] });
    for (const budget of [1500, 3000]) {
      const a = fitOverview(data, budget, false);
      const shown = (a.sessions as Array<{ name: string }>).map((r) => r.name);
      expect(shown).toEqual(expect.arrayContaining(["Session 40", "Session 50"]));
      expect(shown.length).toBeLessThan(60);
      expect(a.not_shown as string[]).not.toContain("Session 40");
      expect(a.more).toContain(`more sessions not shown to stay within ${budget} tokens`);
    }
    const heavy = [session(1), session(2, { asking: "q".repeat(2000) }), session(3)];
    const a = fitOverview(overview(heavy), 400, true);
    expect((a.sessions as Array<{ name: string }>).map((r) => r.name)).not.toContain("Session 2");
    expect((a.not_shown as string[])[0]).toBe("Session 2");
    expect(a.more).toContain("The first 1 names in not_shown need you or ask a question.");
  });

  it("keeps at most six conflicts in the compact form and says how many more", () => {
    const c = (i: number) => ({
      sessions: [`A${i}`, `B${i}`] as [string, string],
      level: "medium" as const,
      reasons: [],
      why: "w",
      suggest: { action: "message_both" as const, messages: [], how: "h" },
    });
    const a = fitOverview(overview([], { conflicts: Array.from({ length: 9 }, (_, i) => c(i)) }), 8000, false);
    expect(a.conflicts).toHaveLength(6);
    expect(a.conflicts as object[]).not.toContainEqual(expect.objectContaining({ reasons: [] }));
    expect(a.more).toContain("3 more conflicts not listed (the strongest are kept); pass detail: true for more, with their reasons.");
    const big = { ...c(0), why: "w".repeat(20000) };
    expect(fitOverview(overview([], { conflicts: [big] }), 8000, false).conflicts).toHaveLength(1);
  });

  it("the detail form needs the boolean true", () => {
    const rows = (detail: unknown) => fitOverview(overview([session(1)]), 8000, detail === true).sessions as object[];
    expect(rows("true")[0]).not.toHaveProperty("cwd");
    expect(rows(true)[0]).toHaveProperty("cwd", "/home/p/web");
  });
});

function read(items: SessionRead["items"], truncated = false): SessionRead {
  const { said: _s, files: _f, ...facts } = session(1);
  return { facts, model: "opus", context_tokens: 100, items, truncated };
}
const textItems = (n: number) => Array.from({ length: n }, (_, i) => ({ kind: "assistant", at: `t${i}`, text: `reply ${i}` }));

describe("cloud_session paging", () => {
  it.each([
    [{ turns: 0 }, 3],
    [{ turns: 500 }, 120],
    [{ turns: -2 }, 1],
    [{}, 3],
  ])("%j gives a page of %i", (args, size) => {
    expect((sessionPage(read(textItems(200)), args, 8000).conversation as unknown[]).length).toBe(size);
  });

  it("pages from the newest end and stops at the oldest", () => {
    const a = sessionPage(read(textItems(5)), { cursor: 3 }, 8000);
    expect((a.conversation as Array<{ text: string }>).map((x) => x.text)).toEqual(["reply 0", "reply 1"]);
    expect(a).not.toHaveProperty("next_cursor");
    const b = sessionPage(read(textItems(5)), { turns: 2 }, 8000);
    expect(b.next_cursor).toBe(2);
    expect(b.more).toBe("3 earlier items. Pass cursor: 2 for the next older page (turns sets the page size).");
    const beyond = sessionPage(read(textItems(5), true), { cursor: 99 }, 8000);
    expect(beyond.conversation).toEqual([]);
    expect(beyond).not.toHaveProperty("next_cursor");
    expect(beyond.more).toBe("The transcript itself reaches no further back.");
  });

  it("shows eight steps of a work item and says how many more", () => {
    const steps = Array.from({ length: 11 }, (_, i) => `Ran step ${i}`);
    const a = sessionPage(read([{ kind: "work", at: "t", steps }]), {}, 8000);
    const shown = (a.conversation as Array<{ steps: string[] }>)[0]!.steps;
    expect(shown).toHaveLength(9);
    expect(shown[8]).toBe("… 3 more steps");
    expect(a.more).toBe("Long texts cut to 600 characters, tool step lines to 300; pass detail: true for up to 4000 (steps 1000).");
  });

  it("a single long item is cut 600, 300, 150 to fit", () => {
    const a = sessionPage(read([{ kind: "assistant", at: "t", text: "y".repeat(5000) }]), {}, 100);
    expect((a.conversation as Array<{ text: string }>)[0]!.text).toHaveLength(151);
  });
});

describe("cloud_messages", () => {
  const row = (text: string): MessageRow => ({ at: "t", from: "A", to: "everyone", kind: "note", text });

  it.each([
    ["x".repeat(200), "x".repeat(200), false],
    ["x".repeat(201), `${"x".repeat(199)}…`, true],
    ["short\nsecond line", "short…", true],
  ])("compact row of %j", (text, shown, cut) => {
    const a = messagePage([row(text)], {}, 8000);
    const r = (a.messages as Array<Record<string, unknown>>)[0]!;
    expect(r.text).toBe(shown);
    expect(r.cut ?? false).toBe(cut);
    if (cut) expect(r.chars).toBe(text.length);
  });

  it("one message read whole in the detail form may be 31000 characters", () => {
    const a = messagePage([row("z".repeat(40000))], { detail: true, limit: 1 }, 8000);
    expect(((a.messages as Array<{ text: string }>)[0]!.text as string).length).toBe(31000);
  });

  it("reads the Messages view's feed: a grouped fan-out goes to everyone, a filter keeps sender, raw sender or recipient", () => {
    const feed = [
      { t: Date.UTC(2026, 0, 3), from: "Alpha", fromRaw: "agent-7", to: "api", category: "note", text: "raw" },
      { t: Date.UTC(2026, 0, 2), from: "api", to: null, category: "status", text: "done" },
      { t: Date.UTC(2026, 0, 1), from: "You", to: "web", category: "direct", text: "hi" },
    ];
    expect(feedRows(feed.slice(1))).toEqual([
      { at: "2026-01-02T00:00:00.000Z", from: "api", to: "everyone", kind: "status", text: "done" },
      { at: "2026-01-01T00:00:00.000Z", from: "You", to: "web", kind: "direct", text: "hi" },
    ]);
    expect(feedRows(feed, "web").map((r) => r.text)).toEqual(["hi"]);
    expect(feedRows(feed, "agent-7").map((r) => [r.from, r.text])).toEqual([["Alpha", "raw"]]);
    expect(feedRows(feed, "Alpha").map((r) => r.text)).toEqual(["raw"]);
    expect(feedRows(feed, "nobody")).toEqual([]);
  });

  it("pages with a cursor", () => {
    const a = messagePage(
      Array.from({ length: 30 }, (_, i) => row(`m${i}`)),
      {},
      8000,
    );
    expect((a.messages as unknown[]).length).toBe(25);
    expect(a.next_cursor).toBe(25);
    expect(a.more).toBe("5 older messages. Pass cursor: 25 for the next page.");
  });
});

describe("the reading tools", () => {
  function adapter(over: Partial<ReadAdapter> = {}): ReadAdapter {
    return {
      overview: async () => overview([]),
      session: (n) => (n.toLowerCase() === "queen" ? { queen: true, read: async () => read([]) } : null),
      sessionName: () => null,
      messages: (f) => (f === "ghost" ? [] : [{ at: "t", from: "A", to: "B", kind: "direct", text: "hi" }]),
      offer: (n) => (n === "Alpha" ? "Alpha" : null),
      placeOf: (cwd) => ({ cwd, host: null }),
      home: "/home/p",
      cloudStatus: async () => ({ ok: true, team: "t", project: "p", checked_at: 0 }),
      ...over,
    };
  }

  it("reads an Orchestrator conversation only for the Orchestrator", async () => {
    const tools = makeReadTools(adapter());
    await expect(tools.cloud_session!({ session: "Queen" }, { fromQueen: false, worker: "w" })).rejects.toThrow(
      "A Rovur conversation can be read only by the Rovur. This call was refused.",
    );
    await expect(tools.cloud_session!({ session: "Queen" }, { fromQueen: true })).resolves.toMatchObject({ items_total: 0 });
    await expect(tools.cloud_session!({ session: "nobody" }, { fromQueen: true })).rejects.toThrow(
      'No session called "nobody". Call cloud_overview for the names.',
    );
  });

  it("filters messages by the given text when no session has it", async () => {
    const tools = makeReadTools(adapter());
    expect(await tools.cloud_messages!({ session: "ghost" }, { fromQueen: true })).toMatchObject({ total: 0 });
  });

  it("status without a folder has no project and a null check time; a failed status is not known", async () => {
    const calls: unknown[] = [];
    const tools = makeReadTools(
      adapter({ cloudStatus: async (a) => (calls.push(a), { ok: true, team: "t", project: "p", checked_at: 0 }) }),
    );
    expect(await tools.cloud_status!({}, { fromQueen: true })).toEqual({ team: "t", checked: null });
    expect(calls[0]).toEqual({ cwd: null, host: null, force: false });
    await tools.cloud_status!({ cwd: "~/web" }, { fromQueen: true });
    expect(calls[1]).toEqual({ cwd: "/home/p/web", host: null, force: false });
    const down = makeReadTools(adapter({ cloudStatus: async () => ({}) }));
    expect(await down.cloud_status!({}, { fromQueen: true })).toEqual({ known: false, error: "Ondrel did not answer." });
  });

  it("offers a session with an Open button and refuses an unknown one", async () => {
    const tools = makeReadTools(adapter());
    expect(await tools.cloud_open!({ session: "Alpha" }, { fromQueen: true })).toEqual({
      offered: "Alpha",
      note: "The person sees it with an Open button; the app never switches the view on its own.",
    });
    await expect(tools.cloud_open!({ session: "Beta" }, { fromQueen: true })).rejects.toThrow('No session called "Beta".');
  });
});

describe("cloud_memory with her reminders", () => {
  const memory = async () => ({ known: true, total: 1, matched: 1, facts: [] });
  const reminders = { cloud_reminders: async () => ({ reminders: [{ id: "r1", text: "check the release" }] }) };
  const ctx = { fromQueen: true };
  it.each([
    [{}, true],
    [{ kind: "ALL" }, true],
    [{ kind: "reminder" }, true],
    [{ kind: "person" }, false],
  ])("kind %j carries the open reminders: %s", async (args, carried) => {
    const a = (await memoryWithReminders(memory, reminders, args, ctx)) as Record<string, unknown>;
    expect("open_reminders" in a).toBe(carried);
    if (carried) expect(a.open_reminders).toEqual([{ id: "r1", text: "check the release" }]);
  });
  it("adds nothing when her memory could not be read", async () => {
    const a = await memoryWithReminders(async () => ({ known: false, why: "Ondrel did not answer." }), reminders, {}, ctx);
    expect(a).toEqual({ known: false, why: "Ondrel did not answer." });
  });
});

describe("a session's role", () => {
  const agent = (role: unknown, more: object = {}) => ({ alive: true, session: "k1", role, ...more });
  it.each<[string, object[], string | null]>([
    ["Reviewer", [agent("tester")], "Reviewer"],
    ["", [agent("tester")], "tester"],
    ["", [agent("context-engine"), agent("Coder")], null],
    ["", [agent("context-engine"), agent("docs")], "docs"],
    ["", [agent("tester", { alive: false })], null],
    ["", [agent("tester", { session: "k2" })], null],
    ["", [agent("tester", { session: null, app_session: "k1" })], "tester"],
    ["", [], null],
  ])("own %j with registry %j reads %j", (own, agents, want) => {
    expect(sessionRole(own, "k1", agents as Parameters<typeof sessionRole>[2])).toBe(want);
  });
});

describe("overlaps of a session's files", () => {
  const NOW = 10 * 3600_000;
  const HOUR = 3600_000;
  it("compares whole paths, whatever each session's folder, within the three hours before now", () => {
    const files = new Map([
      [
        "app",
        [
          { path: "/home/ana/work/app/src/x.ts", t: NOW - HOUR },
          { path: "/home/ana/work/app/a/f.ts", t: NOW - HOUR },
        ],
      ],
      ["src", [{ path: "/home/ana/work/app/src/x.ts", t: NOW - 2 * HOUR }]],
      ["b", [{ path: "/home/ana/work/app/b/f.ts", t: NOW - HOUR }]],
      ["old", [{ path: "/home/ana/work/app/src/x.ts", t: NOW - 4 * HOUR }]],
      ["ahead", [{ path: "/home/ana/work/app/src/x.ts", t: NOW + HOUR / 6 }]],
      ["twin", [{ path: "/home/ana/work/app/src/x.ts", t: NOW - HOUR }]],
    ]);
    const others = [
      { id: "app", name: "App", conv: "c1" },
      { id: "src", name: "Src", conv: "c2" },
      { id: "b", name: "B", conv: "c3" },
      { id: "old", name: "Old", conv: "c4" },
      { id: "ahead", name: "Ahead", conv: "c5" },
      { id: "twin", name: "Twin", conv: "c1" },
    ];
    expect(fileOverlaps({ id: "app", conv: "c1" }, others, files, NOW, "/home/ana")).toEqual([
      { file: "~/work/app/src/x.ts", also: ["Src"] },
    ]);
  });
});
