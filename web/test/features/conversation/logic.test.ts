import { describe, expect, it } from "vitest";
import {
  agentCard,
  pickerTypist,
  terminalCardKeys,
  archiveIdOf,
  callArg,
  LiveResults,
  resultReference,
  resultSummary,
  withLive,
  blocksOf,
  cardStatus,
  cardsLabel,
  charsText,
  diffLines,
  fileMentions,
  nextView,
  questionsOf,
  resultSourceNote,
  resultsBackoffMs,
  sameResults,
  sessionSubagentRows,
  pendingQuestion,
  turnLabel,
  turnState,
  type AgentCall,
  type SubagentRecord,
  type ToolResultEntry,
  type TranscriptItem,
  type TranscriptView,
} from "../../../src/features/conversation/logic";

const view = (over: Partial<TranscriptView> = {}): TranscriptView => ({
  items: [],
  context_tokens: 0,
  model: null,
  truncated: false,
  artifacts: [],
  pending_ask: null,
  turn_open: false,
  stamp: "1:1",
  ...over,
});

const call = (id: string): AgentCall => ({
  tool_use_id: id,
  description: `agent ${id}`,
  kind: "general-purpose",
  model: null,
  background: false,
});

const record = (over: Partial<SubagentRecord>): SubagentRecord => ({
  agent_id: "a1",
  tool_use_id: "t1",
  description: "Count",
  kind: "general-purpose",
  model: "m",
  effort: null,
  background: false,
  finished: false,
  depth: 1,
  started: 1000,
  updated: 5000,
  steps: 2,
  last_tool: ["Bash", "ls"],
  last_text: "There are 2 files.",
  ...over,
});

describe("polled answers", () => {
  it("keeps the held view on {same: true} and takes a new one otherwise", () => {
    const held = view();
    expect(nextView(held, { same: true })).toBe(held);
    const fresh = view({ stamp: "2:2" });
    expect(nextView(held, fresh)).toBe(fresh);
    expect(nextView(held, null)).toBeNull();
  });
});

describe("turn state", () => {
  it("is input while a question waits, else working or idle", () => {
    const ask = [{ question: "Which colour?", options: [{ label: "Red" }, { label: "Blue" }] }];
    expect(turnState(view({ pending_ask: ask, turn_open: true }))).toBe("input");
    expect(turnLabel(view({ pending_ask: ask }))).toBe("Waiting for you: Which colour?");
    expect(questionsOf(ask)[0]!.options).toEqual(["Red", "Blue"]);
    expect(turnState(view({ turn_open: true }))).toBe("working");
    expect(turnState(view({ pending_ask: [] }))).toBe("idle");
    expect(questionsOf({ questions: 1 })).toEqual([]);
  });

  it("names the first open question for the session list", () => {
    const cases: [unknown, string | null][] = [
      [[{ question: "Which colour?" }, { question: "Why?" }], "Which colour?"],
      [[{ options: ["a"] }, { question: "Second only" }], "Second only"],
      [[], null],
      [null, null],
    ];
    for (const [pending_ask, want] of cases) expect(pendingQuestion(view({ pending_ask }))).toBe(want);
    expect(pendingQuestion(null)).toBeNull();
  });
});

describe("sub-agent cards", () => {
  it("groups consecutive launches and matches records by tool use id", () => {
    const items: TranscriptItem[] = [
      { kind: "user", text: "go", ts: "", tools: [], from: null },
      { kind: "agent", text: "a", ts: "", tools: [], from: null, agent: call("t1") },
      { kind: "agent", text: "b", ts: "", tools: [], from: null, agent: call("t2") },
      { kind: "assistant", text: "ok", ts: "", tools: [], from: null },
    ];
    const blocks = blocksOf(items);
    expect(blocks.map((b) => b.kind)).toEqual(["item", "agents", "item"]);
    const calls = blocks[1]!.kind === "agents" ? blocks[1]!.calls : [];
    // The group keeps where its items stand, for the cards shown under them.
    expect(blocks[1]!.kind === "agents" ? blocks[1]!.at : []).toEqual([1, 2]);
    const now = 6000;
    const cards = calls.map((c) => agentCard(c, [record({ finished: true })], now));
    expect(cards[0]!.running).toBe(false);
    expect(cards[0]!.reply).toBe("There are 2 files.");
    expect(cards[0]!.elapsed).toBe("4s");
    expect(cards[1]!.record).toBeNull();
    expect(cards[1]!.step).toBe("Starting…");
    expect(cardsLabel(cards)).toBe("2 agents · 1 working");
    // A record not updated for ten minutes counts as done.
    expect(agentCard(call("t1"), [record({})], 5000 + 11 * 60 * 1000).running).toBe(false);

    // A launch without an id is matched like any other.
    expect(agentCard(call(""), [record({ tool_use_id: "" })], now).record).not.toBeNull();
  });
  it("shows the current step, and the step count only while running", () => {
    const rows: [SubagentRecord | null, number, string][] = [
      [null, 6000, "working · Starting…"],
      [record({}), 6000, "working · 5s · Bash ls · 2 steps"],
      [record({ finished: true }), 6000, "done · 4s · Bash ls"],
      [record({ finished: true, last_tool: null }), 6000, "done · 4s · Ended"],
    ];
    for (const [r, now, shown] of rows) expect(cardStatus(agentCard(call("t1"), r ? [r] : [], now))).toBe(shown);
  });
});

