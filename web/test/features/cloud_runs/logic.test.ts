import { describe, expect, it } from "vitest";
import {
  BILLED_MAYBE,
  auditNote,
  auditRow,
  canFetch,
  checkRunner,
  commitsText,
  chooseComputer,
  eventText,
  mergeEvents,
  money,
  priceLines,
  readAudit,
  readChange,
  readRunners,
  readStart,
  runnerChip,
  runnerFailureText,
  runnerText,
  runSubtitle,
  runsOf,
  stateLabel,
  taskText,
  type Runner,
} from "../../../src/features/cloud_runs/logic";

describe("starting a run", () => {
  it("reads the first and the confirmed answer", () => {
    expect(readStart({ ok: true, run: { id: "r" } }, false)).toEqual({ kind: "started", run: { id: "r" } });
    expect(readStart({ ok: false, code: "confirmation_required", error: "x" }, false)).toEqual({
      kind: "confirm",
      terms: { billing: null, usd_per_hour: null, free_hours_left: null, balance_usd: null },
    });
    expect(readStart({ ok: false, code: "failed", error: " boom " }, true)).toEqual({ kind: "refused", title: BILLED_MAYBE, body: "boom" });
    expect(readStart({ ok: false, code: "confirmation_required" }, true)).toEqual({
      kind: "refused",
      title: "Ondrel asked to confirm the price again. Nothing was started.",
      body: null,
    });
    expect(readStart({ ok: false, code: "balance_empty", error: "Your Ondrel balance is empty." }, false)).toEqual({
      kind: "refused",
      title: "Your Ondrel balance is empty.",
      body: null,
    });
    expect(readStart({ ok: false, code: "weird", error: "" }, false)).toEqual({
      kind: "refused",
      title: "The run did not start.",
      body: null,
    });
  });

  it.each([
    ["a run that is not an object", { ok: true, run: null }, false, { kind: "started", run: null }],
    ["no run at all", { ok: true }, false, { kind: "refused", title: "The run did not start.", body: null }],
    ["an empty code is a code", { ok: false, code: "", error: "x" }, true, { kind: "refused", title: "The run did not start.", body: "x" }],
    ["no code after the confirmation", { ok: false, error: "gone" }, true, { kind: "refused", title: BILLED_MAYBE, body: "gone" }],
    [
      "a code named like a built-in",
      { ok: false, code: "constructor" },
      false,
      { kind: "refused", title: "The run did not start.", body: null },
    ],
    ["another built-in name", { ok: false, code: "toString" }, true, { kind: "refused", title: "The run did not start.", body: null }],
  ])("reads %s", (_name, answer, confirmed, want) => {
    expect(readStart(answer as Record<string, unknown>, confirmed)).toEqual(want);
  });

  it("shows prices and builds the task text", () => {
    expect([money(0.004), money(0), money(2.5)]).toEqual(["less than $0.01", "$0.00", "$2.50"]);
    expect(priceLines({ billing: "billed", usd_per_hour: 2.5, free_hours_left: null, balance_usd: null }).slice(1, 3)).toEqual([
      "Price: $2.50 per hour",
      "Balance: not given",
    ]);
    expect(taskText(4, " Fix it ", " the goal ", "")).toBe("Task #4: Fix it\n\nGoal:\nthe goal");
  });
});

describe("following runs", () => {
  it("merges events by seq, the later copy winning", () => {
    const merged = mergeEvents(
      [
        { seq: 3, type: "a" },
        { seq: 1, type: "b" },
      ],
      [
        { seq: 3, type: "c" },
        { seq: "4", type: "d" },
        { seq: 2, type: "e" },
      ],
    );
    expect(merged.map((e) => [e.seq, e.type])).toEqual([
      [1, "b"],
      [2, "e"],
      [3, "c"],
    ]);
  });

  it.each([
    [{ type: "finished", stop_reason: "max_minutes", commits: 1, exit_code: 0 }, "Ended · its time ran out · 1 commit · exit 0"],
    [{ type: "started", agent: "codex" }, "Started Codex"],
    [{ type: "started" }, "Started"],
    [{ type: "tool_calls", tool_calls: 2 }, "2 tool calls"],
    [{ type: "commit", sha: "abcdef0123456789" }, "Commit abcdef01"],
    [{ type: "odd" }, "odd"],
  ])("event %j reads %s", (e, text) => {
    expect(eventText(e)).toBe(text);
  });

  it("describes a run in the list", () => {
    expect(runSubtitle({ place: "computer", computer: "devbox", agent: "claude", tool_calls: 1, commits: [] })).toBe(
      "on devbox · Claude Code · 1 tool call · 0 commits",
    );
  });

  it("shows names of built-in object members unchanged", () => {
    expect(stateLabel("constructor")).toBe("constructor");
    expect(runSubtitle({ place: "here", agent: "__proto__", tool_calls: 0, commits: [] })).toBe(
      "on this computer · __proto__ · 0 tool calls · 0 commits",
    );
    expect(eventText({ type: "stopped", stop_reason: "toString" })).toBe("Stopped · toString");
  });

  it("lists only the runs that are objects", () => {
    expect(runsOf([null, "run_0123456789abcdef", [1], { id: "run_0123456789abcdef" }])).toEqual([{ id: "run_0123456789abcdef" }]);
    expect(runsOf(undefined)).toEqual([]);
  });

  it("counts every commit, text or not", () => {
    const run = { place: "computer", agent: "codex", commits: [12345, "abcdef0123"] };
    expect(runSubtitle(run)).toBe("on your computer · Codex · 0 tool calls · 2 commits");
    expect(commitsText(run)).toBe("12345, abcdef01");
    expect(canFetch(run)).toBe(true);
  });
});

