import { describe, expect, it } from "vitest";
import {
  ageText,
  capsFrom,
  composePlaces,
  enforcedPolicyRows,
  entryActions,
  Every,
  indexState,
  keyFromValue,
  knowledgeFromItem,
  NO_CAPS,
  noPlaceText,
  providerQueryArgs,
  reasonNotice,
  relateLabel,
  snapshotOf,
  sourcesFrom,
  taskProposalOf,
  toolOffered,
} from "../../../src/features/intel/intel_logic";

describe("what the companion tool offers", () => {
  it("reads the caps answer and tells which tools count as offered", () => {
    const c = capsFrom({ service: true, tools: ["ctx_compose", 3], knowledge: { remember: "tool", relate: "bogus" }, providers: true });
    expect(c.tools).toEqual(["ctx_compose"]);
    expect(c.knowledge).toEqual({ remember: "tool", edit: null, relate: null, remove: null });
    expect(toolOffered(c, "ctx_compose")).toBe(true);
    expect(toolOffered(c, "ctx_graph")).toBe(false);
    expect(toolOffered({ ...c, tools: null }, "ctx_graph")).toBe(true);
    expect(toolOffered({ ...c, service: false, tools: null }, "ctx_graph")).toBe(false);
    expect(capsFrom("nonsense")).toEqual(NO_CAPS);
  });

  it.each([
    ["no id slash", { remember: "tool", edit: "tool", remove: "tool" }, null, "note", []],
    ["edit through remember, history by the tool", { remember: "tool" }, null, "fact/a", ["edit", "history"]],
    [
      "all routes, tool not listed",
      { edit: "socket", relate: "socket", remove: "socket" },
      ["ctx_search"],
      "fact/a",
      ["edit", "relate", "remove"],
    ],
  ] as const)("entry actions: %s", (_n, knowledge, tools, id, want) => {
    const c = capsFrom({ service: true, tools, knowledge });
    expect(entryActions(c, id)).toEqual(want);
  });

  it("asks again only after its life and never while a call is out", async () => {
    let t = 0;
    const e = new Every<number>(60_000, 0, () => t);
    let release!: (v: number) => void;
    const first = e.load(
      () => new Promise<number>((r) => (release = r)),
      () => -1,
    );
    expect(e.due()).toBe(false);
    expect(
      await e.load(
        async () => 9,
        () => -1,
      ),
    ).toBe(false);
    release(1);
    await first;
    expect(e.value).toBe(1);
    t = 59_999;
    expect(e.due()).toBe(false);
    t = 60_000;
    await e.load(
      async () => {
        throw new Error("down");
      },
      () => -1,
    );
    expect(e.value).toBe(-1);
  });
});

describe("sources", () => {
  const doc = (providers: unknown[], enabled = true) => ({ available: true as const, doc: { enabled, providers } });

  it("falls back to the fixed list and keeps only listing actions", () => {
    expect(sourcesFrom(false, null).sources.map((s) => s.id)).toEqual(["github", "gitlab", "jira"]);
    expect(sourcesFrom(true, { available: false, why: "x" }).sources).toHaveLength(3);
    expect(sourcesFrom(true, doc([], false))).toEqual({ sources: [], off: true });
    const s = sourcesFrom(
      true,
      doc([
        { id: "jira", display_name: "Jira Cloud", actions: ["issues", "search"], status: "ready", checkable: true },
        { id: "pg", actions: ["query"] },
        { id: "gh", actions: ["pull_requests", "pipelines"] },
      ]),
    );
    expect(s.sources.map((x) => [x.id, x.name, x.kinds])).toEqual([
      ["jira", "Jira Cloud", ["issues"]],
      ["gh", "gh", ["pull_requests", "pipelines"]],
    ]);
  });

  it("builds the snapshot query, leaving out state for pipelines and a blank query", () => {
    expect(providerQueryArgs({ provider: "github", kind: "issues", state: "open", query: " crash " })).toEqual({
      action: "query",
      provider: "github",
      resource: "issues",
      mode: "snapshot",
      limit: 50,
      state: "open",
      query: "crash",
    });
    expect(providerQueryArgs({ provider: "github", kind: "pipelines", state: "open", query: "  " })).toEqual({
      action: "query",
      provider: "github",
      resource: "pipelines",
      mode: "snapshot",
      limit: 50,
    });
  });

  it.each([
    [30 * 60_000, "30m ago"],
    [47 * 3_600_000, "47h ago"],
    [49 * 3_600_000, "2d ago"],
  ])("ages %d ms as %s", (ms, want) => {
    expect(ageText(new Date(1_000_000_000_000 - ms).toISOString(), 1_000_000_000_000)).toBe(want);
  });

  it("reads snapshot items, a snapshot error, and no snapshot", () => {
    const now = Date.parse("2026-01-02T00:00:00Z");
    const s = snapshotOf(
      {
        result: {
          truncated: true,
          items: [{ id: 12, title: "Crash <b>", url: "https://x/12", labels: [{ name: "bug" }, "ui"], updated_at: "2026-01-01T23:00:00Z" }],
        },
      },
      now,
    );
    expect(s).toEqual({
      truncated: true,
      items: [{ id: "12", title: "Crash <b>", url: "https://x/12", state: "", author: "", labels: ["bug", "ui"], age: "1h ago" }],
    });
    expect(snapshotOf({ error: { message: "rate limited" } }, now)).toEqual({ error: "rate limited" });
    // An error without a message gives no text of its own.
    expect(snapshotOf({ error: { code: "x" } }, now)).toEqual({ error: "" });
    expect(snapshotOf(null, now)).toEqual({ error: "Ondrel answered without a snapshot." });
  });

  it("turns a failed check's reason into its heading", () => {
    expect(reasonNotice("GitHub", "auth")).toEqual({
      title: "GitHub refused the sign-in",
      body: "The credentials Ondrel uses for GitHub were not accepted.",
      setup: true,
    });
    expect(reasonNotice("GitHub", "timeout")?.setup).toBe(false);
    expect(reasonNotice("GitHub", "other")).toBeNull();
  });
});

