import { describe, expect, it } from "vitest";
import {
  ALREADY,
  BudgetRefusal,
  IN_DOUBT,
  OrchestratorLog,
  StartGate,
  StartQueue,
  findStartEffect,
  keptExisting,
  type StartTrace,
  budgetCheck,
  commandKey,
  fairShare,
  fnv1a,
  queuedStart,
  resumeRoom,
} from "../../../src/features/orchestrator/budget";

describe("working-session budget", () => {
  it("shares the total fairly and caps it", () => {
    const s = { total: 8, shares: {} };
    expect(fairShare("a", ["a", "b", "c"], s)).toEqual({ share: 3, explicit: false });
    expect(fairShare("b", ["a", "b", "c"], { total: 8, shares: { a: 6 } }).share).toBe(1);
    expect(fairShare("c", ["a", "b", "c"], { total: 8, shares: { a: 5, b: 5 } }).share).toBe(0);
    // An archived conversation gets a fair part of what the open ones share.
    expect(fairShare("old", ["a", "b"], s).share).toBe(4);
    const four = Array.from({ length: 4 }, (_, i) => ({ key: `k${i}`, conv: "a" }));
    const v = budgetCheck("a", "Alpha", four, s, ["a", "b"], 0);
    expect(v).toMatchObject({ ok: false, kind: "share" });
    expect(v.why).toContain("“Alpha” is at its fair share of the working-session budget: 4 of 4 running.");
    const eight = [...four, ...four.map((x) => ({ ...x, key: `${x.key}b`, conv: "b" }))];
    expect(budgetCheck("c", "C", eight, s, ["a", "b", "c"], 0)).toMatchObject({ ok: false, kind: "total" });
  });

  it("does not count parked sessions or those at a usage limit until it ends", () => {
    const s = { total: 1, shares: {} };
    expect(budgetCheck("a", "A", [{ key: "1", conv: "a", parked: true }], s, ["a"], 0).ok).toBe(true);
    expect(budgetCheck("a", "A", [{ key: "1", conv: "a", limitUntil: 100 }], s, ["a"], 50).ok).toBe(true);
    expect(budgetCheck("a", "A", [{ key: "1", conv: "a", limitUntil: 100 }], s, ["a"], 150).ok).toBe(false);
  });

  it("resumes a limited worker only while its conversation has room for it", () => {
    const s = { total: 8, shares: { a: 2 } };
    // Its limit has ended: it counts again, in its own slot.
    const limited = { key: "w", conv: "a", limitUntil: 100 };
    expect(resumeRoom("a", "A", "w", [limited, { key: "x", conv: "a" }], s, ["a"], 150)).toBe(true);
    // Its slot was taken meanwhile.
    const full = [limited, { key: "x", conv: "a" }, { key: "y", conv: "a" }];
    expect(resumeRoom("a", "A", "w", full, s, ["a"], 150)).toBe(false);
    expect(resumeRoom("a", "A", "w", full, { total: 8, shares: { a: 3 } }, ["a"], 150)).toBe(true);
  });

  it("lets two quick starts see each other through the gate", () => {
    let now = 0;
    const gate = new StartGate(
      () => [],
      () => ({ total: 1, shares: {} }),
      () => ["a"],
      () => now,
    );
    const r = gate.reserve("a", "A");
    gate.settle(r, "session-1");
    expect(gate.holds("session-1")).toBe(true);
    expect(() => gate.reserve("a", "A")).toThrow(BudgetRefusal);
    now += 121_000; // a reservation ends after two minutes
    expect(() => gate.reserve("a", "A")).not.toThrow();
  });

  it("lists a reservation as a starting session and words a queued start", () => {
    const gate = new StartGate(
      () => [{ key: "w", conv: "a", name: "Worker", state: "working" }],
      () => ({ total: 4, shares: {} }),
      () => ["a"],
      () => 5_000,
    );
    gate.reserve("a", "A");
    expect(gate.sessions()).toEqual([
      { key: "w", conv: "a", name: "Worker", state: "working" },
      { key: "reserve-1", conv: "a", name: "(starting)", state: "starting", since: 5_000 },
    ]);
    const answer = queuedStart(new StartQueue(() => 1), () => undefined, "a", "cloud_start_session", { cwd: "/p", prompt: "go" }, "full");
    expect(answer).toMatchObject({ status: "queued (position 1)", id: "q-1", start: "go", already_queued: false, why: "full" });
    expect(answer.next).toBe(
      'It starts by itself with these arguments when a slot of this conversation frees; you then get one event ("queued start … started as session …"). Do not retry it. cloud_budget action queue lists the queue, action cancel with this id cancels it.',
    );
  });
});

