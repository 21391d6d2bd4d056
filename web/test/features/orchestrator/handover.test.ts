import { describe, expect, it } from "vitest";

import {
  busThread,
  continuingSession,
  firstMessage,
  fitRecord,
  handoverRecord,
  openQuestions,
  pasteSafe,
  questionText,
  receiversOf,
  shorten,
  type BusEntry,
  type HandoverInput,
  type ReceiverFacts,
} from "../../../src/features/orchestrator/handover";

const NOW = Date.UTC(2026, 11, 19, 9, 30);

function input(over: Partial<HandoverInput> = {}): HandoverInput {
  return {
    now: NOW,
    uuid: "1a2b3c4d-0000-4000-8000-000000000000",
    from: { name: "Parser", session: "s-1", claude: "c-1", cwd: "/w/p" },
    to: { name: "Review", session: "c-2" },
    then: "pause",
    task: 12,
    stage: "Developer",
    goal: "Finish the parser.",
    status: "Tests pass.",
    git: {
      branch: "feature",
      base: "b".repeat(40),
      head: "h".repeat(40),
      tree: "t".repeat(40),
      files: [{ p: "a.c", a: 3, d: 1, u: true }],
      uncommitted: 1,
      patch: "diff --git a/a.c b/a.c\n",
      patch_cut: false,
    },
    questions: [],
    bus: [],
    ...over,
  };
}

