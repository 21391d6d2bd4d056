import { describe, expect, it } from "vitest";
import { mergeRefIn } from "../../../src/features/access/tokens-logic";
import {
  authorOf,
  requestTaskOf,
  reviewNudge,
  tasksToNudge,
  accountTag,
  bringOutcome,
  bringQuestion,
  inspectorStateLabel,
  stateLabel,
  sessionTasks,
  chooseCandidate,
  countsText,
  firstPrompt,
  reviewPrompt,
  givingRefusal,
  hash53,
  isCandidate,
  isRateLimited,
  matchQueued,
  mergeLists,
  namesTask,
  offeredStages,
  overlayRead,
  readsToFollow,
  readLabels,
  retryOutcome,
  runnerMayRun,
  saysRateLimited,
  sortStage,
  stageOf,
  taskSummaries,
  stateLine,
  tagsMatch,
  taskSessionName,
  type TaskList,
} from "../../../src/features/tasks/logic";
import type { BringAnswer } from "../../../src/features/tasks/logic";

const list = (tasks: Array<Record<string, unknown>>, extra: Partial<TaskList> = {}): TaskList => ({ ok: true, tasks, ...extra });
const sharedStatus = { ok: true, connected: true, project: { shared: true, vault: "team/app" } };

describe("merging a project's lists", () => {
  it("shows a local task of a project that is not shared with its own number", () => {
    const m = mergeLists({
      localOnly: true,
      status: { ok: true, project: { shared: false } },
      cloud: null,
      local: list([{ number: 3, state: "open" }]),
    })!;
    expect(m.tasks.map((t) => [t.kind, t.no, t.number])).toEqual([["local", 3, 3]]);
    expect(m.counts).toEqual({ cloud: 0, local: 1 });
  });

  it("takes a linked project's local tasks only as the shared list names them", () => {
    const local = list([
      { number: 3, state: "open" },
      { number: 5, state: "done" },
      { number: 6, state: "done" },
    ]);
    const named = mergeLists({
      localOnly: false,
      status: sharedStatus,
      cloud: list([{ number: 1, state: "open" }], { local_not_shared: [{ local_number: 5 }] }),
      local,
    })!;
    expect(named.tasks.map((t) => `${t.kind}${t.number}`)).toEqual(["cloud1", "local-5"]);
    const unnamed = mergeLists({ localOnly: false, status: sharedStatus, cloud: list([]), local })!;
    expect(unnamed.tasks.map((t) => [t.no, t.number])).toEqual([[3, -3]]);
  });

  it("takes the shared list on the project's own status, whatever is known of this computer's", () => {
    const m = mergeLists({
      localOnly: false,
      status: sharedStatus,
      cloud: list([{ number: 1, state: "open" }]),
      local: list([{ number: 3, state: "open" }], { in_linked: true }),
    })!;
    expect(m.tasks.map((t) => `${t.kind}${t.no}`)).toEqual(["cloud1", "local3"]);
  });

  it("is not ok only when both lists failed, and then names the shared list's error", () => {
    const m = mergeLists({
      localOnly: false,
      status: sharedStatus,
      cloud: { ok: false, tasks: [], error: "offline", code: "offline" },
      local: { ok: false, tasks: [], error: "local" },
    })!;
    expect(m).toMatchObject({ ok: false, error: "offline", code: "offline" });
    expect(mergeLists({ localOnly: false, status: null, cloud: null, local: null })).toBeNull();
  });
});

describe("a task's summaries for its merge reference", () => {
  const tasks = [
    {
      kind: "cloud",
      no: 7,
      number: 7,
      state: "done",
      result: { summary: "Landed as MR !57" },
      updates: [{ summary: "opened MR !56" }, { note: "x" }],
    },
    { kind: "local", no: 3, number: -3, state: "active", updates: [{ summary: "see MR  !9" }] },
  ] as never[];
  it("reads the result first, then the updates, and finds the reference", () => {
    expect(taskSummaries(tasks, 7)).toEqual(["Landed as MR !57", "opened MR !56"]);
    expect(mergeRefIn(taskSummaries(tasks, 7))).toBe("!57");
    expect(mergeRefIn(taskSummaries(tasks, -3))).toBe("!9");
  });
  it("knows nothing of a task it does not hold", () => {
    expect(taskSummaries(tasks, 3)).toEqual([]);
    expect(mergeRefIn(taskSummaries(tasks, 8))).toBeNull();
  });
});

