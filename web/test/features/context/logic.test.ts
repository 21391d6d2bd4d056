import { describe, expect, it } from "vitest";

import {
  controlsSummary,
  costLine,
  dollars,
  figureLabel,
  fillPercent,
  folderKey,
  overlayGroups,
  overlaySummary,
  overlayTooltip,
  priorityName,
  receiptTooltip,
  throughLine,
  transcriptWindow,
} from "../../../src/features/context/logic";

describe("the context card", () => {
  it("reads the fill and the cost", () => {
    expect(fillPercent({ pressure: 0.256 })).toBe(26);
    expect(fillPercent({ used_tokens: 50_000, window_tokens: 200_000 })).toBe(25);
    expect(fillPercent({ used_tokens: 50_000 })).toBeNull();
    expect(figureLabel(25, 50_000, 200_000)).toBe("25% of 200k · 50k tokens");
    expect(figureLabel(26, null, null)).toBe("26%");
    expect(["claude-opus-4[1M]", "sonnet [1m]", "claude-opus-4", null].map(transcriptWindow)).toEqual([1_000_000, 1_000_000, null, null]);
    expect([0, 0.004, 0.5, 12.345].map(dollars)).toEqual(["$0.00", "<$0.01", "$0.50", "$12.35"]);
    expect(costLine(undefined)?.text).toBe("Checking…");
    expect(costLine({ state: "unsupported" })).toBeNull();
    expect(costLine({ state: "ok", doc: { available: false } })?.text).toBe("Not measured");
    const c = costLine({
      state: "ok",
      doc: { total_usd: 0.42, requests: 3, turns: [{ cost_usd: 0.12 }], per_model: [{ pricing_estimated: true }] },
    });
    expect(c).toEqual({ text: "$0.42 · last turn $0.12", title: "3 requests. Some prices are estimated." });
    expect(costLine({ state: "ok", doc: { total_usd: 0, requests: 1, turns: [] } })?.title).toBe(
      "1 requests. Per turn: Ondrel does not report turns yet.",
    );
  });

  it("names overlays and the way answers came", () => {
    expect([0.9, 0.904, 0.5, 0.1, 0.3].map(priorityName)).toEqual(["High", "High", "Normal", "Low", "0.30"]);
    expect(overlaySummary({ path: "a", view: "map", priority: 0.1, outdated: true })).toBe("view map · priority low · outdated");
    const g = overlayGroups({
      overlays: [
        { path: "a", state: "pinned" },
        { path: "b", state: "excluded" },
        { path: "c", state: "none", outdated: true },
        { path: "d", state: "none" },
      ],
    });
    expect([g.pinned.length, g.excluded.length, g.adjusted.length]).toEqual([1, 1, 1]);
    expect(throughLine([null, null])).toBeNull();
    expect(throughLine(["service", "service"])?.text).toBe("Its service");
    expect(throughLine(["service", "cli"])?.text).toBe("Its service and command line");
    expect(throughLine(["cli"])?.title).toContain("command line");
  });

  // The card keys a folder as its session stored it, the file list's menu
  // without the trailing "/": both must name one entry, or an action from the
  // menu leaves the card's overlay list unread.
  it.each([
    ["/p/app", "/p/app"],
    ["/p/app/", "/p/app"],
    ["/p/app//", "/p/app"],
    ["/", "/"],
  ])("keeps %s under %s", (folder, key) => {
    expect(folderKey(folder)).toBe(key);
  });

  it.each([
    ["no overlay", null, []],
    [
      "a bare overlay",
      { path: "a.ts", state: "none" },
      [
        ["Reading", "As Ondrel reads it on its own"],
        ["View", "Auto"],
        ["Priority", "Normal"],
      ],
    ],
    [
      "a pinned file with every mark",
      {
        path: "a.ts",
        state: "pinned",
        view: "signatures",
        priority: 0.1,
        outdated: true,
        stale: true,
        set_by: "ana",
        set_at: "T",
        scope: "project",
      },
      [
        ["Reading", "Pinned: always read in full"],
        ["View", "Signatures"],
        ["Priority", "Low"],
        ["Outdated", "Marked outdated; Ondrel reads it fresh"],
        ["Last change", "T by ana (project)"],
        ["File", "The file changed since this was set"],
      ],
    ],
    [
      "a kept-out file set by someone at no known time",
      { path: "a.ts", state: "excluded", priority: 0.42, set_by: "bo" },
      [
        ["Reading", "Kept out: agents get its signatures only"],
        ["View", "Auto"],
        ["Priority", "0.42"],
        ["Last change", "by bo"],
      ],
    ],
  ] as const)("sums up the controls of %s", (_name, o, rows) => {
    expect(controlsSummary(o)).toEqual(rows);
  });
});

describe("receipt tooltip", () => {
  it("lists the session, both chains with their evidence, the savings and what was kept out", () => {
    const r = {
      session_id: "s-1",
      tokens_saved: 900,
      tokens_baseline: 1200,
      ledger: { intact: false },
      ledger_evidence: { entries: 12, last_hash: "ab12" },
      audit: { intact: true },
      audit_evidence: { entries: 1 },
      security: { secrets: 2, blocked: 1, note: "x" },
    };
    expect(receiptTooltip(r)).toBe(
      [
        "Session s-1",
        "Savings ledger: BROKEN · 12 entries · last hash ab12",
        "Audit trail: intact · 1 entry",
        "900 of 1200 tokens saved",
        "3 kept out (secrets, blocked commands or paths, injections)",
      ].join("\n"),
    );
    // Without evidence or security counts the lines say only what is known.
    expect(receiptTooltip({ session_id: "s-2" })).toBe(
      ["Session s-2", "Savings ledger: intact", "Audit trail: intact", "0 of 0 tokens saved"].join("\n"),
    );
  });
});

describe("overlay tooltip", () => {
  it("names the path, state, summary, scope, staleness, who set it and when", () => {
    const o = {
      path: "src/a.rs",
      state: "excluded",
      view: "signatures",
      scope: "project",
      stale: true,
      set_by: "ada",
      set_at: "2026-03-07",
    };
    expect(overlayTooltip(o, (at) => `on ${at}`)).toBe(
      "src/a.rs · kept out · view signatures · project · changed since it was set by ada on 2026-03-07",
    );
    expect(overlayTooltip({ path: "b.md", state: "pinned" })).toBe("b.md · pinned");
  });
});