describe("start queue", () => {
  it("answers a repeat with the first entry and refuses a 21st start", () => {
    const q = new StartQueue(() => 1);
    const first = q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: "do it", name: "x" });
    expect(first).toMatchObject({ position: 1, repeat: false });
    expect(q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: " do it ", name: "y" })).toMatchObject({ position: 1, repeat: true });
    for (let i = 1; i < 20; i++) q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: `goal ${i}` });
    expect(() => q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: "one more" })).toThrow(/full \(20 starts wait\)/);
    expect(q.enqueue("b", "cloud_start_session", { cwd: "/p", prompt: "one more" }).position).toBe(1);
  });

  it("moves an entry within its conversation only, and puts cancelled ones back once", () => {
    let now = 0;
    const q = new StartQueue(() => ++now);
    const ids = ["a1", "b1", "a2", "a3"].map((p) => q.enqueue(p[0]!, "cloud_start_session", { cwd: "/p", prompt: p }).entry.id);
    const order = () => q.entries.map((e) => e.args.prompt);
    expect(q.move(ids[3]!, -5)).toBe(true); // clamped to the top of "a"
    expect(order()).toEqual(["a3", "b1", "a1", "a2"]);
    expect(q.move(ids[3]!, -1)).toBe(false);
    expect(q.list("a").map((e) => [e.args.prompt, e.order, e.position])).toEqual([
      ["a3", 1, 1],
      ["a1", 2, 2],
      ["a2", 3, 3],
    ]);
    // A new start of "a" comes after the ordered ones.
    expect(q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: "a4" }).entry.order).toBe(4);
    const gone = [q.remove(ids[3]!)!, q.remove(ids[1]!)!];
    // The same target queued again meanwhile is not doubled; a closed conversation gets none back.
    q.enqueue("a", "cloud_start_session", { cwd: "/p", prompt: "a3" });
    expect(q.restore(gone, ["a"])).toEqual([]);
    expect(order()).toEqual(["a1", "a2", "a4", "a3"]);
  });

  it("keeps only well-formed stored entries and numbers on above them", () => {
    const q = new StartQueue(() => 5);
    q.load([
      { id: "q-7", conv: "a", tool: "cloud_start_session", args: { prompt: "p" }, at: 1 },
      { id: "x", conv: "a", tool: "cloud_start_session", args: {} },
      { id: "q-8", conv: "a", tool: "rm", args: {} },
    ]);
    expect(q.entries.map((e) => e.id)).toEqual(["q-7"]);
    expect(q.enqueue("a", "cloud_start_session", { prompt: "other" }).entry.id).toBe("q-8");
  });

  it("records the task of a queued start on a task, and keeps it through a reload", () => {
    const q = new StartQueue(() => 1);
    const { entry } = q.enqueue("a", "cloud_start_on_task", { project: "/p/app", task: "#0398" });
    expect(entry.task).toEqual({ project: "/p/app", number: 398 });
    expect(entry.label).toBe("#398 in app");
    // The same task however its number is written, and by `vault` and `number`.
    for (const args of [
      { project: " /p/app ", task: 398.5 },
      { vault: "/p/app", number: "task 398" },
    ])
      expect(q.enqueue("a", "cloud_start_on_task", args)).toMatchObject({ repeat: true, entry: { id: entry.id } });
    expect(q.enqueue("a", "cloud_start_on_task", { vault: "/p/app", number: 399 }).entry.label).toBe("#399 in app");
    const again = new StartQueue(() => 2);
    again.load(JSON.parse(JSON.stringify(q.entries)));
    expect(again.entries[0]!.task).toEqual({ project: "/p/app", number: 398 });
  });

  it("gives the pump the next start of an unblocked conversation, never an automation's", () => {
    const q = new StartQueue(() => 5);
    q.load([
      { id: "q-1", conv: "a", tool: "automation", args: { automation: "nightly" }, at: 1 },
      { id: "q-2", conv: "a", tool: "cloud_start_session", args: { prompt: "a" }, at: 2 },
      { id: "q-3", conv: "b", tool: "cloud_start_on_task", args: { project: "/p", task: 4 }, at: 3 },
    ]);
    expect(q.nextToStart(new Set())?.id).toBe("q-2");
    expect(q.nextToStart(new Set(["a"]))?.id).toBe("q-3");
    expect(q.nextToStart(new Set(["a", "b"]))).toBeUndefined();
  });
});

