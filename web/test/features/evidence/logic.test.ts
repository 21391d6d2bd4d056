import { describe, expect, it } from "vitest";
import {
  agoText,
  createReportState,
  createTodayState,
  dayCount,
  exportFolderName,
  exportNotice,
  receiptsRows,
  reportRows,
  todayRows,
  verdictRow,
  verifyNotice,
  writtenRow,
  type DaySavings,
  type EvidenceReport,
  type VerifyAnswer,
} from "../../../src/features/evidence/logic";

const byId = (rows: Array<{ id: string }>) =>
  Object.fromEntries(rows.map((r) => [r.id, r])) as Record<string, { sub: string; value?: string; lines?: string[] }>;

function day(over: Partial<DaySavings> = {}): DaySavings {
  return {
    ok: true,
    error: null,
    date: "2026-03-07",
    input: 40_000,
    saved: 12_500,
    commands: 1234,
    usd: "$0.13",
    source: "gain.daily",
    ...over,
  };
}

function report(over: Partial<EvidenceReport> = {}): EvidenceReport {
  return {
    at: 1,
    days: 14,
    totals: { tokens_saved: 1200, input_tokens: 4000, commands: 9, rate_pct: 30, avoided_usd: 0.42, model: null },
    spend: {
      available: true,
      total_usd: 3.5,
      per_model: [
        { model: "big", requests: 3, cost_usd: 2, estimated: false },
        { model: "mid", requests: 1, cost_usd: 1, estimated: true },
        { model: "small", requests: 1, cost_usd: 0.4, estimated: false },
        { model: "tiny", requests: 1, cost_usd: 0.1, estimated: false },
      ],
    },
    daily: Array.from({ length: 9 }, (_, i) => ({ date: `2026-03-0${i + 1}`, commands: i, tokens_saved: 1000 * i, saved_usd: i / 10 })),
    projects: [
      { project_root: "/home/a/web/", tokens_saved: 900, project_key: "k1" },
      { project_root: "/gone/old", exists: false, tokens_saved: 10 },
      { tokens_saved: 5 },
    ],
    spend_projects: [{ project_key: "k1", cost_usd: 1.25 }],
    agents: null,
    capabilities: true,
    ...over,
  };
}

