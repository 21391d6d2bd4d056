import { describe, expect, it } from "vitest";
import { type GateSession, StartGate, StartQueue, normaliseSettings } from "../../../src/features/orchestrator/budget";
import { type BudgetConversation, makeBudgetTool } from "../../../src/features/orchestrator/budget_tool";

type Obj = Record<string, unknown>;

function rig(convs: BudgetConversation[], live: GateSession[] = []) {
  const settings: Obj = { total: 8 };
  const queue = new StartQueue(() => 0);
  const gate = new StartGate(
    () => live,
    () => normaliseSettings(settings),
    () => convs.filter((c) => !c.archived).map((c) => c.id),
    () => 0,
  );
  let saves = 0;
  const offers: string[] = [];
  const tool = makeBudgetTool({
    conversations: () => convs,
    conversationOf: (s) => (s ? s.replace(/^session-/, "") : null),
    settings: () => settings,
    save: () => void saves++,
    gate,
    queue,
    saveQueue: () => undefined,
    now: () => 0,
    nextTickInMin: () => null,
    offerTurnOn: (c) => (offers.push(c), "shown"),
  }).cloud_budget!;
  const from = (conv: string) => ({ fromQueen: true, caller: `session-${conv}` });
  return { settings, queue, tool, from, saves: () => saves, offers };
}

const CONVS: BudgetConversation[] = [
  { id: "cloud", title: "General", named: "queen" },
  { id: "c-1", title: "Masterplan", named: "person" },
  { id: "c-2", title: "Masterplan", named: "queen" },
  { id: "c-3", title: "Release", named: "person" },
];

describe("cloud_budget set", () => {
  it("only the Masterplan the person titled sets the budget", async () => {
    const r = rig(CONVS);
    await expect(r.tool({ action: "set", total: 4 }, r.from("c-2"))).rejects.toThrow(
      "Only the Masterplan conversation (titled “Masterplan” by the person) or the person sets the working-session budget; “Masterplan” can read it (action get) and ask Masterplan for more.",
    );
    const a = (await r.tool({ action: "set", total: 12.4, shares: { General: null, Release: 3 } }, r.from("c-1"))) as Obj;
    expect(a.changed).toEqual(["total 12", "General: fair share", "Release: 3"]);
    expect(r.settings).toMatchObject({ total: 12, shares: { "c-3": 3 } });
    expect(((await r.tool({ action: "set", shares: { elea: 2 } }, r.from("c-1"))) as Obj).changed).toEqual(["Release: 2"]);
  });

  it.each<[Obj, string]>([
    [{ total: 0 }, "total is a number from 1 to 64."],
    [{ total: 10, tick_minutes: 2 }, "tick_minutes is from 5 to 240."],
    [{ total: 10, shares: { Release: 65 } }, "The share of “Release” is a number from 0 to 64."],
    [{ total: 10, shares: { Nowhere: 1 } }, "No open conversation “Nowhere”."],
    // Only a whole title is matched in any case; a part of one as written.
    [{ total: 10, shares: { ELEA: 1 } }, "No open conversation “ELEA”."],
    [{ total: 10, shares: { " ": 1 } }, "No open conversation “ ”."],
    [{ total: 10, shares: [1] }, "shares is an object: conversation title or id → number of sessions (null removes the share)."],
    [{}, "Give total, tick_minutes or shares."],
  ])("a set with one bad value changes nothing: %j", async (args, sentence) => {
    const r = rig(CONVS);
    await expect(r.tool({ action: "set", ...args }, r.from("c-1"))).rejects.toThrow(sentence);
    expect(r.settings).toEqual({ total: 8 });
    expect(r.saves()).toBe(0);
  });
});