describe("CI runners", () => {
  const runner = (over: Partial<Runner["runner"]>, state = "running"): Runner => ({
    id: "c-1",
    name: "r",
    state,
    role: "",
    scope: { kind: "team", slug: "acme", team: "t1" },
    runner: { forge: "github", target: "o/r", labels: [], registered: false, status: "", ...over },
  });

  it("normalises the list", () => {
    expect(readRunners("x")).toEqual({ ok: false, code: "unknown", error: "Ondrel sent something the app cannot read." });
    expect(readRunners({ ok: false, error: "Ondrel Cloud is down" })).toEqual({ ok: false, code: "unknown", error: "Ondrel is down" });
    const r = readRunners({
      ok: true,
      available: "true",
      runners: [
        { id: "a", name: "n", runner: { labels: ["x", 1], registered: "yes" } },
        { id: "", name: "z" },
      ],
      offer: { add: true },
    });
    expect(r.ok && r.available).toBe(false);
    expect(r.ok && r.runners.length).toBe(1);
    expect(r.ok && r.runners[0]!.runner).toEqual({ forge: "", target: "", labels: ["x"], registered: false, status: "" });
    expect(r.ok && r.offer).toEqual({ list: false, add: true, remove: false });
  });

  it.each([
    [{ status: "failed" }, "running", "Registration failed"],
    [{ status: "pending" }, "running", "Registering"],
    [{ registered: true }, "running", "Running"],
    [{}, "running", "Not registered"],
    [{}, "suspended_balance", "Computer stopped"],
    [{}, "odd_state", "Odd state"],
    [{}, "_paused", " paused"],
    [{}, "", "Unknown"],
  ])("runner %j on a %s computer shows %s", (over, state, label) => {
    expect(runnerChip(runner(over, state)).label).toBe(label);
  });

  it("chooses the one computer", () => {
    const c = (id: string, state: string, kind: string) => ({ id, name: `n-${id}`, state, scope: { kind, team: "t1" }, role: "general" });
    expect(chooseComputer(null, [], [])).toBe(
      "This computer is not connected to a Ondrel account. Connect it under Ondrel on this computer.",
    );
    expect(chooseComputer("team", null, [])).toMatch(/not loaded/);
    expect(chooseComputer("team", [c("a", "error", "team"), c("b", "running", "personal")], [])).toMatch(/Create or start a computer/);
    expect(chooseComputer("team", [c("a", "running", "team"), c("b", "stopped", "team")], [])).toMatch(/more than one/);
    expect(chooseComputer("team", [c("a", "running", "team")], ["a"])).toMatch(/already runs a runner/);
    expect(chooseComputer("team", [c("a", "running", "team")], [])).toEqual({
      id: "a",
      name: "n-a",
      personal: false,
      team: "t1",
      role: "general",
    });
    expect(runnerText(runner({ labels: ["linux", "x64"] }))).toBe("GitHub o/r · on the acme team computer · labels linux, x64");
  });

  it("checks the add form like the core", () => {
    const base = {
      forge: "github",
      target: "o/r",
      name: "",
      labels: "",
      token: "A".repeat(20),
      computer: { id: "a", name: "a", personal: true, team: "", role: "" },
    };
    expect(checkRunner(base)).toEqual({});
    expect(
      checkRunner({
        ...base,
        target: "o/r/x",
        name: "Bad",
        labels: Array.from({ length: 17 }, (_, i) => `l${i}`).join(","),
        token: "",
        computer: null,
      }),
    ).toEqual({
      target: "Enter the GitHub repository as owner/repo.",
      name: "Up to 32 lowercase letters, digits and dashes, starting with a letter or digit.",
      labels: "At most 16 labels.",
      computer: "Choose the computer the runner runs on.",
      token: "Paste the runner registration token.",
    });
    expect(checkRunner({ ...base, labels: "x, x, .bad" }).labels).toMatch(/do not start with a dot/);
    expect(checkRunner({ ...base, forge: "gitlab", target: "https://gitlab.example.org/", token: "glrt-" + "a".repeat(20) })).toEqual({});
    expect(checkRunner({ ...base, forge: "gitlab", target: "https://gitlab.example.org/", token: "abcd-" + "a".repeat(20) }).token).toBe(
      "A GitLab runner token starts with glrt- and is 20 to 255 letters, digits, dashes and underscores.",
    );
    expect(checkRunner({ ...base, forge: "gitlab", target: "https://h/path" }).target).toBe(
      "Enter the GitLab address as https://host, without a path.",
    );
  });

  it("words failures by code", () => {
    expect(readChange({ ok: true, ack: { name: "r" } })).toEqual({ ok: true, ack: { name: "r" } });
    expect(readChange(null)).toEqual({ ok: false, code: "unknown", error: "" });
    expect(runnerFailureText({ code: "no_computer", error: "" }, "L", "U", "remove", null)).toBe("That runner was already removed.");
    expect(runnerFailureText({ code: "invalid_state", error: "" }, "L", "U", "add", true)).toBe(
      "Your account has as many runners as it can have.",
    );
    expect(runnerFailureText({ code: "confirmation_required", error: "" }, "The runner was not added", "U", "add", false)).toBe(
      "The runner was not added. Ondrel asked for a confirmation again.",
    );
  });
});