describe("stages and the review rule", () => {
  it.each([
    [{ state: "proposed" }, "open"],
    [{ state: "claimed" }, "work"],
    [{ state: "submitted" }, "review"],
    [
      { state: "submitted", verification: { verdict: "accept", at: "2026-01-02T00:00:00Z" }, result: { at: "2026-01-01T00:00:00Z" } },
      "accepted",
    ],
    [
      { state: "submitted", verification: { verdict: "accept", at: "2026-01-01T00:00:00Z" }, result: { at: "2026-01-02T00:00:00Z" } },
      "review",
    ],
    [{ state: "rejected" }, "done"],
    [{ state: "paused" }, null],
  ])("%j is in %s", (t, stage) => expect(stageOf(t)).toBe(stage));

  it("orders high priority first, then by number; done by latest update", () => {
    const open = sortStage("open", [{ number: 2 }, { number: 9, priority: " High" }, { number: 1 }]);
    expect(open.map((t) => t.number)).toEqual([9, 1, 2]);
    const done = sortStage("done", [
      { number: 1, updated: "2026-01-01T00:00:00Z" },
      { number: 2, updated: "2026-01-03T00:00:00Z" },
      { number: 3, updated: "2026-01-03T00:00:00Z" },
    ]);
    expect(done.map((t) => t.number)).toEqual([3, 2, 1]);
    // "updated" compares as text: an offset is not read as a time, and a
    // value that reads as no date still orders (missing counts as empty).
    const asText = sortStage("done", [
      { number: 1, updated: "2027-01-03T09:00:00Z" },
      { number: 2, updated: "2027-01-03T10:00:00+02:00" },
      { number: 3 },
      { number: 4, updated: "yesterday" },
      { number: 5 },
    ]);
    expect(asText.map((t) => t.number)).toEqual([4, 2, 1, 5, 3]);
    // A linked project's local tasks order by the number shown, beside the shared ones.
    const linked = sortStage("open", [
      { no: 5, number: -5 },
      { no: 1, number: 1 },
      { no: 2, number: -2 },
    ]);
    expect(linked.map((t) => t.no)).toEqual([1, 2, 5]);
  });

  it("offers Accepted only while it holds tasks", () => {
    expect(offeredStages({ open: 1, work: 0, review: 0, accepted: 0, done: 0 })).not.toContain("accepted");
    expect(offeredStages({ open: 0, work: 0, review: 0, accepted: 1, done: 0 })).toContain("accepted");
  });
});

describe("the overlay of a single read", () => {
  const listed = { number: 4, state: "open", updated: "2026-01-02T00:00:00Z", priority: "high", labels: ["ui"], goal: "" };
  it("fills keys but keeps the list's priority and labels", () => {
    const r = overlayRead(listed, { state: "open", goal: "Fix it", priority: "normal", labels: ["x"], updated: "2026-01-02T00:00:00Z" });
    expect(r).toMatchObject({ goal: "Fix it", priority: "high", labels: ["ui"] });
  });
  it("does not let an older read overwrite a newer state", () => {
    expect(overlayRead(listed, { state: "claimed", goal: "x", updated: "2026-01-01T00:00:00Z" })).toBe(listed);
    expect(overlayRead(listed, { state: "claimed", updated: "2026-01-03T00:00:00Z" }).state).toBe("claimed");
  });
  it("copies an empty list of the read over the list's", () => {
    expect(overlayRead({ ...listed, updates: [{ summary: "old" }] }, { updates: [] }).updates).toEqual([]);
  });
  it.each([
    ["no priority", { priority: "" }, { priority: "high" }],
    ["no labels", { labels: [] }, { labels: ["bug"] }],
    ["null priority and labels", { priority: null, labels: null }, { priority: "high", labels: ["bug"] }],
  ])("takes the read's priority and labels over a list item with %s", (_, item, want) => {
    expect(overlayRead({ ...listed, ...item }, { state: "open", priority: "high", labels: ["bug"] })).toMatchObject(want);
  });
  it("fills a shared task whose list line gave no state from its read", () => {
    const m = mergeLists({
      localOnly: false,
      status: sharedStatus,
      cloud: list([{ number: 12, state: "", origin: "person" }]),
      local: null,
    })!;
    const item = m.tasks[0]!;
    expect(item.state).toBe("unknown");
    expect(overlayRead(item, { number: 12, title: "", goal: "Ship it", acceptance: "It ships", state: "open" })).toMatchObject({
      state: "open",
      goal: "Ship it",
      acceptance: "It ships",
    });
    // A task the list itself calls unknown still disagrees with the read.
    const named = mergeLists({ localOnly: false, status: sharedStatus, cloud: list([{ number: 12, state: "unknown" }]), local: null })!;
    expect(overlayRead(named.tasks[0]!, { goal: "Ship it", state: "open" })).toBe(named.tasks[0]);
  });
  it("merges a read without a state, and keeps the list when only one side has a date", () => {
    expect(overlayRead(listed, { state: null, goal: "Fix it" }).goal).toBe("Fix it");
    expect(overlayRead({ ...listed, updated: undefined }, { state: "claimed", updated: "2026-01-03T00:00:00Z" }).state).toBe("open");
  });
});

