import { describe, expect, it } from "vitest";

import {
  changedRoot,
  displaySource,
  entriesFoot,
  filterFacts,
  forgetKey,
  groupOf,
  kindLabel,
  knowledgeSources,
  knowledgeToolLimit,
  knowledgeToolResult,
  memoryMatches,
  memoryToolResult,
  newestFirst,
  teachMessage,
  teachRules,
  teachSentText,
  normRoot,
  nothingLeftText,
  panelFacts,
  queueAdd,
  queueRemove,
  readForgetQueue,
  sourceLine,
  sourcesFoot,
  wakeRecords,
  withheldNote,
  type Fact,
  type MemoryAnswer,
} from "../../../src/features/knowledge/logic";

const fact = (over: Partial<Fact> = {}): Fact => ({
  text: "t",
  category: "fact",
  key: null,
  status: "verified",
  reason: null,
  source: "a.c",
  source_kind: "code",
  updated: "2025-01-01",
  auto: false,
  ...over,
});

describe("knowledge facts", () => {
  it("orders the session panel by rank, leaving measured facts out", () => {
    const facts = [
      fact({ text: "old verified", updated: "2024" }),
      fact({ text: "measured", auto: true, status: "conflicting" }),
      fact({ text: "gotcha", category: "gotcha", status: "provisional" }),
      fact({ text: "contested", status: "conflicting", updated: "2020" }),
      fact({ text: "decision", category: "decision", updated: "2021" }),
    ];
    expect(panelFacts(facts).map((f) => f.text)).toEqual(["contested", "decision", "gotcha"]);
    expect(panelFacts([fact({ auto: true })])).toEqual([]);
  });

  it("filters by words across kind, source and key, and by kind", () => {
    const facts = [
      fact({ text: "Never edit generated files", category: "gotcha", updated: "2025-02" }),
      fact({ text: "Tabs only", category: "gotcha", updated: "2025-03" }),
      fact({ text: "Port 8080", key: "net-port", source: "Cloud  alpha", source_kind: "cloud" }),
    ];
    expect(kindLabel("gotcha", facts)).toBe("Gotchas 2");
    expect(kindLabel("decision", facts)).toBe("Decisions");
    expect(filterFacts(facts, "", "gotcha").map((f) => f.text)).toEqual(["Tabs only", "Never edit generated files"]);
    expect(filterFacts(facts, "GOTCHA", "all")).toHaveLength(2);
    expect(filterFacts(facts, "team alpha net-port", "all").map((f) => f.text)).toEqual(["Port 8080"]);
    expect(displaySource(facts[2]!)).toBe("Team · alpha");
    expect(nothingLeftText("x", "all")).toBe("Nothing matches.");
    expect(nothingLeftText("", "decision")).toBe("No decisions yet.");
    expect(nothingLeftText(" ", "all")).toBe("Nothing known yet.");
  });

  it("notes what the entries view leaves out", () => {
    const facts = Array.from({ length: 200 }, () => fact());
    expect(entriesFoot({ ok: true, facts, total: 300, auto_captured: 0 })).toBe("Newest 200 of 300.");
    expect(entriesFoot({ ok: true, facts, total: 200, auto_captured: 4 })).toBe("4 automatic file-read notes left out.");
  });

  it("compares roots with runs of slashes collapsed", () => {
    expect(normRoot("//a//b/")).toBe("/a/b");
    expect(normRoot("/")).toBe("/");
    expect(changedRoot({ type: "knowledge_changed", data: { project_root: "/p" }, project_root: "/w" })).toBe("/w");
    expect(changedRoot({ type: "knowledge_changed", data: { project_root: "/p" }, project_root: null })).toBeNull();
  });

  it("answers the Orchestrator's knowledge tool", () => {
    expect([undefined, 0, 1000, 3.7, 2.9, -5, -0.5, 0.5, "5", "x"].map(knowledgeToolLimit)).toEqual([40, 40, 200, 3, 2, 1, 1, 40, 40, 40]);
    const answer = {
      ok: true,
      total: 2,
      matched: 1,
      counts: {},
      vaults: ["alpha"],
      facts: [fact({ source: "Cloud alpha", source_kind: "cloud", auto: true, reason: "no source" })],
    };
    const r = knowledgeToolResult("/p", answer, null);
    expect(r.facts).toEqual([
      {
        text: "t",
        kind: "fact",
        status: "verified",
        why: "no source",
        measured: true,
        vault: true,
        source: "Team · alpha",
        updated: "2025-01-01",
      },
    ]);
    expect(r.cloud_vaults).toEqual(["alpha"]);
    expect(knowledgeToolResult("/p", { ok: true, facts: [] }, "x").why).toBe("Nothing matches.");
    expect(knowledgeToolResult("/p", { ok: false, facts: [] }, null)).toEqual({
      known: false,
      project: "/p",
      why: "Ondrel did not answer.",
    });
  });
});