describe("the exchange audit", () => {
  const entry = (over: object) => ({ at: "2024-05-01T10:00Z", direction: "out", outcome: "delivered", kind: "task_offer", ...over });

  it("keeps valid entries newest first, at most 500", () => {
    const many = Array.from({ length: 600 }, (_, i) => entry({ at: `2024-05-01T10:${String(i % 60).padStart(2, "0")}Z` }));
    const r = readAudit({ ok: true, total: 600, entries: [...many, entry({ direction: "sideways" }), entry({ at: "yesterday" })] });
    expect(r.ok && r.entries.length).toBe(500);
    expect(r.ok && auditNote(r.entries.length, r.total)).toMatch(/500 records of 600\.$/);
    const one = readAudit({ ok: true, entries: [entry({})] });
    expect(one.ok && auditNote(one.entries.length, one.total)).toMatch(/ 1 record\.$/);
    expect(readAudit({ ok: true, entries: {} })).toEqual({ ok: false, code: "unreadable", error: "" });
    expect(readAudit({ ok: false, code: "policy_denied", policy: { level: "team" } })).toEqual({
      ok: false,
      code: "policy_denied",
      error: "",
      policy: { level: "team" },
    });
  });

  it("words a row", () => {
    const r = readAudit({
      ok: true,
      entries: [entry({ direction: "in", outcome: "dropped", kind: "task_offer", peer: " ada " }), entry({ kind: "Big Kind" })],
    });
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(auditRow(r.entries[0]!)).toEqual({
      title: "Received task offer",
      text: "Stopped by a rule this version of the app does not describe. · 2024-05-01 10:00 UTC · from ada",
      badge: "Dropped",
      dot: "warn",
    });
    expect(auditRow(r.entries[1]!).title).toBe("Sent message");
    // A time of the right form that is no date is shown as it came, last.
    const odd = readAudit({ ok: true, entries: [entry({ at: "2024-13-01T10:00Z" }), entry({})] });
    expect(odd.ok && odd.entries.map((e) => e.at)).toEqual(["2024-05-01T10:00Z", "2024-13-01T10:00Z"]);
    expect(odd.ok && auditRow(odd.entries[1]!).text).toContain("2024-13-01T10:00Z");
  });

  it.each([
    ["policy", "Stopped by a policy that applies to this exchange."],
    ["Policy", "Stopped: the message was not in a form that can be exchanged."],
    ["constructor", "Stopped by a rule this version of the app does not describe."],
    ["__proto__", "Stopped by a rule this version of the app does not describe."],
    [" ", "Stopped by a rule this version of the app does not describe."],
  ])("reads the rule %j as %s", (rule, sentence) => {
    const r = readAudit({ ok: true, entries: [entry({ outcome: "refused", rule })] });
    expect(r.ok && auditRow(r.entries[0]!).text.split(" · ")[0]).toBe(sentence);
  });

  it.each([
    ["address", 200],
    ["agent", 120],
    ["peer", 120],
  ] as const)("cuts %s at %i characters, never inside one", (member, max) => {
    const long = "a" + "😀".repeat(max + 10);
    const r = readAudit({ ok: true, entries: [entry({ direction: member === "peer" ? "in" : "out", [member]: ` ${long} ` })] });
    const got = r.ok ? (r.entries[0]![member] ?? "") : "";
    expect(Array.from(got)).toHaveLength(max);
    expect(got).toBe("a" + "😀".repeat(max - 1));
  });
});