describe("the reads a shared list asks for", () => {
  const read = (state: string, updated: string) => ({
    busy: false,
    read: { ok: true, task: { state, updated } },
    pairs: new Set<string>(),
  });
  it("reads a fallen-behind task once per state and time of the list, and proposals of a person once", () => {
    const reads = new Map([
      [1, read("open", "2026-01-01T00:00:00Z")],
      [2, read("claimed", "2026-01-03T00:00:00Z")],
    ]);
    const of = (n: number) => reads.get(n) ?? null;
    const tasks = [
      { number: 1, state: "claimed", updated: "2026-01-02T00:00:00Z" },
      { number: 2, state: "open", updated: "2026-01-02T00:00:00Z" },
      { number: 3, state: "proposed", origin: "person" },
      { number: 4, state: "open", origin: "agent" },
      { number: 5, state: "done", origin: "person" },
    ];
    expect(readsToFollow(tasks, of)).toEqual({ again: [1], fresh: [3] });
    expect(readsToFollow(tasks, of).again).toEqual([]);
    expect(readsToFollow([{ ...tasks[0]!, updated: "2026-01-02T00:00:05Z" }], of).again).toEqual([1]);
  });
});

describe("texts", () => {
  it.each([
    [0, 0, ""],
    [1, 0, "1 task, shared with your team"],
    [2, 0, "2 tasks, all shared with your team"],
    [0, 2, "2 tasks, only on this computer"],
    [2, 1, "3 tasks: 2 shared with your team, 1 only on this computer"],
  ])("counts %i shared and %i local", (c, l, text) => expect(countsText(c, l)).toBe(text));

  it("names the proposer unless the name is a generic word", () => {
    expect(stateLine({ state: "open", created_by: "Human", origin: "person" }, { mine: false })).toBe("Open · from a person");
    expect(stateLine({ state: "proposed", created_by: "mia" }, { mine: false })).toBe("Proposed · from mia");
    expect(stateLine({ state: "proposed", created_by: "mia" }, { mine: true })).toBe("Proposed · from you");
    expect(stateLine({ state: "claimed", claimed_by: "bot-1", running: true }, { mine: false })).toBe("Working · bot-1");
    expect(stateLine({ state: "claimed", claimed_by: "bot-1" }, { mine: false })).toBe("Claimed · bot-1");
  });

  it.each([
    [{ number: 7, verb: "verify", accept: false, ok: true }, "#7: the queued verification (reject) was sent after your team's rate limit."],
    [{ number: 3, verb: "decide", accept: true, ok: true }, "#3: the queued accept was sent after your team's rate limit."],
    [
      { number: 3, verb: "decide", accept: false, ok: false, given_up: true },
      "#3: the queued decline was not sent: Your team's Ondrel kept rate-limiting this computer.",
    ],
    [
      { number: 3, verb: "stop", ok: false, code: "cancelled" },
      "#3: the queued stop was not sent: a newer action on this task replaced it.",
    ],
    [{ number: 3, verb: "stop", ok: false, code: "forbidden" }, "#3: the queued stop was refused: forbidden"],
  ])("words the end of a queued action %j", (p, text) => expect(retryOutcome(p)).toBe(text));

  it("names a task's sessions and cuts the session name", () => {
    expect(namesTask("#12", 12)).toBe(true);
    expect(namesTask("#12 Fix login", 12)).toBe(true);
    expect(namesTask("#123", 12)).toBe(false);
    expect(namesTask("#12_b", 12)).toBe(false);
    expect(namesTask("#12é", 12)).toBe(false);
    expect(namesTask("#12٣", 12)).toBe(false);
    expect(namesTask("#12-fix", 12)).toBe(true);
    expect(taskSessionName(12, "  Fix   the login timeout on slow networks ")).toBe("#12 Fix the login timeout on slow…");
    expect(taskSessionName(398, "Speed up the login page for mobile")).toBe("#398 Speed up the login page for m…");
    expect(taskSessionName(4, "x".repeat(30))).toBe(`#4 ${"x".repeat(30)}`);
    expect(taskSessionName(3, "")).toBe("#3 task");
  });

  it("adds the outdated-state paragraph only when the list may be stale", () => {
    const t = { title: "Fix login", goal: "G", acceptance: "A", state: "open" };
    const fresh = firstPrompt({ kind: "cloud", no: 12, task: t, maybeStale: false });
    expect(
      fresh.startsWith("Work on this shared task in this project.\n\nShared task #12: Fix login\nGoal: G\nDone when: A\n\nFirst claim it"),
    ).toBe(true);
    expect(fresh).not.toContain("may be outdated");
    expect(firstPrompt({ kind: "cloud", no: 12, task: t, maybeStale: true })).toContain("The task's state above (open) may be outdated");
    // An untitled task's heading has nothing after its number.
    expect(firstPrompt({ kind: "cloud", no: 3, task: { state: "open" }, maybeStale: false })).toContain(
      "\n\nShared task #3: \n\nFirst claim it",
    );
  });

  it("briefs a reviewer of a submitted task with its workers and no claim", () => {
    const t = {
      title: "Fix login",
      state: "submitted",
      result: { agent: "dev-7" },
      claims: [{ session: "s-1" }, { agent: "dev-7" }],
      claimed_by: "Ann",
    };
    const brief = reviewPrompt({ no: 12, task: t, maybeStale: false });
    expect(brief.startsWith("Verify the submitted result of this shared task in this project.\n\nShared task #12: Fix login\n")).toBe(true);
    expect(brief).toContain("Worked on by: dev-7, s-1, Ann");
    expect(brief).toContain("action verify, number 12");
    expect(brief).not.toContain("First claim it");
    expect(reviewPrompt({ no: 3, task: { state: "submitted" }, maybeStale: true })).toContain("Worked on by: not named");
  });
});