describe("finding an in-doubt start's session", () => {
  const sessions: StartTrace[] = [
    { id: "k1", name: "Parser", cwd: "/p/app-wt/parser", role: "developer", agent: "claude", branch: "feat/parser-beef", byAgent: true },
    { id: "k2", name: "#398 Login", cwd: "/p/app", role: "developer", agent: "codex", task: 398, byAgent: false },
    { id: "k3", name: "Mine", cwd: "/p/app", byAgent: false },
    { id: "k4", name: `Lexer${"x".repeat(43)}`, cwd: "/p/app", agent: "claude", byAgent: true },
  ];
  it.each([
    ["cloud_start_session", { cwd: "/p/app" }, { role: "developer", agent: "claude" }, "k1"],
    ["cloud_start_session", { cwd: "/p/app/" }, { role: "developer", agent: "codex" }, null],
    ["cloud_start_session", { cwd: "/p/app", branch: "feat/other" }, { role: "developer", agent: "claude" }, null],
    ["cloud_start_session", { cwd: "/p/app", name: "Parser", branch: "feat/parser-beef" }, { agent: "claude" }, "k1"],
    // the name as the start stored it, cut to 48 characters
    ["cloud_start_session", { cwd: "/p/app", name: `Lexer${"x".repeat(50)}` }, { agent: "claude" }, "k4"],
    ["cloud_start_on_task", { task: "#398" }, { role: "developer", agent: "codex" }, "k2"],
    ["cloud_start_on_task", { task: 398 }, { agent: "claude" }, null],
    ["cloud_start_on_task", { task: "399" }, { agent: "codex" }, null],
    ["cloud_start_on_task", { number: 398 }, { agent: "codex" }, "k2"],
    // a hand-over to a session is never taken as done
    ["cloud_start_on_task", { task: 398, session: "#398 Login" }, { agent: "codex" }, null],
    ["cloud_message_session", { session: "Parser" }, {}, null],
  ])("%s %j as %j finds %s", (tool, args, ctx, key) => {
    const found = findStartEffect(tool, args, { scope: "cloud", ...ctx }, sessions, "/p/app");
    expect(found?.key ?? null).toBe(key);
  });
  it("answers a task start with its role, project and task", () => {
    expect(findStartEffect("cloud_start_on_task", { task: "398" }, { scope: "cloud" }, sessions, "/p/app/")).toEqual({
      started: "#398 Login",
      key: "k2",
      role: "developer",
      project: "/p/app",
      task: 398,
    });
  });
});

