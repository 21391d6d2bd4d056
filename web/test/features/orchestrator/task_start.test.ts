import { describe, expect, it } from "vitest";
import { StartGate, StartQueue } from "../../../src/features/orchestrator/budget";
import { budgetedTaskStart } from "../../../src/features/orchestrator/task_start";

function rig(total: number, fail = false, parked: Record<string, string> = {}) {
  const live: Array<{ key: string; conv: string }> = [];
  const calls: Array<[Record<string, unknown>, Record<string, unknown>]> = [];
  const gate = new StartGate(
    () => live,
    () => ({ total, shares: {} }),
    () => ["cloud"],
    () => 0,
  );
  const queue = new StartQueue(() => 0);
  let n = 0;
  // What the gate listed while each new session started.
  const seen: string[][] = [];
  const rounds: string[] = [];
  const run = budgetedTaskStart({
    // What the start refuses before anything: a project it does not know,
    // a task that is no number, a role or agent that does not exist.
    check: async (args) => {
      if (args.project === "nope") throw new Error("No project “nope”. Projects on this computer: web (~/web).");
      if (!/^#?\d+$/.test(String(args.task ?? args.number))) throw new Error("task is the task number, e.g. 12.");
      if (args.role === "poet") throw new Error("No role “poet”. Roles: developer (cloud_roles).");
    },
    start: async (args, ctx) => {
      calls.push([args, ctx as Record<string, unknown>]);
      if (fail) throw new Error("No shared task #4 in ~/web.");
      if (args.session) return { given_to: args.session };
      // The session's record appears under the id it was given.
      const key = ctx.newId ?? `s${++n}`;
      live.push({ key, conv: (ctx.queued as string) ?? "cloud" });
      seen.push(gate.sessions().map((x) => x.key));
      return { started: `#${args.task} Fix`, key };
    },
    parkedWard: (s) => (parked[s] ? { key: `k-${s}`, conv: parked[s]! } : null),
    gate,
    queue,
    conversationOf: (s) => (s === "q1" ? "cloud" : null),
    title: () => "General",
    pump: () => undefined,
    uuid: () => `id-${++n}`,
    resolved: (args) => ({ ...args, project: "/home/me/web" }),
    joinRound: (folder, m) => void rounds.push(`${folder}|${m.key}|${m.name}`),
  });
  return { run, calls, queue, gate, live, seen, rounds };
}

describe("cloud_start_on_task within the budget", () => {
  it("starts under a slot of her conversation, then queues at the full budget", async () => {
    const r = rig(1);
    expect(await r.run({ project: "web", task: 4 }, { fromQueen: true, caller: "q1" })).toEqual({ started: "#4 Fix", key: "id-1" });
    expect(r.calls[0]![1]).toMatchObject({ queued: "cloud", newId: "id-1" });
    // While it started, its record and its slot were one session.
    expect(r.seen).toEqual([["id-1"]]);
    const second = (await r.run({ project: "web", task: 5 }, { fromQueen: true, caller: "q1" })) as Record<string, unknown>;
    expect(second).toMatchObject({ status: "queued (position 1)", queued: true, start: expect.any(String) });
    expect(String(second.why)).toContain("The working-session budget is used up");
    expect(r.calls).toHaveLength(1);
    // Queued with the project as its folder: the same task named otherwise is the same entry.
    expect(r.queue.entries[0]).toMatchObject({
      tool: "cloud_start_on_task",
      args: { project: "/home/me/web", task: 5 },
      label: "#5 in web",
    });
    expect(await r.run({ vault: "me/web", number: "#5" }, { fromQueen: true, caller: "q1" })).toMatchObject({
      id: "q-1",
      already_queued: true,
    });
    // A later start of the same conversation waits behind the queued one.
    expect(await r.run({ project: "web", task: 6 }, { fromQueen: true, caller: "q1" })).toMatchObject({
      why: "Older starts of this conversation wait in its queue.",
    });
  });

  it.each([
    ["an unknown project", { project: "nope", task: 4 }, "No project “nope”."],
    ["a task that is no number", { project: "web", task: "398a" }, "task is the task number, e.g. 12."],
    ["an unknown role", { project: "web", task: 4, role: "poet" }, "No role “poet”."],
    ["a parked ward with a task that is no number", { project: "web", task: "x", session: "Docs" }, "task is the task number"],
  ])("refuses %s at once, even at a full budget or behind queued starts", async (_, args, why) => {
    const full = rig(0, false, { Docs: "cloud" });
    await expect(full.run(args, { fromQueen: true, caller: "q1" })).rejects.toThrow(why);
    expect(full.queue.entries).toEqual([]);
    const behind = rig(1);
    behind.queue.enqueue("cloud", "cloud_start_on_task", { project: "/home/me/web", task: 9 });
    await expect(behind.run(args, { fromQueen: true, caller: "q1" })).rejects.toThrow(why);
    expect(behind.queue.entries).toHaveLength(1);
    expect(full.calls.length + behind.calls.length).toBe(0);
  });

  it("fails a replay from the queue at a full budget, so the queue keeps it", async () => {
    const r = rig(0);
    await expect(r.run({ project: "web", task: 4 }, { fromQueen: true, queued: "cloud" })).rejects.toThrow(
      "The working-session budget is used up",
    );
    expect(r.queue.entries).toEqual([]);
  });

  it("gives the slot back when the start fails, and hands over or lets workers start without one", async () => {
    const r = rig(1, true);
    await expect(r.run({ project: "web", task: 4 }, { fromQueen: true, caller: "q1" })).rejects.toThrow("No shared task #4");
    expect(r.gate.holds("id-1")).toBe(false);
    const ok = rig(0);
    expect(await ok.run({ project: "web", task: 4, session: "Docs" }, { fromQueen: true, caller: "q1" })).toEqual({ given_to: "Docs" });
    expect(await ok.run({ project: "web", task: 4 }, { fromQueen: false, worker: "w1" })).toMatchObject({ key: "s1" });
  });

  it("takes a slot of the ward's conversation to wake a parked ward, and queues at the full budget", async () => {
    const r = rig(1, false, { Docs: "c-1" });
    expect(await r.run({ project: "web", task: 4, session: "Docs" }, { fromQueen: true, caller: "q1" })).toEqual({
      given_to: "Docs",
      key: "k-Docs",
    });
    expect(r.gate.holds("k-Docs")).toBe(true);
    // The slot it holds counts: another parked ward waits for one.
    const full = rig(0, false, { Docs: "c-1" });
    expect(await full.run({ project: "web", task: 4, session: "Docs" }, { fromQueen: true, caller: "q1" })).toMatchObject({
      queued: true,
      why: expect.stringContaining("The working-session budget is used up"),
    });
    expect(full.queue.entries[0]).toMatchObject({ conv: "c-1", args: { session: "Docs" } });
    expect(full.calls).toHaveLength(0);
  });

  it("gives the woken ward's slot back when the hand-over fails", async () => {
    const r = rig(1, true, { Docs: "c-1" });
    await expect(r.run({ project: "web", task: 4, session: "Docs" }, { fromQueen: true, caller: "q1" })).rejects.toThrow();
    expect(r.gate.holds("k-Docs")).toBe(false);
  });
});

describe("cloud_start_on_task and worker rounds", () => {
  it.each([
    ["her direct start", { fromQueen: true, caller: "q1" }, { folder: " X ", name: " Fixer " }, ["X|id-1|Fixer"]],
    ["a start from her queue", { fromQueen: false, queued: "cloud" }, { folder: "X" }, ["X|id-1|id-1"]],
    ["her start without a folder", { fromQueen: true, caller: "q1" }, {}, ["|id-1|id-1"]],
    ["a worker's start", { fromQueen: false, worker: "w1" }, { folder: "X" }, []],
    ["the Lead's start", { fromQueen: false, lead: true }, { folder: "X" }, []],
    ["a hand-over to a session", { fromQueen: true, caller: "q1" }, { folder: "X", session: "Docs" }, []],
  ])("%s joins the round of its folder only when she started a session", async (_, ctx, extra, rounds) => {
    const r = rig(3);
    await r.run({ project: "web", task: 4, ...extra }, ctx);
    expect(r.rounds).toEqual(rounds);
  });
});
