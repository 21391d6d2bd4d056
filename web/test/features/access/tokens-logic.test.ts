import { describe, expect, it } from "vitest";

import {
  compact,
  mergeText,
  modelProvider,
  providerGroups,
  providerText,
  sessionText,
  tokenRows,
  type TokenAccount,
  mergeRefIn,
  mergeRequests,
  openSessionList,
  overviewTokens,
  sessionTokensText,
  taskInName,
} from "../../../src/features/access/tokens-logic";

const T = (input: number, cache_read = 0, cache_write = 0, output = 0) => ({ input, cache_read, cache_write, output });
const totals = (sessions: number, total: number) => ({ sessions, tokens: T(total), total });

describe("token texts", () => {
  it("writes compact numbers", () => {
    expect([999, 1500, 2_500_000, 12_400_000, 3_000_000_000].map(compact)).toEqual(["999", "2k", "2.5M", "12M", "3B"]);
  });

  it("words sessions and merges", () => {
    expect(sessionText({ key: "k", name: "n", role: "session", attribution: "proxy", tokens: T(0), total: 0, transcript: false })).toBe(
      "No transcript yet",
    );
    expect(
      sessionText({ key: "k", name: "n", role: "session", attribution: "not_via_proxy", tokens: T(1500), total: 1500, transcript: true }),
    ).toBe("2k tokens, not counted: not via the Ondrel proxy");
    const m = {
      task: 42,
      mr: "!57",
      sha: "0123456789",
      sessions: ["a", "b"],
      counted: totals(1, 2000),
      not_counted: totals(1, 500),
      closed: 0,
      missing: 1,
      verified: false,
    };
    expect(mergeText(m)).toBe("MR !57 · 2 sessions · 2k tokens counted, 500 not counted, 1 session without tokens");
    const account: TokenAccount = {
      sessions: [{ key: "k", name: "n", role: "queen", attribution: "proxy", tokens: T(2000), total: 2000, transcript: true }],
      by_role: [
        { role: "queen", ...totals(1, 2000) },
        { role: "tester", ...totals(0, 0) },
      ],
      counted: totals(1, 2000),
      not_counted: { ...totals(0, 0), names: [], not_via_proxy: 0, not_attributed: 0, unknown: 0 },
      merges: [m],
    };
    const rows = tokenRows(account);
    expect(rows.map((r) => r.title)).toEqual(["Counted", "Orchestrator", "Task #42 · 0123456"]);
    expect(rows[2]!.sub).toBe("Partial · MR !57 · 2 sessions · 2k tokens counted, 500 not counted, 1 session without tokens");
    expect(tokenRows({ ...account, sessions: [], merges: [] })).toEqual([]);
    // The same figures as the Orchestrator's overview reads them.
    expect(overviewTokens(account)).toEqual({
      counted: "1 session · 2k tokens · 2k in · 0 cache read · 0 cache write · 0 out",
      by_role: {
        queen: "1 session · 2k tokens · 2k in · 0 cache read · 0 cache write · 0 out",
        tester: "0 sessions · 0 tokens · 0 in · 0 cache read · 0 cache write · 0 out",
      },
      not_counted: "",
      per_merge: { "#42": "MR !57 · 2 sessions · 2k tokens counted, 500 not counted, 1 session without tokens" },
      merge_commit: { "#42": "0123456789" },
    });
    expect(sessionTokensText(account, "k")).toBe("2k tokens · 2k in · 0 cache read · 0 cache write · 0 out");
    expect(sessionTokensText(account, "other")).toBeUndefined();
    expect(overviewTokens({ ...account, sessions: [], merges: [] })).toBeNull();
  });
});