describe("the author of a submitted task", () => {
  const who = { names: ["Fix login flow", "flow", "s-1", "conv-9"], agents: ["dev-7"], instance: "inst-a" };
  const cases: Array<[string, Record<string, unknown>, boolean | null]> = [
    ["its result names the session", { result: { session: "s-1" } }, true],
    ["a claim names an agent that registered from it", { claims: [{ agent: "DEV-7" }] }, true],
    ["that agent, but on another computer's instance", { claims: [{ agent: "dev-7", instance: "inst-b" }] }, false],
    ["that agent on this computer's instance", { claims: [{ agent: "dev-7", instance: "inst-a" }] }, true],
    ["another computer's agent that carries its name", { result: { agent: "flow", instance: "inst-b" } }, false],
    ["the holder is that agent, held here", { holder_agent: "dev-7", mine: true }, true],
    ["claimed by its conversation id", { result: { agent: "x" }, claimed_by: " Conv-9 " }, true],
    ["an update by its short name", { result: { agent: "x" }, updates: [{ by: "flow" }] }, true],
    ["other workers only", { result: { agent: "x" }, claims: [{ session: "s-2" }], claimed_by: "Ann" }, false],
    ["no worker reference", { claimed_by: "Ann", updates: [{ by: "Bob" }] }, null],
    ["no worker reference, claimed by it", { claimed_by: "s-1" }, true],
  ];
  it.each(cases)("%s", (_, task, author) => {
    expect(authorOf(task, who)).toBe(author);
  });
});

