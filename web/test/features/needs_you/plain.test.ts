import { describe, expect, it } from "vitest";

import { conflictFacts, readItems, resolvedTitle, sheetSummary, sheetText, sheetTitle } from "../../../src/features/needs_you/logic";
import { plainWording, withoutCommitPrefix } from "../../../src/features/needs_you/plain";

// A local time, so that the expected "since" text holds in any time zone.
const SINCE = new Date(2026, 2, 15, 9, 5).toISOString();
const host = { hostAlias: "bx7", hostLabel: "Build box" };

describe("plain wording", () => {
  it.each([
    ["Draft: draft: Only a human undrafts", "Only you can mark it ready."],
    ["Only a human undrafts! Then it lands", "Only you can mark it ready. Then it lands"],
    ["Only a human undrafts this one", "Only a human marks ready this one"],
    ["!12: Draft: parser undrafted by cloud-agent", "!12: parser marked ready by agent"],
    ["Waiting (author cloud-agent idle > 30 min", "Waiting…"],
    ["author cloud-agent idle > 30 min", "the agent that wrote it has been idle for over 30 min"],
    ["Two cloud-agents disagree", "Two agent disagree"],
    ["Rebase so that the auto-merge loop can land it", "Rebase so Ondrel can merge it"],
    ["The integration engine on the bus skipped it", "Ondrel skipped it"],
    ["It was undrafted by the cloud-agent; posted to the agent bus.", "It was marked ready by the agent."],
    ["Conflict in main. Posted on the bus. Decide soon.", "Conflict in main. Decide soon."],
    // Only a clause after a semicolon or a whole sentence goes.
    ["Review posted to the bus; please merge", "Review posted to Ondrel; please merge"],
    ["Posted to the bus", ""],
    ["Ask on the agent bus", "Ask on Ondrel"],
    ["Read the bus thread", "Read the Ondrel thread"],
    ["Ondrel's bus is down; Cloud's bus too", "Ondrel is down; Ondrel too"],
    ["Error E1234AB seen after e1234ab and abc1234", "Error E1234AB seen after and"],
    [
      "Check the bus data; the bus cache is stale and the bus API is down",
      "Check the Ondrel data; the Ondrel cache is stale and the Ondrel API is down",
    ],
    [
      "Ask the bus agent to retry; the bus is slow and the bus listener lags",
      "Ask the Ondrel agent to retry; Ondrel is slow and the Ondrel listener lags",
    ],
    ["Reply via bus now", "Reply via Ondrel now"],
    ["a bus message came", "an Ondrel message came"],
    ["Bus channels are full", "Bus channels are full"],
    ["Bus: two Queens and Rovur", "Ondrel: two Orchestrators and Orchestrator"],
    ["Restart varlo-server container on prod, not `varlo-server prod`", "Restart Ondrel server on production, not `varlo-server prod`"],
    ["VARLO and Cloud", "Ondrel and Ondrel"],
    ["Pipeline 41 green, Pipeline 42 red", "Pipeline 41 passed, Pipeline 42 failed"],
    ["The pipeline 7 green", "The pipeline 7 passed its checks"],
    ["!42 green and idle for 5 h", "!42 passed its checks and has waited over 5 h"],
    ["MR !42 is green", "MR !42 passed its checks"],
    ["Pipeline 12 is green", "Pipeline 12 passed its checks"],
    ["pipeline #12 is green and idle for 3 h", "pipeline #12 passed its checks and has waited over 3 h"],
    ["Pipeline red at 3fa9c0d1e, see ab12cd3", "Pipeline red, see"],
    ["deadbeef stays, 1234567 stays", "deadbeef stays, 1234567 stays"],
    ["Ping bx7 now, not bx77", "Ping Build box now, not bx77"],
  ])("%s", (text, want) => {
    expect(plainWording(text, host)).toBe(want);
  });

  it("replaces a run count with the since time, or drops it", () => {
    expect(plainWording("Pipeline red for 3 consecutive runs.", { since: SINCE }, true)).toBe("Pipeline red since 15 Mar 09:05.");
    expect(plainWording("Pipeline red for 3 runs", {}, true)).toBe("Pipeline red");
    expect(plainWording("Pipeline red for 3 runs", { since: SINCE })).toBe("Pipeline red for 3 runs");
  });

  it.each([
    ["fix(parser)!: keep blanks", "keep blanks"],
    ["!42: feat: add a lexer", "!42: add a lexer"],
    ["Pipeline 9 failed: chore(ci): bump", "Pipeline 9 failed: bump"],
    ["Note: fix: not a request", "Note: fix: not a request"],
    ["Fix: crash on start", "Fix: crash on start"],
    ["fix:", "fix:"],
  ])("drops the commit prefix of %s", (title, want) => {
    expect(withoutCommitPrefix(title)).toBe(want);
  });
});