describe("a session's sub-agent rows", () => {
  it("lists the running and recent ones, newest 8, oldest start first", () => {
    const now = 10 * 60 * 1000;
    const at = (id: string, updated: number, over: Partial<SubagentRecord> = {}) =>
      record({ agent_id: id, description: `d${id}`, updated, ...over });
    // Newest start first, as `subagents` answers.
    const answer = [
      at("n", now - 1000, { last_tool: null, steps: 0, kind: "Explore", effort: "high", background: true }),
      at("d", now - 60_000, { finished: true, model: null, steps: 1 }),
      at("old", now - 4 * 60_000, { finished: true }),
      ...Array.from({ length: 8 }, (_, i) => at(`r${i}`, now - 2000)),
    ];
    const rows = sessionSubagentRows(answer, now);
    expect(rows).toHaveLength(8);
    expect(rows.map((r) => r.agentId)).toEqual(["r5", "r4", "r3", "r2", "r1", "r0", "d", "n"]);
    const [done, starting] = [rows[6]!, rows[7]!];
    expect(done).toMatchObject({ title: "dd", sub: "done", tip: "Ended\n1 step", running: false });
    expect(starting).toMatchObject({ sub: "m · working", tip: "Explore · m · high · background\nStarting\n0 steps" });
    expect(rows[0]!.tip).toBe("m\nBash ls\n2 steps");
    expect(sessionSubagentRows([at("gone", now - 5 * 60_000, { finished: true })], now)).toEqual([]);
  });
});

describe("diff lines", () => {
  it("skips headers, numbers lines and counts changes", () => {
    const text = [
      "diff --git a/x b/x",
      "index 1..2 100644",
      "--- a/x",
      "+++ b/x",
      "@@ -1,2 +1,2 @@ fn main",
      " keep",
      "-old",
      "+new",
      "\\ No newline at end of file",
      "@@ … diff cut at 400 KB — open the file for the rest @@",
    ].join("\n");
    const d = diffLines(text);
    expect(d.added).toBe(1);
    expect(d.removed).toBe(1);
    expect(d.lines.map((l) => l.kind)).toEqual(["sep", "ctx", "del", "add", "sep"]);
    expect(d.lines[0]!.text).toBe("fn main");
    expect(d.lines[3]!.line).toBe(2);
    expect(d.lines[4]!.text).toBe("… diff cut at 400 KB — open the file for the rest");
    expect(diffLines("@@ -0,0 +1,1 @@\n+a\n").lines[0]!.text).toBe("line 1");
  });
});

describe("large results kept out of the chat", () => {
  const entry = (id: string, size: number, archive: string | null = null): ToolResultEntry => ({
    id,
    tool: "Bash",
    arg: "make",
    size,
    summary: "",
    ts: "",
    archive,
    error: false,
  });
  it("replaces the list only when ids or sizes differ", () => {
    expect(sameResults([entry("a", 5000)], [{ ...entry("a", 5000), summary: "other" }])).toBe(true);
    expect(sameResults([entry("a", 5000)], [entry("a", 6000)])).toBe(false);
    expect(sameResults([entry("a", 5000)], [entry("a", 5000), entry("b", 4096)])).toBe(false);
  });
  it("waits 5 s after a failure, doubling up to 5 minutes", () => {
    expect([0, 1, 2, 3, 7, 20].map(resultsBackoffMs)).toEqual([0, 5000, 10000, 20000, 300000, 300000]);
  });
  it("notes where a result's text came from", () => {
    expect(resultSourceNote(entry("a", 1, "ab12"), { text: "", truncated: false, source: "archive" }, "2 min ago")).toBe(
      "1 chars · Ondrel archive · 2 min ago",
    );
    expect(resultSourceNote(entry("a", 5000, "ab12"), { text: "", truncated: true, source: "transcript" })).toBe(
      "5.0k chars · as the agent saw it · first 2M chars",
    );
    expect(resultSourceNote(entry("a", 1), { text: "", truncated: false, source: "transcript" })).toBe("1 chars");
    expect(resultSourceNote(entry("a", 1, "ab12"), { text: "", truncated: false, source: "memory" })).toBe("1 chars");
    expect([999, 4096, 2_500_000].map(charsText)).toEqual(["999 chars", "4.1k chars", "2.5M chars"]);
  });
});