describe("the rate-limit matcher", () => {
  it.each([
    ["rate limited", true],
    ["Rate-limit reached", true],
    ["Too Many Requests", true],
    ["retry in ~ 30s", true],
    ["Busy; retry in~30s", true],
    ["retry in5s", true],
    ["retry in a minute", false],
    ["HTTP/1.1 429", true],
    ["status: 429", true],
    ["http 4290", false],
    ["status 429x", false],
    ["the rating is limited", false],
  ])("%s", (text, yes) => expect(saysRateLimited(text)).toBe(yes));

  it.each([
    [{ code: "rate_limited" }, true],
    [{ code: "rate_limited", error: "Ondrel could not answer." }, true],
    [{ code: "offline", error: "rate limit" }, false],
    [{ code: "unavailable", error: "retry in 5 s" }, false],
    [{ code: "failed", error: "HTTP 429" }, true],
    [{ code: "failed", error: "folder not found" }, false],
    [{ error: "Too Many Requests" }, true],
    [{ stale: { code: "rate_limited" } }, true],
    [{ stale: { reason: "rate_limited" } }, true],
    [{ code: "offline", stale: { code: "rate_limited" } }, true],
    [{ code: "offline", stale: { error: "rate limit" } }, false],
    [{ stale: { code: "unavailable", error: "Too many requests" } }, false],
    [{ stale: { error: "Too many requests" } }, true],
    [null, false],
  ])("reads codes and stale notes before the text: %j", (answer, yes) => expect(isRateLimited(answer)).toBe(yes));
});

describe("the label reader", () => {
  it("joins words with dashes and drops repeats", () => {
    expect(readLabels("Big Task, big-task, ui,,")).toEqual({ labels: ["big-task", "ui"] });
  });
  it("refuses wrong labels and too many", () => {
    expect(readLabels("ok, bad_one").error).toBe("This label can only use letters a to z, digits and dashes, up to 32 characters: bad_one");
    expect(readLabels("-a, b!").error).toMatch(/^These labels can only .*: -a, b!$/);
    expect(readLabels(Array.from({ length: 17 }, (_, i) => `l${i}`).join(",")).error).toBe("A task can have at most 16 labels.");
  });
});

describe("the account tag", () => {
  // The same hash in unsigned big-integer arithmetic, so that a sign or
  // overflow slip in the 32-bit version shows.
  const reference = (text: string): string => {
    const M = 2n ** 32n;
    const mul = (a: bigint, b: bigint) => (a * b) % M;
    let h1 = 3735928559n;
    let h2 = 1103547991n;
    for (const c of text) {
      const code = BigInt(c.charCodeAt(0));
      h1 = mul(h1 ^ code, 2654435761n);
      h2 = mul(h2 ^ code, 1597334677n);
    }
    h1 = mul(h1 ^ (h1 >> 16n), 2246822507n) ^ mul(h2 ^ (h2 >> 13n), 3266489909n);
    return (4294967296n * (h2 & 2097151n) + h1).toString(36);
  };
  it.each(["", "a", "salt\0u\0ada@example.org", "ünïcødé"])("hashes %j as the 53-bit string hash", (text) => {
    expect(hash53(text)).toBe(reference(text));
  });
  it("keeps only o, s, u and d parts and needs a u part", () => {
    const tag = accountTag("u=ada;x=1;d=pc;o=acme;s=", "f".repeat(32))!;
    expect(tag.split(";").map((p) => p.split("=")[0])).toEqual(["u", "o"]);
    expect(accountTag("o=acme", "f".repeat(32))).toBeNull();
    expect(accountTag("u=ada", null)).toBeNull();
    expect(accountTag("u=ada;plain", "0".repeat(32))!.split(";")[1]!.startsWith("d=")).toBe(true);
  });
  it("matches on the u part with no conflicting key", () => {
    const salt = "0".repeat(32);
    const a = accountTag("u=ada;o=acme", salt)!;
    expect(tagsMatch(a, accountTag("u=ada", salt)!)).toBe(true);
    expect(tagsMatch(a, accountTag("u=ada;o=other", salt)!)).toBe(false);
    expect(tagsMatch(a, accountTag("u=bob;o=acme", salt)!)).toBe(false);
    expect(accountTag("u=ada", "1".repeat(32))).not.toBe(accountTag("u=ada", salt));
  });
});

