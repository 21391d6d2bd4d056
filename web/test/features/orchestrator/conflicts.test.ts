import { describe, expect, it } from "vitest";
import {
  type ConflictInput,
  type ConflictSession,
  boardClaims,
  busTopics,
  claimPhraseFound,
  detectConflicts,
  quoteText,
  taskLabel,
} from "../../../src/features/orchestrator/conflicts";

const H = 3600_000;
const NOW = 10 * H;

function world(sessions: ConflictSession[], extra: Partial<ConflictInput> = {}): ConflictInput {
  return { now: NOW, sessions, files: {}, claims: [], messages: [], titles: {}, ...extra };
}
const s = (key: string, name: string, more: Partial<ConflictSession> = {}): ConflictSession => ({
  key,
  name,
  role: "Developer",
  conv: `c-${key}`,
  project: "web",
  ...more,
});

describe("conflicts: tasks", () => {
  it.each([
    ["Developer", "Code reviewer", 0],
    ["Tester", "Tester", 1],
    ["Tester", "Security reviewer", 0],
    ["Developer", "Developer", 1],
  ])("%s and %s on one task give %i conflicts", (r1, r2, n) => {
    const out = detectConflicts(world([s("a", "Alpha", { role: r1, task: 12 }), s("b", "Beta", { role: r2, task: 12 })]));
    expect(out).toHaveLength(n);
    if (n) expect(out[0]!.level).toBe("high");
  });

  it("two sessions of one Claude conversation never conflict", () => {
    expect(detectConflicts(world([s("a", "Alpha", { task: 3, conv: "same" }), s("b", "Beta", { task: 3, conv: "same" })]))).toEqual([]);
  });

  it("the claim holder keeps the task; without one the earlier starter does, and a session without files hands over", () => {
    const withClaim = detectConflicts(
      world([s("a", "Alpha", { task: 7, since: 1 }), s("b", "Beta", { task: 7, since: 5 })], {
        claims: [{ task: 7, project: "web", title: "Login   page", holder: "b" }],
      }),
    )[0]!;
    expect(withClaim.why).toBe('Alpha and Beta both work on task #7 "Login page" in web (Beta holds the claim).');
    expect(withClaim.suggest).toMatchObject({ action: "handover", keep: "Beta", hand_over: "Alpha" });
    expect(withClaim.suggest.messages[0]!.to).toBe("Alpha");
    expect(withClaim.suggest.messages[0]!.text).toContain("keeps it (it holds the claim)");

    const bySince = detectConflicts(world([s("a", "Alpha", { task: 7 }), s("b", "Beta", { task: 7, since: 5 })]))[0]!;
    expect(bySince.suggest).toMatchObject({ keep: "Beta", hand_over: "Alpha" });
    expect(bySince.suggest.messages[1]!.text).toContain("Alpha also worked on task #7 in web");
  });
});

describe("conflicts: the task board's claims", () => {
  it("takes the active claims whose holder is a live session, and the board's titles", () => {
    const live = [
      { key: "a", conv: "c-a" },
      { key: "b", conv: "c-b" },
    ];
    const later = new Date(NOW + H).toISOString();
    const board = boardClaims(
      "web",
      [
        { number: 7, title: "Login page", claim_until: later, holder_agent: "agent-x", claims: [{ session: "c-b" }] },
        { number: 8, title: "Old", claim_until: new Date(NOW - H).toISOString(), holder_agent: "a" },
        { number: 9, title: "Released", claims: [{ agent: "a", released_at: "2026-01-01" }] },
        { number: 10, title: "By key", claims: [{ agent: "a" }] },
        { number: 11, title: "Stranger", claims: [{ agent: "someone" }] },
      ],
      live,
      NOW,
    );
    expect(board.claims).toEqual([
      { task: 7, project: "web", title: "Login page", holder: "b" },
      { task: 10, project: "web", title: "By key", holder: "a" },
    ]);
    expect(board.titles["8"]).toBe("Old");
    // A session started on the task the other holds meets it there.
    const [pair] = detectConflicts(world([s("a", "Alpha", { task: 7, project: "web" }), s("b", "Beta", { conv: "c-b" })], board));
    expect(pair!.why).toBe('Alpha and Beta both work on task #7 "Login page" in web (Beta holds the claim).');
  });

  it("finds a claim held under an agent id through the agent registry", () => {
    const board = boardClaims("web", [{ number: 12, title: "Parser", claims: [{ agent: "agent-7" }] }], [{ key: "a", conv: "c-a" }], NOW, [
      { agent_id: "agent-7", session: "c-a", app_session: null },
    ]);
    expect(board.claims).toEqual([{ task: 12, project: "web", title: "Parser", holder: "a" }]);
  });
});