describe("the Orchestrator's memory", () => {
  const answer: MemoryAnswer = {
    ok: true,
    total: 3,
    facts: [
      { id: "decision/release", category: "Decision", key: "release", text: "Releases only with my go", updated: "2025-01" },
      { category: "logbook", key: "l", text: "Shipped", updated: "2025-03" },
      { category: "agent", key: "a", text: "Fast", updated: "2025-02" },
    ],
  };

  it("groups entries and searches them", () => {
    expect(groupOf(answer.facts[0]!).label).toBe("About you");
    expect(groupOf(answer.facts[1]!).label).toBe("Episodes");
    expect(memoryMatches(answer.facts[0]!, "release GO")).toBe(true);
    expect(memoryMatches(answer.facts[0]!, "release stop")).toBe(false);
    expect(forgetKey(answer.facts[0]!)).toBe("m:decision/release");
    expect(forgetKey({ category: "agent", key: "a" })).toBe("m:agent/a");
  });

  it("answers cloud_memory", () => {
    const r = memoryToolResult(answer, "Person", "");
    expect(r.matched).toBe(1);
    expect(memoryToolResult(answer, undefined, "").matched).toBe(3);
    for (const kind of ["people", "", 5, true])
      expect(() => memoryToolResult(answer, kind, "")).toThrow("kind is person, agent, reminder, episode, other or all.");
    expect(memoryToolResult({ ok: false, needs_update: true, facts: [], total: 0 }, "all", "").why).toContain("Local Read v1");
    expect(withheldNote({ ok: true, facts: [], total: 0, withheld: true, reason: "  a \n b " })).toBe("Some records were withheld (a b)");
  });

  it("orders newest first by plain text order, a missing time last", () => {
    const order = (times: Array<string | undefined>) => newestFirst(times.map((updated) => ({ updated }))).map((f) => f.updated);
    // Code units, not the locale's collation: a lower-case "t" sorts after "T".
    expect(order(["2025-05-01T11:00:00Z", undefined, "2025-05-01t10:00:00Z"])).toEqual([
      "2025-05-01t10:00:00Z",
      "2025-05-01T11:00:00Z",
      undefined,
    ]);
    expect(order(["2025-05-01T10:00:00-02:00", "2025-05-01T10:00:00+02:00"])).toEqual([
      "2025-05-01T10:00:00-02:00",
      "2025-05-01T10:00:00+02:00",
    ]);
  });

  it("leaves an entry being forgotten out of her tool and her wake", () => {
    const hidden = (f: { key?: string }) => f.key === "release";
    const tool = memoryToolResult(answer, "all", "", hidden);
    expect([tool.matched, tool.total]).toEqual([2, 3]);
    expect((tool.facts as Array<{ key: string }>).map((f) => f.key)).toEqual(["l", "a"]);
    expect(wakeRecords(answer, hidden).records.map((r) => r.key)).toEqual(["l", "a"]);
    expect(wakeRecords(answer).records).toHaveLength(3);
  });

  it("keeps the forget queue bounded and readable", () => {
    expect(readForgetQueue("not json")).toEqual([]);
    expect(readForgetQueue('[{"category":"a","key":"b"},{"key":1}]')).toEqual([{ category: "a", key: "b" }]);
    let q = queueAdd([], { category: "a", key: "b" });
    q = queueAdd(q, { category: "a", key: "b" });
    expect(q).toHaveLength(1);
    for (let i = 0; i < 120; i++) q = queueAdd(q, { category: "c", key: String(i) });
    expect(q).toHaveLength(100);
    expect(queueRemove(q, { category: "c", key: "119" })).toHaveLength(99);
  });
});