describe("the Saved today row", () => {
  it("shows the day's savings, its price and each kind of failure", () => {
    const rows = byId(todayRows(day()));
    expect(rows["ev-today"]).toMatchObject({
      sub: "Tokens Ondrel kept out of every session's context on this computer today, over 1,234 calls.",
      value: "13K · 31% of 40K",
    });
    expect(rows["ev-today-usd"]).toMatchObject({ sub: "Priced by Ondrel's own daily document.", value: "$0.13" });

    const cases: Array<[Partial<DaySavings>, string, string | undefined, string | undefined]> = [
      [
        { commands: 0, input: 0 },
        "Tokens Ondrel kept out of every session's context on this computer today.",
        "13K",
        "Priced by Ondrel's own daily document.",
      ],
      [
        { saved: null, usd: null, source: "stats" },
        "Tokens Ondrel kept out of every session's context on this computer today, over 1,234 calls.",
        "Unknown",
        "Update to Ondrel 3.12.6 or newer to price the day here.",
      ],
      [
        { usd: null },
        "Tokens Ondrel kept out of every session's context on this computer today, over 1,234 calls.",
        "13K · 31% of 40K",
        "Ondrel gave no price for today.",
      ],
      [
        { ok: false, error: "ondrel is not on the login PATH.", source: null },
        "ondrel is not on the login PATH.",
        "Unknown",
        "Ondrel gave no price for today.",
      ],
      [{ ok: false, error: null }, "Ondrel did not answer.", "Unknown", "Ondrel gave no price for today."],
      [
        { commands: 1 },
        "Tokens Ondrel kept out of every session's context on this computer today, over 1 calls.",
        "13K · 31% of 40K",
        "Priced by Ondrel's own daily document.",
      ],
    ];
    for (const [over, sub, value, equals] of cases) {
      const r = byId(todayRows(day(over)));
      expect([r["ev-today"]?.sub, r["ev-today"]?.value, r["ev-today-usd"]?.sub]).toEqual([sub, value, equals]);
    }
    expect(todayRows(null)).toEqual([
      { id: "ev-today", title: "Saved today", sub: "Asking Ondrel on this computer.", value: "Loading…", dim: true },
      { id: "ev-today-usd", title: "Equals", sub: "Ondrel gave no price for today.", value: "—", dim: true },
    ]);
    expect([1_500, 12_400_000, 1_500_000_000].map(dayCount)).toEqual(["1.5K", "12M", "1500M"]);
  });

  it("asks again for a new date or after a minute, one call at a time, and waits without old figures", async () => {
    let now = new Date(2026, 2, 7, 23, 58, 0);
    const asked: string[] = [];
    let release: (a: DaySavings) => void = () => undefined;
    const t = createTodayState({
      ask: (date) => {
        asked.push(date);
        return new Promise((r) => (release = r));
      },
      now: () => now,
      changed: () => undefined,
      errorText: String,
    });
    t.drawn();
    t.drawn();
    expect(asked).toEqual(["2026-03-07"]);
    release(day());
    await new Promise((r) => setTimeout(r, 0));
    t.drawn();
    now = new Date(2026, 2, 7, 23, 58, 59);
    t.drawn();
    expect(asked).toHaveLength(1);
    for (const [at, date] of [
      [new Date(2026, 2, 7, 23, 59, 0), "2026-03-07"],
      [new Date(2026, 2, 8, 0, 0, 1), "2026-03-08"],
    ] as const) {
      now = at;
      t.drawn();
      expect(asked.at(-1)).toBe(date);
      expect(t.state.answer).toBeNull(); // "Asking…" while it waits, never the older figures
      release(day());
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(asked).toHaveLength(3);
  });
});

describe("the savings report's rows", () => {
  it("shows totals, model cost, days and projects", () => {
    const rows = byId(reportRows({ report: report() }));
    expect(rows["ev-total"]).toMatchObject({
      sub: "Tokens Ondrel kept out of agents' contexts on this computer, over 9 calls: 30% of the input tokens. Worth $0.42.",
      value: "1.2k",
    });
    expect(rows["ev-cost"]).toMatchObject({
      sub: "Measured by the Ondrel proxy. big $2.00, mid $1.00 (estimated), small $0.40.",
      value: "$3.50",
    });
    expect(rows["ev-days"]!.lines).toEqual([
      "2026-03-09: 8.0k saved, 8 calls, $0.80",
      "2026-03-08: 7.0k saved, 7 calls, $0.70",
      "2026-03-07: 6.0k saved, 6 calls, $0.60",
      "2026-03-06: 5.0k saved, 5 calls, $0.50",
      "2026-03-05: 4.0k saved, 4 calls, $0.40",
      "2026-03-04: 3.0k saved, 3 calls, $0.30",
      "2026-03-03: 2.0k saved, 2 calls, $0.20",
    ]);
    expect(rows["ev-projects"]!.lines).toEqual([
      "web: 900 saved, $1.25 spent",
      "old: 10 saved",
      "A folder this computer no longer has: 5 saved",
    ]);
    expect(rows["ev-agents"]!.sub).toBe("Ondrel does not report savings per agent.");
  });

  it("reads an entry that is not an object as an empty one", () => {
    const rows = byId(reportRows({ report: report({ daily: [null, 3], projects: [null], spend_projects: [null, "x"] }) }));
    expect(rows["ev-days"]!.lines).toEqual(["?: 0 saved", "?: 0 saved"]);
    expect(rows["ev-projects"]!.lines).toEqual(["A folder this computer no longer has: 0 saved"]);
  });

  it("says what is missing", () => {
    const cases: Array<[Partial<EvidenceReport>, string, string]> = [
      [{ totals: null }, "ev-total", "Ondrel gave no gain document."],
      [
        { totals: { tokens_saved: 0, input_tokens: 0, commands: 0, rate_pct: 0, avoided_usd: 0, model: null } },
        "ev-total",
        "Nothing saved yet. Ondrel saves when an agent reads files or runs commands through its tools; a turn that read nothing through Ondrel saves nothing.",
      ],
      [
        { totals: { tokens_saved: 5, input_tokens: 0, commands: null, rate_pct: null, avoided_usd: -0.1, model: null } },
        "ev-total",
        "Tokens Ondrel kept out of agents' contexts on this computer. Overhead so far exceeds the savings.",
      ],
      [{ spend: null }, "ev-cost", "Ondrel gave no spend document."],
      [
        { spend: { available: false, total_usd: 0, per_model: [] } },
        "ev-cost",
        "Ondrel measures model cost in its proxy, and no agent on this computer has gone through it yet.",
      ],
      [{ daily: null }, "ev-days", "Update Ondrel to see the savings of each day."],
      [{ daily: [] }, "ev-days", "Nothing saved in the last 14 days."],
      [{ daily: [], totals: null }, "ev-days", "Nothing saved on any day yet."],
      // No sentence of its own for the projects: the row stays empty.
      [{ projects: null }, "ev-projects", ""],
      [{ projects: [] }, "ev-projects", ""],
    ];
    for (const [over, id, sub] of cases) expect(byId(reportRows({ report: report(over) }))[id]!.sub).toBe(sub);
    expect(reportRows(null)).toEqual([{ id: "ev-total", title: "Saved in total", sub: "Asking Ondrel on this computer." }]);
    expect(reportRows({ error: "The command failed." })).toEqual([{ id: "ev-total", title: "Saved in total", sub: "The command failed." }]);
  });

  it("asks at most once a minute, and again when the tool's instance changes", async () => {
    let now = 1_000_000;
    let instance = "a";
    let calls = 0;
    const r = createReportState({
      ask: () => {
        calls++;
        return calls === 2 ? Promise.reject(new Error("no")) : Promise.resolve(report());
      },
      now: () => now,
      changed: () => undefined,
      errorText: (e) => (e as Error).message,
      instance: () => instance,
    });
    const settle = () => new Promise((res) => setTimeout(res, 0));
    r.drawn();
    r.drawn();
    await settle();
    now += 59_000;
    r.drawn();
    expect(calls).toBe(1);
    instance = "b";
    r.drawn();
    await settle();
    expect(calls).toBe(2);
    expect(r.state.shown).toEqual({ error: "no" });
    now += 60_000;
    r.drawn();
    expect(calls).toBe(3);
    await settle();
    // Made stale (a repair session ended): asked again within the minute.
    r.stale();
    r.drawn();
    expect(calls).toBe(4);
  });
});

describe("the receipts rows", () => {
  const at = 10_000_000;
  const verify = (over: Partial<VerifyAnswer> = {}): VerifyAnswer => ({
    via: "verify",
    audit: { valid: true, entries: 2, first_invalid_at: null, present: true },
    ledger: { valid: true, entries: 1, first_invalid_at: null, present: null },
    at,
    ...over,
  });

  it("tells each chain's verdict and when it was checked", () => {
    const cases: Array<[Parameters<typeof verdictRow>[2], number, string, string | undefined]> = [
      [{ valid: true, entries: 2, first_invalid_at: null, present: true }, 0, "2 entries. Checked just now.", "Intact"],
      [{ valid: true, entries: 1, first_invalid_at: null, present: null }, 5 * 60_000, "1 entry. Checked 5 minutes ago.", "Intact"],
      [
        { valid: true, entries: 0, first_invalid_at: null, present: true },
        0,
        "Nothing recorded yet: Ondrel writes here once an agent reads files or runs commands through its tools. Checked just now.",
        "Intact",
      ],
      [
        { valid: false, entries: 9, first_invalid_at: 4, present: true },
        2 * 3_600_000,
        "The chain is broken at entry 4: an entry was changed or removed after it was written. 9 entries. Checked 2 hours ago.",
        "Chain broken",
      ],
      [
        { valid: false, entries: null, first_invalid_at: null, present: null },
        0,
        "The chain is broken: an entry was changed or removed after it was written. Checked just now.",
        "Chain broken",
      ],
      [{ valid: null, entries: null, first_invalid_at: null, present: false }, 0, "Nothing recorded yet. Checked just now.", undefined],
      [null, 0, "Ondrel could not say. Checked just now.", undefined],
    ];
    for (const [v, later, sub, value] of cases) {
      const r = verdictRow("x", "X", v, at, at + later);
      expect([r.sub, r.value]).toEqual([sub, value]);
    }
    expect(agoText(at, at - 5)).toBe("just now");
  });

  it("names the check that ran and its notice", () => {
    const sub = (v: VerifyAnswer | null) => receiptsRows(v, at)[0]!.sub;
    const lead = "Checks that no entry of the audit trail or the savings ledger on this computer was changed.";
    expect(sub(null)).toBe(lead);
    expect(receiptsRows(null, at)).toHaveLength(1);
    expect(sub(verify())).toBe(`${lead} Checked with ondrel audit verify and savings verify.`);
    expect(sub(verify({ via: "value" }))).toBe(`${lead} Checked with ondrel value: this Ondrel has no verify document yet.`);
    expect(sub(verify({ audit: null, ledger: null, error: "ondrel is not on the login PATH." }))).toBe(
      `${lead} ondrel is not on the login PATH.`,
    );

    expect(verifyNotice({ answer: verify() })).toEqual({ text: "Checked: both chains are intact.", error: false });
    expect(verifyNotice({ answer: verify({ ledger: { valid: false, entries: 1, first_invalid_at: 0, present: null } }) }).text).toBe(
      "Checked: a chain is broken. See Receipts.",
    );
    expect(verifyNotice({ answer: verify({ audit: null, ledger: null, error: "Ondrel gave no verification document." }) }).text).toBe(
      "Ondrel gave no verification document.",
    );
    expect(verifyNotice({ error: "boom" })).toEqual({ text: "Could not verify: boom", error: true });
  });

  it("names the export folder by the local time and tells what was written", () => {
    expect(exportFolderName(new Date(2026, 2, 7, 9, 15, 2))).toBe("ondrel-evidence-2026-03-07-091502");
    const files = [{ path: "audit.jsonl", bytes: 5, sha256: "ab" }];
    expect(writtenRow({ via: "contract", output: "/tmp/x/ondrel-evidence-1", files })).toMatchObject({
      sub: "/tmp/x/ondrel-evidence-1. 1 file, each with its SHA-256.",
      value: "ondrel-evidence-1",
    });
    expect(writtenRow({ via: "3.12", output: "/tmp/y", files: null }).sub).toBe(
      "/tmp/y. This Ondrel names only the folder; a newer one lists each file with its SHA-256.",
    );
    expect(exportNotice({ answer: { via: "3.12", output: "/tmp/y/", files: null } })).toEqual({
      text: "Receipts written to y.",
      error: false,
    });
    expect(exportNotice({ error: "An export is already running." })).toEqual({
      text: "The receipts were not written: An export is already running.",
      error: true,
    });
  });
});