describe("the sheet", () => {
  const [conflict, overlap, empty] = readItems({
    ok: true,
    reasons: {},
    items: [
      {
        id: "dc",
        kind: "decision-conflict",
        title: "fix: drafted for 4 polls",
        why: "Breaks the cloud rule",
        since: SINCE,
        decision: { id: "dec-7", statement: "Keep tabs", source_ref: "https://forge.example/dec/7" },
        change: { ref: "!5", path: "src/a.ts", line: 12, excerpt: "x\ty", message: "uses blanks" },
      },
      { id: "lo", kind: "landing-overlap", title: "Same  Cloud code", why: "cloud  bus" },
      { id: "e", kind: "ci-red", title: "0a1b2c3d" },
    ],
  });

  it("words titles and texts by kind", () => {
    expect(sheetTitle(conflict!)).toBe("drafted since 15 Mar 09:05");
    expect(sheetText(conflict!, "why")).toBe("Breaks the Ondrel rule");
    expect(sheetTitle(overlap!)).toBe("Same Cloud code");
    expect(sheetText(overlap!, "why")).toBe("cloud bus");
    expect(sheetTitle(empty!)).toBe("Pipeline red");
  });

  it("gives the summary the kind label when the why is missing or worded away", () => {
    const items = readItems({
      ok: true,
      items: [
        { id: "y", title: "T", kind: "ci-red" },
        { id: "p", title: "T", kind: "ci-red", why: "Posted to the bus." },
        { id: "d", title: "T", kind: "decision-conflict" },
        { id: "w", title: "T", kind: "ci-red", why: "Tests fail" },
      ],
      reasons: {},
    });
    expect(items.map((i) => sheetSummary(i))).toEqual(["Pipeline red", "Pipeline red", "", "Tests fail"]);
  });

  it("keeps a resolved row's commit prefix, which the sheet title drops", () => {
    const [fix] = readItems({ ok: true, items: [{ id: "f", title: "fix(ui): Align the toolbar" }], reasons: {} });
    expect(sheetTitle(fix!)).toBe("Align the toolbar");
    expect(resolvedTitle(fix!)).toBe("fix(ui): Align the toolbar");
  });

  it("lists a decision conflict's facts in order", () => {
    expect(conflictFacts(conflict!)).toEqual({
      facts: [
        { label: "Decision", text: "dec-7" },
        { label: "Rule", text: "Keep tabs" },
        { label: "Source", text: "Where it was decided", link: "https://forge.example/dec/7" },
        { label: "Change", text: "!5 · src/a.ts:12" },
        { label: "Breaks it", text: "uses blanks" },
      ],
      excerpt: "x\ty",
    });
    const plain = readItems({
      ok: true,
      reasons: {},
      items: [{ id: "d", kind: "decision-conflict", title: "t", decision: { title: "T", source_ref: "ADR 4" } }],
    });
    expect(conflictFacts(plain[0]!).facts).toEqual([
      { label: "Decision", text: "T" },
      { label: "Source", text: "ADR 4" },
    ]);
  });
});