describe("the Sources view", () => {
  const facts = [
    fact({ text: "open", source: "src/db.rs#open", category: "decision", updated: "2025-03-01" }),
    fact({ text: "close", source: "src/db.rs#close", category: "gotcha", status: "conflicting" }),
    fact({ text: "lock", source: "src/db.rs", category: "gotcha", updated: "2025-02-01" }),
    fact({ text: "main", source: "src/main.rs", updated: "2025-06-01" }),
    fact({ text: "shared", source: "Cloud  acme/app", source_kind: "cloud" }),
    fact({ text: "issue", source: "github · issues · 12", source_kind: "provider" }),
    fact({ text: "orphan", source: "unknown", source_kind: "none" }),
    fact({ text: "odd kind", source: "x", source_kind: "something-new" }),
  ];

  it("groups by kind of source in a fixed order, code by its file, the largest source first", () => {
    const groups = knowledgeSources(facts);
    expect(groups.map((g) => [g.label, g.count])).toEqual([
      ["Team", 1],
      ["Code", 4],
      ["Issues, reviews and pipelines", 1],
      ["No source given", 2],
    ]);
    const code = groups[1]!.rows;
    expect(code.map((r) => [r.name, r.count, r.updated])).toEqual([
      ["src/db.rs", 3, "2025-03-01"],
      ["src/main.rs", 1, "2025-06-01"],
    ]);
    expect(sourceLine(code[0]!)).toBe("3 entries · 1 decision, 2 gotchas · 1 conflicting");
    expect(sourceLine(code[1]!)).toBe("1 entry · 1 fact");
    // The team's vault under the name the entries show, not the tool's "Cloud" word.
    expect(groups[0]!.rows[0]!.name).toBe("Team · acme/app");
    // A kind the app does not know counts as no source, and its row is its own.
    expect(groups[3]!.rows.map((r) => r.name).sort()).toEqual(["unknown", "x"]);
  });

  it("says when only the newest entries were counted", () => {
    expect(sourcesFoot({ ok: true, facts: [fact(), fact()], total: 300 })).toBe("Counted over the newest 2 of 300 entries.");
    expect(sourcesFoot({ ok: true, facts: [fact()], total: 1 })).toBe("");
    expect(sourcesFoot({ ok: true, facts: [fact()] })).toBe("");
  });
});

describe("teaching the Orchestrator", () => {
  it("takes one rule a line, without bullets or blank lines, and asks her to store each", () => {
    const rules = teachRules("- Releases only with my go\n\n  • Write in British English  \n* short keys\nNo force pushes");
    expect(rules).toEqual(["Releases only with my go", "Write in British English", "short keys", "No force pushes"]);
    expect(teachRules(" \n - \n")).toEqual([]);
    const text = teachMessage(rules.slice(0, 2));
    expect(text.startsWith("Teach the Orchestrator — rules I typed myself. Store each as its own entry")).toBe(true);
    expect(text.endsWith("Nothing else.\n- Releases only with my go\n- Write in British English")).toBe(true);
    expect([teachSentText(1), teachSentText(3)]).toEqual(["Sent 1 rule to the Orchestrator.", "Sent 3 rules to the Orchestrator."]);
  });
});