describe("conflicts: files", () => {
  it("counts files both changed within three hours, never scratchpad ones", () => {
    const two = [s("a", "Alpha"), s("b", "Beta")];
    const at = (t: number, path = "web/src/app.ts") => ({ a: [{ path, t }], b: [{ path, t }] });
    const medium = detectConflicts(world(two, { files: at(NOW - 2 * H) }));
    expect(medium).toHaveLength(1);
    expect(medium[0]).toMatchObject({ level: "medium", why: "Alpha and Beta both changed web/src/app.ts in the last 3 h." });
    expect(medium[0]!.suggest.messages[0]!.text).toBe(
      "Heads-up: you and Beta both changed web/src/app.ts lately. Settle on the bus with Beta (ctx_agent post to_agent Beta) who owns it before your next change; the other one stays off it or builds on the owner's commit.",
    );
    expect(detectConflicts(world(two, { files: at(NOW - 4 * H) }))).toEqual([]);
    // A time still ahead of now (a clock running fast) does not count yet.
    expect(detectConflicts(world(two, { files: at(NOW + 10 * 60_000) }))).toEqual([]);
    expect(detectConflicts(world(two, { files: at(NOW - H, "web/scratchpad/notes.md") }))).toEqual([]);
  });

  it("lists three files and how many more", () => {
    const paths = ["a.ts", "b.ts", "c.ts", "d.ts", "e.ts"].map((p) => ({ path: p, t: NOW - H }));
    const out = detectConflicts(world([s("a", "Alpha"), s("b", "Beta")], { files: { a: paths, b: paths } }));
    expect(out[0]!.reasons[0]!.text).toBe("both changed a.ts, b.ts, c.ts and 2 more in the last 3 h");
  });
});