describe("matching queued proposals", () => {
  const salt = "0".repeat(32);
  const tag = accountTag("u=ada", salt)!;
  const at = Date.parse("2026-01-01T00:10:00Z");
  const entry = { vault: "team/app", title: "Fix login", at, a: tag };
  const task = (n: number, updated: string) => ({ number: n, state: "proposed", origin: "agent", title: "Fix login", updated });

  it("does not match a task updated more than a minute before the proposal", () => {
    const r = matchQueued({ queued: [entry], here: [], vault: "team/app", tag, tasks: [task(4, "2026-01-01T00:08:30Z")], now: at });
    expect(r.queued).toHaveLength(1);
    expect(r.here).toEqual([]);
  });
  it("takes the highest matching number and keeps other vaults' entries", () => {
    const other = { ...entry, vault: "team/web" };
    const r = matchQueued({
      queued: [entry, other],
      here: [],
      vault: "team/app",
      tag,
      tasks: [task(4, "2026-01-01T00:11:00Z"), task(6, "2026-01-01T00:11:00Z")],
      now: at,
    });
    expect(r.here).toEqual([{ k: "team/app#6", a: tag }]);
    expect(r.queued).toEqual([other]);
  });
  it("compares titles trimmed before they are cut to 240 code units", () => {
    const long = "Fix login ".repeat(30);
    const queued = { ...entry, title: long.trim() };
    const r = matchQueued({
      queued: [queued],
      here: [],
      vault: "team/app",
      tag,
      tasks: [{ ...task(4, "2026-01-01T00:11:00Z"), title: `   ${long}` }],
      now: at,
    });
    expect(r.here).toEqual([{ k: "team/app#4", a: tag }]);
  });
  it("keeps a task recorded under another account when it is recorded again", () => {
    const other = accountTag("u=bob", salt)!;
    const here = [{ k: "team/app#4", a: other }];
    const r = matchQueued({ queued: [entry], here, vault: "team/app", tag, tasks: [task(4, "2026-01-01T00:11:00Z")], now: at });
    expect(r.here).toEqual([
      { k: "team/app#4", a: other },
      { k: "team/app#4", a: tag },
    ]);
  });
  it("drops entries older than seven days", () => {
    expect(matchQueued({ queued: [entry], here: [], vault: "x", tag, tasks: [], now: at + 8 * 86400_000 }).queued).toEqual([]);
  });
});

describe("the pickup runner's choice", () => {
  it("stops at the daily cap or when the team is stopped", () => {
    const s = { ok: true, on: true, state: "active", tasks_cap: 3, tasks_used: 3 };
    expect(runnerMayRun(s, false)).toBe(false);
    expect(runnerMayRun({ ...s, tasks_used: 2 }, false)).toBe(true);
    expect(runnerMayRun({ ...s, tasks_used: 2 }, true)).toBe(false);
    expect(runnerMayRun({ ...s, tasks_used: 2, state: "paused" }, false)).toBe(false);
  });
  it("takes a high task over a normal one, else the lower number in one project", () => {
    const c = (project: string, n: number, priority = "normal") => ({ project, vault: "v", task: { number: n, priority } });
    expect(chooseCandidate([c("a", 4), c("a", 9, "high")])!.task.number).toBe(9);
    expect(chooseCandidate([c("a", 9), c("a", 4)])!.task.number).toBe(4);
    expect(chooseCandidate([c("a", 9), c("b", 4)])!.task.number).toBe(9);
  });
  it("never takes a picked, held or claimed task", () => {
    const base = { number: 4, state: "open" };
    const o = { picked: new Set<string>(), key: "v#4", hasSession: false, now: Date.parse("2026-01-01T00:00:00Z") };
    expect(isCandidate(base, o)).toBe(true);
    expect(isCandidate(base, { ...o, picked: new Set(["v#4"]) })).toBe(false);
    expect(isCandidate({ ...base, claimed_by: "x" }, o)).toBe(false);
    expect(isCandidate({ ...base, claim_until: "2026-01-02T00:00:00Z" }, o)).toBe(false);
    expect(isCandidate(base, { ...o, hasSession: true })).toBe(false);
  });
});