describe("code tools", () => {
  it("reads the index state", () => {
    expect(indexState({ graph_index: "ready", bm25_index: { state: "idle" }, disk: { code_graph: { file_count: 42 } } })).toEqual({
      rows: [
        { label: "Code graph", state: "ready" },
        { label: "Text search", state: "not built" },
      ],
      files: 42,
    });
    expect(indexState({})).toBeNull();
  });

  it("lists the places of a compose answer's ranked files", () => {
    const text =
      "# Context\nFound 3 results in 1,204 indexed chunks.\n## Ranked files\n1. `src/db/pool.rs:40` (0.91)\n- web/app.ts\n- src/db/pool.rs:40\n## Snippets\n- not/this.rs";
    expect(composePlaces(text)).toEqual({
      places: [
        { path: "src/db/pool.rs", line: 40 },
        { path: "web/app.ts", line: null },
      ],
      results: 3,
      chunks: 1204,
    });
    const none = composePlaces("0 results, 0 chunks indexed");
    expect(none.places).toEqual([]);
    expect(noPlaceText(none.chunks)).toContain("has no search index yet");
    expect(noPlaceText(10)).toContain("Try words that appear in the code");
  });
});

describe("knowledge entries", () => {
  it.each([
    ["Use WAL mode for SQLite!", "use-wal-mode-for-sqlite"],
    ["  ---  ", "entry"],
    ["Ärger über Ümlaute", "rger-ber-mlaute"],
    ["a".repeat(59) + " b", "a".repeat(59)],
  ])("makes the key of %j", (value, key) => {
    expect(keyFromValue(value)).toBe(key);
  });

  it("clips relate targets and makes an entry from a source item", () => {
    // Counted in characters: 80 emoji are 160 UTF-16 units and stay whole.
    const e = "\u{1F600}";
    for (const [text, want] of [
      ["x".repeat(80), "x".repeat(80)],
      ["x".repeat(81), "x".repeat(79) + "…"],
      [e.repeat(80), e.repeat(80)],
      [e.repeat(81), e.repeat(79) + "…"],
    ])
      expect(relateLabel(text!)).toBe(want);
    expect(taskProposalOf("GitHub", { id: "#1", title: e.repeat(171), url: "", state: "", author: "", labels: [], age: "" }).title).toBe(
      e.repeat(170),
    );
    const it0 = { id: "#7", title: "Login fails", url: "https://gh/7", state: "open", author: "", labels: [], age: "" };
    expect(knowledgeFromItem("github", "GitHub", "issues", it0)).toEqual({
      category: "reference",
      key: "github-issues-7",
      value: "GitHub #7: Login fails (https://gh/7)",
    });
  });
});

describe("the enforced policy panel", () => {
  const installed = (over: Record<string, unknown>) => ({
    available: true,
    installed: {
      version: 4,
      key_id: "k1",
      state: "in_force",
      nudges: true,
      acked: false,
      vaults: [
        { roots: ["/work/"], policy: "default", ns: "acme", name: "all" },
        { roots: ["/work/shop"], policy: "vault", ns: "acme", name: "shop" },
        { roots: ["/work/shop/sub"], policy: "other" },
      ],
      ...over,
    },
  });
  it("takes the longest root above the folder and words its state", () => {
    const rows = Object.fromEntries(enforcedPolicyRows(installed({}), "/work/shop/sub/x")!);
    expect(rows).toEqual({
      Applies: "This vault's own policy for @acme/shop · Version 4",
      "Comes from": "Your team, the vault's entry in its policy",
      Enforces: "In force, signed with key k1 and verified",
      Updates: "At once: Ondrel tells this computer when it changes",
      Acknowledged: "Not yet",
    });
    expect(Object.fromEntries(enforcedPolicyRows(installed({}), "/work/other/")!).Applies).toBe(
      "The team default for @acme/all · Version 4",
    );
  });
  it.each([
    [{ state: "expired" }, "Expired: Ondrel refuses sensitive operations until your team sends a new version"],
    [{ signature: "invalid" }, "Fails closed: Ondrel refuses sensitive operations until a valid policy is installed"],
  ])("enforces %j", (over, want) => {
    expect(Object.fromEntries(enforcedPolicyRows(installed(over), "/work/shop")!).Enforces).toBe(want);
  });
  it("shows nothing outside the vaults or without an answer", () => {
    expect(enforcedPolicyRows(installed({}), "/workshop")).toBeNull();
    expect(enforcedPolicyRows({ available: false }, "/work")).toBeNull();
  });
});