describe("cloud_budget get, queue, cancel, scope and hold", () => {
  it("counts no ward that waits out its usage limit", async () => {
    const r = rig(CONVS, [
      { key: "a", conv: "c-3", name: "A" },
      { key: "b", conv: "c-3", name: "B", limitUntil: 60_000 },
    ]);
    const v = (await r.tool({}, r.from("c-3"))) as Obj;
    expect(v.in_use).toBe(1);
    expect((v.conversations as Obj[]).find((c) => c.id === "c-3")).toMatchObject({ running: 1 });
  });

  it("answers the view without an action and the queue with QUEUE in capitals", async () => {
    const r = rig(CONVS);
    r.queue.enqueue("c-3", "cloud_start_session", { prompt: "Fix it", role: "developer" });
    const v = (await r.tool({}, r.from("c-3"))) as Obj;
    expect(v).toMatchObject({ you: { conversation: "Release", id: "c-3", plan_scope: null }, total: 8, in_use: 0, tick_minutes: 20 });
    expect((v.conversations as Obj[]).find((c) => c.id === "c-3")).toMatchObject({ share: 2, explicit: false, running: 0, queued: 1 });
    expect(await r.tool({ action: " QUEUE " }, r.from("cloud"))).toEqual({
      start_queue: [
        {
          id: "q-1",
          conversation: "Release",
          position: 1,
          tool: "cloud_start_session",
          start: "Fix it",
          queued_min_ago: 0,
          role: "developer",
        },
      ],
    });
    await expect(r.tool({ action: "dance" }, r.from("cloud"))).rejects.toThrow("action is get, set, scope, hold, queue or cancel.");
  });

  it("a conversation cancels only its own queued starts; all cancels the caller's", async () => {
    const r = rig(CONVS);
    r.queue.enqueue("c-3", "cloud_start_session", { prompt: "a" });
    r.queue.enqueue("cloud", "cloud_start_session", { prompt: "b" });
    await expect(r.tool({ action: "cancel", id: "q-1" }, r.from("cloud"))).rejects.toThrow(
      "A conversation cancels its own queued starts; only Masterplan cancels another's.",
    );
    // "all" is the word as written; in capitals it is an id like any other.
    await expect(r.tool({ action: "cancel", id: "ALL" }, r.from("cloud"))).rejects.toThrow(
      "No queued start “ALL” (it may have started or been cancelled). See cloud_budget action queue.",
    );
    expect(await r.tool({ action: "cancel", id: "all" }, r.from("cloud"))).toMatchObject({ cancelled: [{ id: "q-2", start: "b" }] });
    await expect(r.tool({ action: "cancel", id: "q-9" }, r.from("c-1"))).rejects.toThrow("No queued start “q-9”");
    expect(await r.tool({ action: "cancel", id: "q-1" }, r.from("c-1"))).toMatchObject({ cancelled: [{ id: "q-1" }], start_queue: [] });
  });

  it("scope and hold: own freely, another's only from Masterplan; an empty scope clears", async () => {
    const r = rig(CONVS);
    const set = (await r.tool({ action: "scope", plan_scope: { prefixes: ["[ds06]"], tasks: ["#12", 12, "x"] } }, r.from("c-3"))) as Obj;
    expect(set).toMatchObject({
      conversation: "Release",
      plan_scope: { prefixes: ["[ds06]"], tasks: [12] },
      works_on_its_own: false,
      asked_person: "shown",
    });
    expect(set.next).toMatch(
      /^Your plan scope is set, but this conversation does not work on its own:.* Until then you work when asked\.$/,
    );
    expect(await r.tool({ action: "scope", plan_scope: {} }, r.from("c-3"))).toEqual({
      conversation: "Release",
      plan_scope: null,
      works_on_its_own: false,
    });
    await expect(r.tool({ action: "hold", conversation: "General", hold: true }, r.from("c-3"))).rejects.toThrow(
      "A conversation sets its own plan hold; only Masterplan sets another's.",
    );
    expect(await r.tool({ action: "hold", conversation: "General", hold: true }, r.from("c-1"))).toEqual({
      conversation: "General",
      on_hold: {},
    });
    await expect(r.tool({ action: "hold", hold: { until: "soon" } }, r.from("c-3"))).rejects.toThrow(
      "until is an ISO date or time (e.g. 2026-12-01), not “soon”.",
    );
    expect(await r.tool({ action: "hold", hold: { reason: " waits\n for  the\tlaunch ", until: " 2026-12-01 " } }, r.from("c-3"))).toEqual({
      conversation: "Release",
      on_hold: { reason: "waits for the launch", until: "2026-12-01" },
    });
    // Once no conversation is on hold, the settings carry no holds.
    await r.tool({ action: "hold", hold: null }, r.from("c-3"));
    expect(r.settings.holds).toEqual({ cloud: {} });
    await r.tool({ action: "hold", conversation: "General", hold: null }, r.from("c-1"));
    expect(r.settings).not.toHaveProperty("holds");
    const texts = (await r.tool({ action: "scope", plan_scope: { prefixes: "[ds06], [ds07],", tasks: [12.7] } }, r.from("c-3"))) as Obj;
    expect(texts.plan_scope).toEqual({ prefixes: ["[ds06]", "[ds07]"], tasks: [12] });
    const many = (await r.tool(
      { action: "scope", plan_scope: { labels: Array.from({ length: 30 }, (_, i) => `l${i}`) } },
      r.from("c-3"),
    )) as Obj;
    expect((many.plan_scope as { labels: string[] }).labels).toHaveLength(20);
    await expect(r.tool({ action: "scope" }, { fromQueen: false, worker: "w" })).rejects.toThrow("Only a Rovur sets a plan scope.");
  });
});