describe("a session's tasks", () => {
  const t = (no: number, state: string, priority = "normal", kind: "cloud" | "local" = "cloud") => ({
    no,
    number: kind === "local" ? -no : no,
    state,
    priority,
    kind,
  });
  const tasks = [
    t(1, "open"),
    t(2, "claimed"),
    t(3, "submitted"),
    t(4, "open", "high"),
    t(5, "done"),
    t(6, "proposed"),
    t(7, "open", "normal", "local"),
  ];

  it("orders the open tasks for the inspector", () => {
    expect(sessionTasks(tasks, { name: "", started: null }).open.map((x) => x.no)).toEqual([3, 2, 4, 7, 6, 1]);
  });

  it.each([
    ["#1 Fix login", null, [1]],
    ["#12 Other", null, []],
    ["#1a", null, []],
    // A linked project's local task #7 carries -7: "#7" names shared task 7.
    ["#7 local one", null, []],
    // The task it was started on comes first, beside the one its name names.
    ["#1 Fix login", 4, [4, 1]],
    ["#2 Other", 4, [4, 2]],
    ["free name", 5, []],
  ] as Array<[string, number | null, number[]]>)("%s started on %s owns %j", (name, started, own) => {
    expect(sessionTasks(tasks, { name, started }).own.map((x) => x.no)).toEqual(own);
  });

  it("a session that holds a task's claim or gave its result owns it", () => {
    const held = [
      { ...t(12, "claimed"), claims: [{ agent: "a-1", session: "s-api" }] },
      { ...t(13, "submitted"), result: { session: "s-api" } },
      { ...t(14, "open"), claims: [{ agent: "a-2", session: "s-other" }] },
    ];
    expect(sessionTasks(held, { name: "api-fix", started: null, id: "s-api" }).own.map((x) => x.no)).toEqual([13, 12]);
  });

  it("a session owns the tasks of the bus agents that registered from it, on this computer's instance", () => {
    const held = [
      { ...t(20, "claimed"), claims: [{ agent: "dev-7" }] },
      { ...t(21, "claimed"), claims: [{ agent: "dev-7", instance: "inst-b" }] },
      { ...t(22, "claimed"), holder_agent: "dev-7", mine: true },
      { ...t(23, "claimed"), claims: [{ agent: "dev-7", session: "s-other" }] },
      { ...t(24, "claimed"), claims: [{ agent: "dev-8" }] },
    ];
    const own = sessionTasks(held, { name: "api-fix", started: null, id: "s-api", agents: ["dev-7"], instance: "inst-a" }).own;
    expect(own.map((x) => x.no).sort()).toEqual([20, 22]);
  });

  it("calls a claimed task in progress", () => {
    expect(inspectorStateLabel({ state: "claimed" })).toBe("In progress");
    expect(inspectorStateLabel({ state: "claimed", running: true })).toBe("In progress");
    expect(inspectorStateLabel({ state: "submitted" })).toBe(stateLabel("submitted"));
    expect(inspectorStateLabel({ state: "submitted", verification: { verdict: "accept" } })).toBe("Accepted");
    expect(inspectorStateLabel({ state: "done", verification: { verdict: "accept" } })).toBe("Accepted");
  });
});

describe("bringing local tasks into the vault", () => {
  const report = { skipped: [], message: null, error: null };
  it.each<[BringAnswer, string, boolean]>([
    [{ ok: true, brought: [3, 5], ...report }, "Brought into team/app: local #3, #5. Your team sees them after the next sync.", false],
    [{ ok: true, brought: [], ...report }, "Nothing to bring: only open local tasks go into the vault.", false],
    [
      { ok: false, code: "unsupported", error: "Bringing local tasks into the vault needs a newer Ondrel." },
      "Update to Ondrel 3.12.6 or newer to bring tasks into a vault. The update is in Settings › Ondrel.",
      true,
    ],
    [{ ok: false, error: "vault is read-only" }, "Not brought: vault is read-only", true],
    [
      { ok: false, brought: [2], skipped: [], message: "vault is read-only", error: "vault is read-only" },
      "Not brought: vault is read-only",
      true,
    ],
    [{ ok: false, error: "" }, "Not brought: Ondrel refused it.", true],
  ])("%j", (answer, text, error) => {
    expect(bringOutcome(answer, "team/app")).toEqual({ text, error });
  });

  it("asks about the project's open local tasks", () => {
    expect(bringQuestion(4, "app", "team/app").title).toBe("Bring local task #4 into the vault?");
  });
});