describe("conflicts: bus", () => {
  it.each([
    ["I'll take #12", true],
    ["I will not touch #12", false],
    ["I'll leave #12 to you", false],
    ["I won't do it", false],
    ["working on parser.rs now", true],
    ["Ich übernehme #4", true],
    ["Will look later", false],
    ["I don't own that", false],
    ["plan: refactor parser.rs", true],
    ["plan:refactor parser.rs", false],
    // Only the straight apostrophe is the phrase's.
    ["I\u2019ll take #12", false],
  ])("claim phrase in %j: %s", (text, found) => {
    expect(claimPhraseFound(text)).toBe(found);
  });

  it("finds task numbers and file names as topics", () => {
    expect(busTopics("fixed #12 and src/lib/parser.rs:40, not &#13; or issue#9x or a.txt")).toEqual(["#12", "parser.rs"]);
    // A file that ends the sentence is named all the same; a longer name is not that file.
    expect(busTopics("I'll take parser.rs.")).toEqual(["parser.rs"]);
    expect(busTopics("see lib/view.ts:12. Then main.rs.bak")).toEqual(["view.ts"]);
    expect(busTopics("#12é and é#13 are no tasks")).toEqual([]);
    // The whole last component: letters of any script, a dot file, the file a path ends in.
    expect(busTopics("I'll fix src/über.rs, ./.eslintrc.json and node_modules/x.js/index.ts")).toEqual([
      "über.rs",
      ".eslintrc.json",
      "index.ts",
    ]);
  });

  it("cuts titles and quotes by characters, never inside one", () => {
    expect(taskLabel(7, "web", "\u{20000}".repeat(70))).toBe(`#7 "${"\u{20000}".repeat(59)}…" in web`);
    expect(quoteText("\u{1F600}".repeat(150))).toBe(`${"\u{1F600}".repeat(139)}…`);
    expect(quoteText("\u{1F600}".repeat(140))).toBe("\u{1F600}".repeat(140));
  });

  const msg = (from: string, text: string, t = NOW - H, to?: string) => ({ from, text, t, ...(to ? { to } : {}) });

  it("a task mentioned without a claim is no conflict; claimed by both it is high", () => {
    const two = [s("a", "Alpha"), s("b", "Beta")];
    expect(detectConflicts(world(two, { messages: [msg("a", "looking at #12"), msg("b", "#12 is odd")] }))).toEqual([]);
    const out = detectConflicts(world(two, { messages: [msg("a", "I'll take #12"), msg("b", "I'm taking #12 now")] }));
    expect(out).toHaveLength(1);
    expect(out[0]!.reasons[0]).toMatchObject({ kind: "bus_claim", task: 12, text: "both said on the bus they take task #12 in web" });
    expect(out[0]!.reasons[0]!.quotes).toEqual([
      { name: "Alpha", said: "I'll take #12" },
      { name: "Beta", said: "I'm taking #12 now" },
    ]);
    const ahead = NOW + 10 * 60_000;
    expect(detectConflicts(world(two, { messages: [msg("a", "I'll take #12", ahead), msg("b", "I'll take #12", ahead)] }))).toEqual([]);
  });

  it("no bus claim when both already work on the task, or when one wrote to the other afterwards", () => {
    const onTask = [s("a", "Alpha", { task: 12 }), s("b", "Beta", { task: 12 })];
    const out = detectConflicts(world(onTask, { messages: [msg("a", "I'll take #12"), msg("b", "I'll take #12")] }));
    expect(out[0]!.reasons.map((r) => r.kind)).toEqual(["task"]);
    const two = [s("a", "Alpha"), s("b", "Beta")];
    const settled = [msg("a", "I'll take #12", NOW - 2 * H), msg("b", "I'll take #12", NOW - 2 * H), msg("b", "ok, yours", NOW - H, "a")];
    expect(detectConflicts(world(two, { messages: settled }))).toEqual([]);
  });

  it("a bus topic on a file both changed is left to the files reason; several topics merge into one reason", () => {
    const two = [s("a", "Alpha"), s("b", "Beta")];
    const files = { a: [{ path: "web/src/parser.rs", t: NOW - H }], b: [{ path: "web/src/parser.rs", t: NOW - H }] };
    const out = detectConflicts(world(two, { files, messages: [msg("a", "parser.rs is slow"), msg("b", "parser.rs again")] }));
    expect(out[0]!.reasons.map((r) => r.kind)).toEqual(["files"]);
    for (const name of ["über.rs", ".eslintrc.json"]) {
      const changed = { a: [{ path: `web/src/${name}`, t: NOW - H }], b: [{ path: `web/src/${name}`, t: NOW - H }] };
      const said = [msg("a", `${name} is slow`), msg("b", `see src/${name}`)];
      expect(detectConflicts(world(two, { files: changed, messages: said }))[0]!.why).toBe(
        `Alpha and Beta both changed web/src/${name} in the last 3 h.`,
      );
    }

    const topics = ["a.ts", "b.ts", "c.ts", "d.ts"];
    const many = detectConflicts(world(two, { messages: topics.flatMap((f) => [msg("a", `see ${f}`), msg("b", `see ${f}`)]) }));
    expect(many).toHaveLength(1);
    expect(many[0]!.level).toBe("low");
    expect(many[0]!.reasons).toHaveLength(1);
    expect(many[0]!.reasons[0]!.text).toBe("both posted about a.ts, b.ts, c.ts and 1 more on the bus");
    expect(many[0]!.reasons[0]!.files).toEqual(topics);
    expect(many[0]!.suggest.how).toMatch(/^Optional:/);
  });

  it("orders conflicts by level, then by names", () => {
    const three = [s("a", "Carl", { task: 1 }), s("b", "Bert", { task: 1 }), s("c", "Anna")];
    const f = [{ path: "x.ts", t: NOW - H }];
    const out = detectConflicts(world(three, { files: { a: f, c: f } }));
    expect(out.map((c) => [c.level, c.sessions.join(",")])).toEqual([
      ["high", "Carl,Bert"],
      ["medium", "Carl,Anna"],
    ]);
  });
});