describe("usage by provider", () => {
  it("groups sessions and spend by provider", () => {
    expect(["meta-llama/x", "claude-3", "o3", "gemini-2", "grok-4", "mistral"].map(modelProvider)).toEqual([
      "meta-llama",
      "anthropic",
      "openai",
      "google",
      "xai",
      "custom",
    ]);
    const account = {
      sessions: [
        { key: "a", name: "a", role: "session", attribution: "proxy", tokens: T(100, 50, 0, 10), total: 160, transcript: true },
        { key: "b", name: "b", role: "session", attribution: "proxy", tokens: T(0), total: 0, transcript: false },
      ],
      by_role: [],
      counted: totals(0, 0),
      not_counted: { ...totals(0, 0), names: [], not_via_proxy: 0, not_attributed: 0, unknown: 0 },
      merges: [],
    };
    const groups = providerGroups(account, () => undefined, [
      { model: "gpt-5", requests: 1, cost_usd: 2, measured_cost_usd: 0, pricing_estimated: false },
    ]);
    expect(groups.map((g) => [g.provider, g.sessions, g.cost])).toEqual([
      ["anthropic", 1, null],
      ["openai", 0, 2],
    ]);
    expect(providerText(groups[0]!)).toBe("160 tokens · 100 in · 50 cache · 10 out");
    expect(providerText(groups[1]!)).toBe("No session tokens yet");
    // A provider at its usage limit is marked, and gets a group of its own
    // when no session or spend named it.
    const limited = providerGroups(
      account,
      () => undefined,
      null,
      new Map([
        ["anthropic", 5],
        ["google", 9],
      ]),
    );
    expect(limited.map((g) => [g.provider, g.limitedUntil])).toEqual([
      ["anthropic", 5],
      ["google", 9],
    ]);
  });
});

describe("the token account's requests", () => {
  it("lists open agent sessions once per conversation, the Orchestrator as queen", () => {
    const list = openSessionList([
      { id: "a", name: "#12 Login", cwd: "/p", claudeSessionId: "c1", role: "coder", spawnedBy: "q" },
      { id: "b", name: "copy", cwd: "/p", claudeSessionId: "c1" },
      { id: "sh", name: "shell", kind: "shell", cwd: "/p" },
      { id: "q", name: "Orchestrator · General", queen: true, cwd: "", claudeSessionId: "c2", host: "" },
      { id: "h", name: "#7 remote", cwd: "/srv/p", claudeSessionId: "c3", host: "box" },
      { id: "m", name: "moved", cwd: "/home/me/p", rcwd: "~/src/p", claudeSessionId: "c4", host: "box" },
    ]);
    expect(list).toEqual([
      { key: "a", name: "#12 Login", role: "coder", spawned_by: "q", cwd: "/p", id: "c1", host: null },
      { key: "q", name: "Orchestrator · General", role: "queen", spawned_by: null, cwd: "", id: "c2", host: null },
      { key: "h", name: "#7 remote", role: null, spawned_by: null, cwd: "/srv/p", id: "c3", host: "box" },
      // A session on a host is read in its folder there.
      { key: "m", name: "moved", role: null, spawned_by: null, cwd: "~/src/p", id: "c4", host: "box" },
    ]);
  });

  it.each([
    ["#12 Fix it", 12],
    ["  #3: x", 3],
    ["#12a", null],
    ["#12é", null],
    // Alphabetic though not a letter: a circled letter, a vowel sign.
    ["#12\u24b6", null],
    ["#12\u093e", null],
    ["Fix #12", null],
    ["#", null],
  ])("task in the name %j", (name, task) => expect(taskInName(name)).toBe(task));

  it("makes one request per task, names first, then 12 ledger tasks", () => {
    const list = openSessionList([
      { id: "a", name: "#5 one", cwd: "/p", claudeSessionId: "c1" },
      { id: "b", name: "#5 again", cwd: "/q", claudeSessionId: "c2" },
    ]);
    const ledger = Array.from({ length: 14 }, (_, i) => [i + 4, `/l${i}`] as [number, string]);
    const here = (key: string) => ({ a: "/p", b: "/q", h: "/here" })[key] ?? "";
    const reqs = mergeRequests(list, ledger, (task) => (task === 5 ? "!9" : null), here);
    expect(reqs[0]).toEqual({ task: 5, mr: "!9", sha: null, cwd: "/p" });
    expect(reqs.map((r) => r.task)).toEqual([5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]);
    // A session on a host names its task too, with its project folder
    // here, where git is asked, not its folder there.
    const host = openSessionList([{ id: "h", name: "#21 Fix", cwd: "/here", host: "box", rcwd: "~/src/p", claudeSessionId: "c3" }]);
    expect(mergeRequests(host, [], () => null, here).map((r) => [r.task, r.cwd])).toEqual([[21, "/here"]]);
    expect(mergeRefIn(["Done.", "Opened MR !42 for review"])).toBe("!42");
    expect(mergeRefIn(["no merge"])).toBeNull();
  });
});