describe("a done task's pull request and the Orchestrator's review nudges", () => {
  const accepted = {
    no: 12,
    number: 12,
    state: "done",
    title: "Fix login",
    goal: "  ",
    result: {
      summary: "Login works",
      at: "2026-12-01T10:00:00Z",
      refs: [
        { kind: "branch", ref: "feat/old" },
        { kind: "commit", ref: "abc1234" },
        { kind: "branch", ref: " feat/task-12 " },
        { kind: "branch", ref: "  " },
      ],
    },
    verification: { verdict: "accept", by: "rev", reason: "fine", at: "2026-12-01T11:00:00Z" },
  };

  it("writes the request from the task: its newest named branch and a review that still counts", () => {
    expect(requestTaskOf(accepted)).toEqual({
      no: 12,
      title: "Fix login",
      goal: null,
      summary: "Login works",
      branch: "feat/task-12",
      review: { by: "rev", reason: "fine" },
    });
    const older = { ...accepted, no: undefined, number: -4, verification: { ...accepted.verification, at: "2026-11-30T00:00:00Z" } };
    expect(requestTaskOf(older)).toMatchObject({ no: 4, review: null });
    expect(requestTaskOf({ title: "t" })).toMatchObject({ no: 0, branch: null, summary: null, review: null });
  });

  it("nudges each submitted task nobody reviews once, oldest first, in its two wordings", () => {
    const item = (key: string, task: Record<string, unknown>) => ({ key, task });
    const items = [
      item("new", { state: "submitted", no: 2, title: "b", updated: "2026-12-02T00:00:00Z" }),
      item("old", { state: "submitted", no: 1, title: "a", updated: "2026-12-01T00:00:00Z", mine: true }),
      item("untimed", { state: "submitted", no: 9, title: "c" }),
      item("open", { state: "open", no: 3 }),
      item("accepted", { state: "submitted", no: 4, result: {}, verification: { verdict: "accept" } }),
      item("worked", { state: "submitted", no: 5 }),
      item("told", { state: "submitted", no: 6 }),
    ];
    const due = tasksToNudge(items, { nudged: new Set(["told"]), busy: (i) => i.key === "worked" });
    expect(due.map((i) => i.key)).toEqual(["old", "new", "untimed"]);
    expect(reviewNudge(due[0].task, "app")).toBe(
      "- Task #1 in app (“a”) is submitted from this computer and no reviewer is on it. A reviewer here is refused (same-host verify, issue 261): hand it to a reviewer on another computer (message that computer's Orchestrator), then label it waiting.",
    );
    // Only the line for this computer's own task cuts the title.
    expect(reviewNudge({ no: 2, title: "x".repeat(130), mine: true }, "app")).toContain(
      `(“${"x".repeat(120)}”) is submitted from this computer`,
    );
    expect(reviewNudge({ no: 2, title: "x".repeat(130) }, "app")).toBe(
      `- Task #2 in app (“${"x".repeat(130)}”) is submitted and no reviewer is on it: start one on it (cloud_start_on_task, role reviewer). The person does not verify results.`,
    );
  });
});

describe("giving a task to a session", () => {
  it.each([
    [{ name: "Ana", state: "ended" }, "Ana has ended."],
    [{ name: "Ana", state: "ended", parked: true }, null],
    // A session in its chat has no terminal: its activity tells.
    [{ name: "Ana", state: "ended", activity: "idle" }, null],
    [{ name: "Ana", state: "running", activity: "ended" }, "Ana has ended."],
    [{ name: "Ana", activity: "permission" }, "Ana is waiting for the person (Needs approval)."],
    [{ name: "Ana", activity: "input" }, "Ana is waiting for the person (Needs your answer)."],
    [{ name: "Ana", activity: "working" }, null],
  ])("%o", (session, refusal) => {
    expect(givingRefusal(session)).toBe(refusal);
  });
});