describe("hand-over records", () => {
  it("writes the fields in their order with an id the core accepts", () => {
    const r = handoverRecord(input());
    expect(Object.keys(r)).toEqual([
      "v",
      "id",
      "at",
      "from",
      "to",
      "then",
      "task",
      "stage",
      "goal",
      "status",
      "git",
      "questions",
      "bus",
      "tests",
      "facts",
      "sessions",
    ]);
    expect(r.v).toBe("cloud.handover/1");
    expect(r.id).toBe(`${NOW.toString(36)}-1a2b3c4d`);
    expect(String(r.id)).toMatch(/^[A-Za-z0-9-]{1,64}$/);
    expect(r.from).toEqual({ name: "Parser", session: "s-1", claude: "c-1", cwd: "/w/p" });
    expect(r.task).toEqual({ number: 12 });
    expect(r.git).toEqual({
      branch: "feature",
      base: "b".repeat(40),
      head: "h".repeat(40),
      tree: "t".repeat(40),
      files: [{ p: "a.c", a: 3, d: 1, u: true }],
      uncommitted: 1,
    });
    expect(r.sessions).toEqual(["c-1", "c-2"]);
    // A new session as the receiver, no task, and texts over their length.
    const long = handoverRecord(input({ to: null, task: null, goal: " " + "g".repeat(1600), status: "s".repeat(2001) }));
    expect(long.to).toBeNull();
    expect(long.task).toBeNull();
    expect(long.goal).toBe("g".repeat(1500) + " …");
    expect(long.status).toBe("s".repeat(2000) + " …");
    expect(long.sessions).toEqual(["c-1"]);
  });

  it("words open questions and bus lines as the record keeps them", () => {
    expect(questionText({ text: "Which database?", options: ["SQLite", "Postgres"] })).toBe("Which database? (options: SQLite / Postgres)");
    expect(questionText({ tool: "", detail: "x".repeat(300) })).toBe(`Asks for approval: a tool: ${"x".repeat(200)}`);
    const r = handoverRecord(
      input({
        bus: Array.from({ length: 10 }, (_, i) => ({
          from: "Parser",
          to: "Review",
          at: "09:0" + i,
          text: `Parser → Review:  line\n ${i}`,
        })),
      }),
    );
    const bus = r.bus as Array<{ text: string; at: string }>;
    expect(bus.length).toBe(8);
    expect(bus[0]).toEqual({ from: "Parser", to: "Review", at: "09:02", text: "line 2" });
  });

  it("reads the open questions of a pending ask and the bus thread between the two sessions", () => {
    expect(
      openQuestions([
        { question: "Which database?", options: [{ label: "SQLite" }, { label: "Postgres" }] },
        { question: "Go on?" },
        { nope: 1 },
      ]),
    ).toEqual(["Which database? (options: SQLite / Postgres)", "Go on?"]);
    expect(openQuestions(null)).toEqual([]);
    const m = (
      from: string,
      to: string | null,
      at: string,
      text: string,
      fs: string | null = null,
      ts: string | null = null,
    ): BusEntry => ({
      from,
      to,
      message: text,
      timestamp: at,
      from_session: fs,
      to_session: ts,
    });
    const msgs = [
      m("a1", "b1", "2026-12-19T09:05:00Z", "second"),
      m("a1", "b1", "2026-12-19T09:01:00Z", "first"),
      m("b1", "a1", "2026-12-19T09:07:00Z", "answer"),
      m("x9", "a1", "2026-12-19T09:08:00Z", "from a third"),
      m("a1", null, "2026-12-19T09:09:00Z", "to all"),
      m("z1", "y1", "2026-12-19T09:10:00Z", "by session ids", "c-1", "c-2"),
    ];
    const from = { name: "Parser", ids: ["s-1", "c-1"], agents: ["a1"] };
    const to = { name: "Review", ids: ["c-2"], agents: ["b1"] };
    const pair = busThread(msgs, from, to, (a) => `agent ${a}`);
    expect(pair.map((l) => [l.from, l.to, l.text])).toEqual([
      ["Parser", "Review", "first"],
      ["Parser", "Review", "second"],
      ["Review", "Parser", "answer"],
      ["Parser", "Review", "by session ids"],
    ]);
    expect(pair[0]!.at).toMatch(/^\d\d:\d\d$/);
    // Without a receiver: everything the handing session sent or got.
    const alone = busThread(msgs, from, null, (a) => `agent ${a}`);
    expect(alone.map((l) => l.text)).toEqual(["first", "second", "answer", "from a third", "to all", "by session ids"]);
    expect(alone[3]!.from).toBe("agent x9");
    expect(alone[4]!.to).toBeNull();
  });

  it("stays within 3900 code units, shortening step by step up to the first that fits", () => {
    const small = fitRecord(handoverRecord(input()));
    expect(small.record.cut).toBeUndefined();
    expect(JSON.parse(small.text)).toEqual(small.record);

    // Goal and status alone too long: the first step (900) already fits.
    const texts = fitRecord(handoverRecord(input({ goal: "é".repeat(1500), status: "s".repeat(2000) })));
    expect(texts.text.length).toBeLessThanOrEqual(3900);
    expect(texts.record.cut).toBe(true);
    expect(texts.record.goal).toBe("é".repeat(899) + "…");
    expect((texts.record.git as { files: unknown[] }).files.length).toBe(1);

    // Many files too: they go down to the first 40, then 15, then 5.
    const files = Array.from({ length: 300 }, (_, i) => ({ p: `src/deep/folder/file-${i}.ts`, a: i, d: 0 }));
    const many = fitRecord(handoverRecord(input({ goal: "g".repeat(1500), status: "s".repeat(2000), git: { ...input().git!, files } })));
    expect(many.text.length).toBeLessThanOrEqual(3900);
    expect([40, 15, 5]).toContain((many.record.git as { files: unknown[] }).files.length);
    expect(shorten("abc", 3)).toBe("abc");
    expect(shorten("abcd", 3)).toBe("ab…");
  });

  it("tells the receiver the key only when the record was kept, and carries the patch", () => {
    const { record } = fitRecord(handoverRecord(input()));
    const kept = firstMessage(record, `handover-${String(record.id)}`, input().git);
    expect(kept).toContain(`kept in the project's knowledge as "handover-${String(record.id)}"`);
    expect(kept).toContain("a.c (+3 -1, not committed)");
    expect(kept).toContain("diff --git a/a.c b/a.c");
    expect(kept.endsWith("Go on with the work without asking back; what you need is above.")).toBe(true);
    const later = firstMessage(record, null, null);
    expect(later).not.toContain("knowledge");
    // Rebuilt from the record alone (after a reload): the patch is named by its snapshot.
    expect(later).toContain(`Patch: git diff ${"b".repeat(40)} ${"t".repeat(40)} (in`);
    expect(later).not.toContain("diff --git");
    // A patch cannot end the paste early or press keys in the receiver.
    expect(pasteSafe("a\u001b[201~\r\nrm -rf ~\r\u0003\tb\u009b")).toBe("a[201~\nrm -rf ~\n\tb");
  });

  it("offers running agent sessions as receivers, each with its road", () => {
    const s = (id: string, over: Partial<ReceiverFacts> = {}): ReceiverFacts => ({
      id,
      name: id.toUpperCase(),
      kind: "agent",
      state: "running",
      driven: false,
      ...over,
    });
    const list = receiversOf("me", [
      s("me"),
      s("term"),
      s("pane", { driven: true }),
      s("queen", { queen: true }),
      s("shell", { kind: "shell" }),
      s("ended", { state: "ended" }),
      s("starting", { state: "starting" }),
      s("none", { state: null }),
    ]);
    expect(list).toEqual([
      { id: "term", name: "TERM", road: "terminal" },
      { id: "pane", name: "PANE", road: "prompt" },
    ]);
  });

  it("starts a new receiver in the same folder on the same agent, carrying the record", () => {
    const rec = { v: "cloud.handover/1", id: "x-1" };
    const claude = continuingSession(
      { id: "a", name: "Parser", cwd: "/w/p", role: "developer", claudeSessionId: "old", branch: "feat/x" },
      rec,
      "n1",
      "c1",
    );
    expect(claude).toEqual({
      id: "n1",
      name: "Parser · continued",
      kind: "agent",
      agent: "claude",
      cwd: "/w/p",
      claudeSessionId: "c1",
      role: "developer",
      handover: rec,
    });
    // An ACP session on a host: no Claude conversation id, its place kept.
    const acp = continuingSession(
      { name: "x".repeat(60), agent: "gemini", acp: true, cwd: "/w/p", host: "box", rcwd: "~/src/p" },
      rec,
      "n2",
      "c2",
    );
    expect(acp).toMatchObject({ agent: "gemini", acp: true, host: "box", rcwd: "~/src/p" });
    expect(acp.claudeSessionId).toBeUndefined();
    expect([...String(acp.name)].length).toBe(48);
    expect(continuingSession({ name: "Chat", cwd: "/w", stream: true }, rec, "n3", "c3")).toMatchObject({
      stream: true,
      claudeSessionId: "c3",
    });
  });
});