describe("live copies of large results", () => {
  it("finds the archive id by the marker rules", () => {
    const cases: Array<[string, string | null]> = [
      ['see ctx_expand(id="abcd1234") for more', "abcd1234"],
      ["ctx_expand id=zz_9-x then", "zz_9-x"],
      ['ctx_expand(id="abc")', null],
      [`ctx_expand(id="${"a".repeat(65)}")`, null],
      [`ctx_expand(id="${"a".repeat(64)}")`, "a".repeat(64)],
      ['ctx_expand(id="ab") and later ctx_expand(id="good1")', "good1"],
      ["ctx_expand(id=plain99)", "plain99"],
    ];
    for (const [text, id] of cases) expect(archiveIdOf(text), text).toBe(id);
  });

  it("summarises past the companion tool's marker lines", () => {
    expect(resultSummary("\n[Original available as ...]\n--- head ---\nFull:  read /x\n  real line  \nmore")).toBe("real line");
    expect([...resultSummary("x".repeat(300))]).toHaveLength(140);
    // White space as the core counts it: U+0085 is trimmed, a byte-order mark is text.
    expect(resultSummary("\u0085\n\ufeff\n--- head ---")).toBe("\ufeff");
    expect(resultSummary("\u0085 real\u0085")).toBe("real");
    expect(callArg({ description: "d", command: "ls -l\nsecond" })).toBe("ls -l");
    expect(callArg({ command: "git status\r\nmore" })).toBe("git status");
    expect(callArg({ command: "a\rb" })).toBe("a\rb");
    expect(callArg(null)).toBe("");
  });

  it("keeps large or archived results per session within its limits", () => {
    const live = new LiveResults();
    const big = "y".repeat(4096);
    expect(live.add("s", { id: "small", tool: "Bash", arg: "", text: "y".repeat(4095), error: false, ts: "" })).toBe(false);
    expect(live.add("s", { id: "marked", tool: "Bash", arg: "", text: 'short ctx_expand(id="arch1")', error: false, ts: "" })).toBe(true);
    live.add("s", { id: "big", tool: "Bash", arg: "ls", text: big, error: true, ts: "t" });
    expect(live.entries("s").map((e) => [e.id, e.archive, e.size])).toEqual([
      ["marked", "arch1", 28],
      ["big", null, 4096],
    ]);
    expect(live.text("s", "big")).toEqual({ text: big, truncated: false, source: "memory" });
    expect(live.text("other", "big")).toBeNull();
    for (let i = 0; i < 205; i++) live.add("s", { id: `r${i}`, tool: "T", arg: "", text: big, error: false, ts: "" });
    expect(live.entries("s")).toHaveLength(200);
    expect(live.entries("s")[0].id).toBe("r5");
    const huge = "z".repeat(2_097_153);
    live.add("h", { id: "h1", tool: "T", arg: "", text: huge, error: false, ts: "" });
    expect(live.text("h", "h1")?.truncated).toBe(true);
    expect(live.text("h", "h1")?.text.length).toBe(2_097_152);
    // Sizes and cuts count characters: an emoji is one, not two.
    const emoji = "😀".repeat(2500);
    expect(live.add("e", { id: "few", tool: "T", arg: "", text: emoji, error: false, ts: "" })).toBe(false);
    live.add("e", { id: "many", tool: "T", arg: "", text: "😀".repeat(2_097_153), error: false, ts: "" });
    expect(live.entries("e")[0].size).toBe(2_097_153);
    expect(live.text("e", "many")).toMatchObject({ truncated: true });
    expect(live.text("e", "many")?.text.length).toBe(2 * 2_097_152);
    for (let i = 0; i < 70; i++) live.add(`x${i}`, { id: "a", tool: "T", arg: "", text: big, error: false, ts: "" });
    expect(live.entries("s")).toEqual([]);
    expect(live.entries("x69")).toHaveLength(1);
  });

  it("caps all copies at 32M characters, oldest first", () => {
    const live = new LiveResults();
    const two = "q".repeat(2_097_152);
    for (let i = 0; i < 17; i++) live.add(`s${i}`, { id: "a", tool: "T", arg: "", text: two, error: false, ts: "" });
    expect(live.size()).toBeLessThanOrEqual(33_554_432);
    expect(live.entries("s0")).toEqual([]);
    expect(live.entries("s16")).toHaveLength(1);
    // 34 MB of text: slow on a loaded machine.
  }, 30_000);

  it("lists live entries after the transcript's and references a result", () => {
    const e = (id: string, archive: string | null = null) => ({
      id,
      tool: "Bash",
      arg: "make",
      size: 5000,
      summary: "",
      ts: "",
      archive,
      error: false,
    });
    expect(withLive([e("a")], [e("a"), e("b")]).map((x) => x.id)).toEqual(["a", "b"]);
    expect(resultReference(e("a", "arch1"))).toBe('ctx_expand(id="arch1")');
    expect(resultReference(e("a"))).toBe("[the Bash result make, 5.0k chars, id a]");
  });
});