describe("orchestrator log", () => {
  function harness(run: (n: number) => unknown) {
    let now = 1000;
    let n = 0;
    const saved: string[] = [];
    const live = new Set<string>();
    const log = new OrchestratorLog({
      now: () => now,
      save: async (json) => void saved.push(json),
      run: async () => run(++n),
      reconcile: () => null,
      sessionLives: (k) => live.has(k),
    });
    return { log, saved, live, advance: (ms: number) => (now += ms), runs: () => n };
  }

  it("keys starts by scope, folder, role, agent, branch and goal", () => {
    expect(fnv1a("")).toBe("811c9dc5");
    expect(
      commandKey("cloud_start_session", { cwd: " /p ", prompt: "go", branch: "b" }, { scope: "cloud", role: "Developer", agent: "claude" }),
    ).toBe(`start:cloud:/p:role=developer:agent=claude:b:${fnv1a("go")}`);
    expect(commandKey("cloud_message_session", { text: "x" }, { scope: "cloud" })).toBeNull();
    const onTask = (task: unknown) =>
      commandKey("cloud_start_on_task", { project: "/P", task }, { scope: "cloud", role: "developer", agent: "claude" });
    expect(new Set([398, "398", " #398 ", "task #398"].map(onTask))).toEqual(new Set(["task:/p#398:role=developer:agent=claude:session="]));
    // `vault` and `number` stand for `project` and `task`.
    const ctx = { scope: "cloud", agent: "claude" };
    expect(commandKey("cloud_start_on_task", { vault: "Acme/API", number: 12 }, ctx)).toBe("task:acme/api#12:role=:agent=claude:session=");
    expect(commandKey("cloud_start_on_task", { vault: "acme/web", number: 7 }, ctx)).toBe("task:acme/web#7:role=:agent=claude:session=");
  });

  it("writes the log one save after the other, the last state last", async () => {
    const landed: string[] = [];
    let slowFirst: (() => void) | null = null;
    const log = new OrchestratorLog({
      now: () => 1,
      save: (json) =>
        new Promise<void>((done) => {
          const land = () => {
            landed.push(json);
            done();
          };
          if (!landed.length && !slowFirst) slowFirst = land;
          else land();
        }),
      run: async (_tool, args) => ({ sent: args.text }),
      reconcile: () => null,
      sessionLives: () => true,
    });
    const ctx = { scope: "cloud" };
    const first = log.submit("cloud_message_session", { session: "x", text: "a" }, ctx);
    const second = log.submit("cloud_message_session", { session: "x", text: "b" }, ctx);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(landed).toEqual([]);
    slowFirst!();
    expect(await Promise.all([first, second])).toEqual([{ sent: "a" }, { sent: "b" }]);
    const seqs = landed.map((j) => JSON.parse(j).seq as number);
    expect(seqs).toEqual([...seqs].sort((x, y) => x - y));
    const last = JSON.parse(landed.at(-1)!);
    expect(last.outbox).toEqual([]);
    expect(Object.values(last.receipts).map((r) => (r as { status: string }).status)).toEqual(["done", "done"]);
  });

  it("answers a repeat within two minutes from the receipt and runs again later", async () => {
    const h = harness((n) => ({ started: "w", key: `s${n}` }));
    h.live.add("s1");
    const ctx = { scope: "cloud", role: "developer", agent: "claude" };
    const args = { cwd: "/p", prompt: "go" };
    expect(await h.log.submit("cloud_start_session", args, ctx)).toEqual({ started: "w", key: "s1" });
    const again = (await h.log.submit("cloud_start_session", args, ctx)) as Record<string, unknown>;
    expect(again).toMatchObject({ key: "s1", duplicate_of: "c-1", note: ALREADY });
    h.advance(121_000);
    expect(await h.log.submit("cloud_start_session", args, ctx)).toMatchObject({ key: "s2" });
    expect(h.runs()).toBe(2);
  });

  it("sends a keyed message once, and every unkeyed one", async () => {
    const h = harness(() => ({ sent_to: "w", state_then: "Working" }));
    const keyed = { session: "w", text: "hi", idempotency_key: "k1" };
    await h.log.submit("cloud_message_session", keyed, { scope: "cloud", session: "s1" });
    await h.log.submit("cloud_message_session", keyed, { scope: "cloud", session: "s1" });
    expect(h.runs()).toBe(1);
    await h.log.submit("cloud_message_session", { session: "w", text: "hi" }, { scope: "cloud" });
    await h.log.submit("cloud_message_session", { session: "w", text: "hi" }, { scope: "cloud" });
    expect(h.runs()).toBe(3);
  });

  it("runs nothing it could not record first", async () => {
    let ran = false;
    const log = new OrchestratorLog({
      now: () => 0,
      save: () => Promise.reject(new Error("disk full")),
      run: async () => (ran = true),
      reconcile: () => null,
      sessionLives: () => false,
    });
    await expect(log.submit("cloud_start_session", { cwd: "/p", prompt: "x" }, { scope: "cloud" })).rejects.toThrow(
      "The command could not be recorded (disk full); nothing was started or sent.",
    );
    expect(ran).toBe(false);
    // What was not written is not the log's state either.
    expect(log.state).toMatchObject({ cmds: 0, seq: 0, receipts: {}, outbox: [] });
  });

  it("refuses to join a running command whose caller no longer waits", async () => {
    let now = 0;
    let finish!: (v: unknown) => void;
    const log = new OrchestratorLog({
      now: () => now,
      save: async () => undefined,
      run: () => new Promise((r) => (finish = r)),
      reconcile: () => null,
      sessionLives: () => true,
    });
    const args = { cwd: "/p", prompt: "go" };
    const call = (since: number) => ({ scope: "cloud", role: "developer", agent: "claude", call: { fromQueen: true, since } });
    const first = log.submit("cloud_start_session", args, call(0));
    now = 500_000;
    // Its caller still waits: the repeat joins it.
    const joined = log.submit("cloud_start_session", args, call(now));
    await new Promise((r) => setTimeout(r, 0));
    // Ten minutes after the last of them came, nobody waits any more.
    now = 1_100_001;
    await expect(log.submit("cloud_start_session", args, call(now - 5))).rejects.toThrow(
      "The same command is already running (c-1); it does not run twice.",
    );
    finish({ key: "s1" });
    expect(await first).toEqual({ key: "s1" });
    expect(await joined).toMatchObject({ key: "s1", duplicate_of: "c-1" });
    expect(log.state.projection.counts).toMatchObject({ accepted: 1, duplicates: 1, refused: 1 });
    expect(log.state.events.find((e) => e.type === "command.refused")?.detail).toBe("running, its caller gone");
  });

  it("reconciles a start that was running when the app stopped", async () => {
    const h = harness((n) => ({ key: `s${n}` }));
    let release!: () => void;
    const stuck = new OrchestratorLog({
      now: () => 0,
      save: async (j) => void h.saved.push(j),
      run: () => new Promise((r) => (release = () => r({ key: "never" }))),
      reconcile: () => null,
      sessionLives: () => true,
    });
    const args = { cwd: "/p", prompt: "go", name: "w" };
    const ctx = { scope: "cloud", role: "developer", agent: "claude" };
    void stuck.submit("cloud_start_session", args, ctx);
    await new Promise((r) => setTimeout(r, 0));
    const atStop = h.saved.at(-1)!;
    void release;

    let found: Record<string, unknown> | null = { started: "w", key: "live-1" };
    const next = new OrchestratorLog({
      now: () => 10,
      save: async () => undefined,
      run: async () => ({ key: "new" }),
      reconcile: () => found,
      sessionLives: () => true,
    });
    next.load(atStop);
    const receipt = Object.values(next.state.receipts)[0]!;
    expect(receipt).toMatchObject({ status: "in_doubt", error: IN_DOUBT });
    expect(await next.submit("cloud_start_session", args, ctx)).toMatchObject({ key: "live-1", reconciled: true });

    found = null;
    const other = new OrchestratorLog({
      now: () => 10,
      save: async () => undefined,
      run: async () => ({ key: "new" }),
      reconcile: () => found,
      sessionLives: () => true,
    });
    other.load(atStop);
    expect(await other.submit("cloud_start_session", args, ctx)).toEqual({ key: "new" });

    // A day after the restart the in-doubt receipt is gone: the same command is simply new.
    let later = 10;
    const aged = new OrchestratorLog({
      now: () => later,
      save: async () => undefined,
      run: async () => ({ key: "fresh" }),
      reconcile: () => ({ key: "live-1" }),
      sessionLives: () => true,
    });
    aged.load(atStop);
    later += 24 * 3600_000 + 1;
    expect(await aged.submit("cloud_message_session", { session: "x", text: "a" }, { scope: "cloud" })).toEqual({ key: "fresh" });
    expect(Object.values(aged.state.receipts).map((r) => r.status)).toEqual(["done"]);
    expect(await aged.submit("cloud_start_session", args, ctx)).toEqual({ key: "fresh" });
  });

  it("drops stored outbox entries of other tools when it loads", () => {
    const log = new OrchestratorLog({
      now: () => 0,
      save: async () => undefined,
      run: async () => null,
      reconcile: () => null,
      sessionLives: () => true,
    });
    const receipt = (key: string, tool: string) => ({ cmd: "c-1", key, tool, status: "running", at: 0, repeats: 0 });
    const stored = {
      ...JSON.parse(JSON.stringify(log.state)),
      receipts: { a: receipt("a", "cloud_start_session"), b: receipt("b", "cloud_close_session") },
      outbox: [
        { cmd: "c-1", key: "a", tool: "cloud_start_session", args: {}, ctx: { scope: "cloud" }, state: "running" },
        { cmd: "c-2", key: "b", tool: "cloud_close_session", args: {}, ctx: { scope: "cloud" }, state: "running" },
      ],
    };
    log.load(JSON.stringify(stored));
    expect(log.state.receipts.a!.status).toBe("in_doubt");
    expect(log.state.projection.counts.interrupted).toBe(1);
    expect(log.state.events.map((e) => [e.type, e.key])).toEqual([["effect.interrupted", "a"]]);
    expect(log.state.outbox).toEqual([]);
  });

  it("loads a log an older build wrote with the Lead's held messages, and leaves them out", async () => {
    let saved = "";
    const log = new OrchestratorLog({
      now: () => 0,
      save: async (j) => void (saved = j),
      run: async () => ({ ok: true }),
      reconcile: () => null,
      sessionLives: () => true,
    });
    const old = {
      ...JSON.parse(JSON.stringify(log.state)),
      seq: 3,
      lead: { batches: [{ key: "session:docs", texts: ["two"] }], calls: [1] },
    };
    log.load(JSON.stringify(old));
    expect(log.state.seq).toBe(3);
    await log.submit("cloud_message_session", { session: "x", text: "a" }, { scope: "cloud" });
    expect(JSON.parse(saved)).not.toHaveProperty("lead");
  });
});

describe("the pacemaker's one-time carry-over", () => {
  it("turns a stored workspace's conversations on once; a new workspace only gets the flag", () => {
    expect(keptExisting({ tickMin: 30, ticking: { "c-1": false } }, true, ["cloud", "c-1"])).toEqual({
      tickMin: 30,
      ticking: { "c-1": true, cloud: true },
      keptExisting: true,
    });
    expect(keptExisting(undefined, false, ["cloud"])).toEqual({ keptExisting: true });
    expect(keptExisting({ keptExisting: true, ticking: {} }, true, ["cloud"])).toBeNull();
  });
});