describe("fileMentions", () => {
  const named = (text: string) => fileMentions(text).map((m) => m.path);
  it.each([
    ["Edited src/app.ts:12:5 and notes.md.", ["src/app.ts:12:5", "notes.md"]],
    ["See ./lib/a.py:3, then (../b/c.rs).", ["./lib/a.py:3", "../b/c.rs"]],
    ["The log is /var/log/app.log:200!", ["/var/log/app.log:200"]],
    ["Look at `Makefile.am:4` and `x.cpp`", ["Makefile.am:4", "x.cpp"]],
    ["Version 1.2.3, e.g. this, Node.version", []],
    ["Mail me@example.com or visit https://example.com/a.js", []],
    ["Config lives in docs/setup.adoc", ["docs/setup.adoc"]],
  ])("%s", (text, want) => expect(named(text)).toEqual(want));

  it("marks where each mention starts and ends", () => {
    const text = "Open a/b.ts:7 now";
    const [m] = fileMentions(text);
    expect(text.slice(m.start, m.end)).toBe("a/b.ts:7");
  });
});

describe("answers typed into Claude Code's picker in a terminal", () => {
  const colour = { question: "Which colour?", options: [{ label: "Red" }, { label: "Blue" }] };
  const sizes = { question: "Which sizes?", multiSelect: true, options: [{ label: "S" }, { label: "M" }, { label: "L" }] };
  const right = "\x1b[C";
  it.each([
    ["one option of one question submits by its number", [colour], [{ picks: [1], other: null }], ["2"], null],
    [
      "an own answer: the number after the options, the text, Enter",
      [colour],
      [{ picks: [], other: " Green\n tint " }],
      ["3", "Green tint", "\r"],
      null,
    ],
    ["options of a question of several answers, then Submit", [sizes], [{ picks: [0, 2], other: null }], ["1", "3", right], "\r"],
    [
      "two questions, the second with an option and its own answer",
      [colour, sizes],
      [
        { picks: [0], other: null },
        { picks: [1], other: "XL" },
      ],
      ["1", "2", "4", "XL", "\r", "\r"],
      "\r",
    ],
  ])("%s", (_, qs, answers, keys, submit) => {
    expect(terminalCardKeys(qs, answers)).toEqual({ keys, submit });
  });
});

describe("typing into a terminal's picker", () => {
  // A clock the test moves: sleeping advances it, and the terminal "draws"
  // at the times the test sets after each key.
  function rig(drawAfter: (key: string) => number | null) {
    let t = 0;
    let listener: (() => void) | null = null;
    const draws: number[] = [];
    const typed: Array<[string, number]> = [];
    const typist = pickerTypist(
      async (keys) => {
        typed.push([keys, t]);
        const d = drawAfter(keys);
        if (d !== null) draws.push(t + d);
      },
      (fn) => {
        listener = fn;
        return () => (listener = null);
      },
      100,
      2000,
      () => t,
      async (ms) => {
        t += ms;
        for (const at of draws.filter((x) => x <= t)) {
          draws.splice(draws.indexOf(at), 1);
          listener?.();
        }
      },
    );
    return { typist, typed, stopped: () => listener === null };
  }

  it("types each key once the picker has drawn its answer and gone quiet, at most the cap apart", async () => {
    // Drawn 50 ms after each key: the next waits for the drawing and 100 ms of quiet.
    const quick = rig(() => 50);
    for (const k of ["1", "2", "3"]) await quick.typist.type(k);
    expect(quick.typed.map(([k]) => k)).toEqual(["1", "2", "3"]);
    const gaps = quick.typed.slice(1).map(([, at], i) => at - quick.typed[i]![1]);
    for (const g of gaps) expect(g).toBeGreaterThanOrEqual(150);
    for (const g of gaps) expect(g).toBeLessThan(400);
    // A busy program that draws its answer only after 1.5 s: the next key waits for it.
    const slow = rig(() => 1500);
    await slow.typist.type("1");
    await slow.typist.type("\r");
    expect(slow.typed[1]![1]).toBeGreaterThanOrEqual(1600);
    // Nothing drawn at all: the next key goes at the cap.
    const silent = rig(() => null);
    await silent.typist.type("1");
    await silent.typist.type("2");
    expect(silent.typed[1]![1]).toBeGreaterThanOrEqual(2000);
    expect(silent.typed[1]![1]).toBeLessThan(2100);
    silent.typist.stop();
    expect(silent.stopped()).toBe(true);
  });
});
