import { describe, expect, it } from "vitest";

import {
  AutoTake,
  minuteChoices,
  ordered,
  takenLabels,
  type TakenDecision,
  type WaitingQuestion,
} from "../../../src/features/log/auto_take";

const MIN = 60_000;

const question = (
  options: { label: string; description?: string }[],
  extra: Partial<WaitingQuestion["questions"][0]> = {},
  origin: WaitingQuestion["origin"] = "person",
): WaitingQuestion => ({
  key: "s1",
  name: "fixer",
  origin,
  since: 0,
  questions: [{ question: "How to go on?", options, ...extra }],
});

describe("which questions are taken", () => {
  const tests = { label: "Run the tests (Recommended)" };
  it.each([
    ["a harmless question", question([tests, { label: "Skip" }]), ["Run the tests (Recommended)"]],
    ["blanks inside the marker", question([{ label: "Run it ( recommended )" }, { label: "Skip" }]), ["Run it ( recommended )"]],
    ["the word keyboard", question([{ label: "Use the keyboard (Recommended)" }, { label: "Skip" }]), ["Use the keyboard (Recommended)"]],
    ["a risky recommended option", question([{ label: "Merge the branch (Recommended)" }, { label: "Wait" }]), null],
    ["api-key (a hyphen is no letter)", question([tests, { label: "Set the api-key" }]), null],
    ["a risky header", question([tests, { label: "Skip" }], { header: "Deploy" }), null],
    ["the marker only in a description", question([{ label: "Run", description: "(Recommended)" }, { label: "Skip" }]), null],
    ["two marked options", question([tests, { label: "Lint (Recommended)" }]), null],
    ["several answers allowed", question([tests, { label: "Skip" }], { multiSelect: true }), null],
    ["an option marked not recommended", question([tests, { label: "Skip", description: "isn\u2019t really recommended" }]), null],
    ["an option marked destructive", question([tests, { label: "Wipe", description: "destructive" }]), null],
    ["a session the Orchestrator started", question([tests, { label: "Skip" }], {}, "ward"), null],
    ["an automation's session", question([tests, { label: "Skip" }], {}, "automation"), null],
  ])("%s", (_why, w, want) => {
    expect(takenLabels(w)).toEqual(want);
  });

  it("has no question at all: nothing to take", () => {
    expect(takenLabels({ ...question([]), questions: [] })).toBeNull();
  });
});

const decision = (id: string, closed = false): TakenDecision => ({
  id,
  key: "k",
  name: "n",
  at: "",
  waited: 15,
  answers: [],
  ...(closed ? { kept: "x" } : {}),
});

describe("the list of decisions", () => {
  it("keeps the newest first, then open, then closed, at most 50", () => {
    const full = [
      ...Array.from({ length: 25 }, (_, i) => decision(`o${i}`)),
      ...Array.from({ length: 25 }, (_, i) => decision(`c${i}`, true)),
    ];
    const got = ordered(decision("new"), full);
    expect(got).toHaveLength(50);
    expect(got[0]!.id).toBe("new");
    expect(got.some((d) => d.id === "c24")).toBe(false);
    const allOpen = Array.from({ length: 50 }, (_, i) => decision(`o${i}`));
    expect(ordered(decision("new"), allOpen).at(-1)!.id).toBe("o48");
  });

  it("offers the usual minutes plus the current value", () => {
    expect(minuteChoices(15)).toEqual([5, 10, 15, 30, 60, 120]);
    expect(minuteChoices(45)).toEqual([5, 10, 15, 30, 45, 60, 120]);
  });
});

function rig(stored: string, waiting: WaitingQuestion[]) {
  let now = 0;
  const saved: string[] = [];
  const logged: { kind: string; summary: string }[] = [];
  const answered: [string, string[]][] = [];
  const told: string[] = [];
  let tellFails = false;
  const at = new AutoTake({
    load: async () => stored,
    save: async (t) => void saved.push(t),
    waiting: () => waiting,
    answer: async (k, l) => void answered.push([k, l]),
    tell: async (_k, t) => {
      if (tellFails) throw new Error("fixer has ended");
      told.push(t);
    },
    log: (e) => void logged.push(e),
    notice: () => undefined,
    rerender: () => undefined,
    now: () => now,
    randomId: () => "0123abcd-ef45-6789-0000-000000000000",
    later: (work) => work(),
  });
  return { at, saved, logged, answered, told, setNow: (t: number) => (now = t), failTell: () => (tellFails = true) };
}

describe("taking, keeping and withdrawing", () => {
  const waiting = [question([{ label: "Run the tests (Recommended)" }, { label: "Skip" }])];

  it("takes after the set minutes, once, and logs and saves it", async () => {
    const r = rig(JSON.stringify({ v: 2, settings: { on: true, minutes: 15 }, taken: [] }), waiting);
    await r.at.load();
    r.setNow(14 * MIN);
    expect(await r.at.check()).toEqual([]);
    r.setNow(16 * MIN);
    const [d] = await r.at.check();
    expect(d).toMatchObject({
      id: "t-0123abcd",
      key: "s1",
      waited: 16,
      answers: [{ question: "How to go on?", answer: "Run the tests (Recommended)" }],
    });
    expect(await r.at.check()).toEqual([]);
    expect(r.answered).toEqual([["s1", ["Run the tests (Recommended)"]]]);
    expect(r.logged[0]).toEqual({
      kind: "auto.answer",
      summary:
        "fixer's question waited 16 min unanswered; the recommended option was taken: \u201cHow to go on?\u201d \u2192 Run the tests (Recommended).",
      session: "s1",
      by: "Answering questions for you",
    });
    expect(JSON.parse(r.saved.at(-1)!)).toMatchObject({ v: 2, settings: { on: true, minutes: 15 }, taken: [{ id: "t-0123abcd" }] });
  });

  it("writes a long decision cut to what the store takes, and keeps it whole in memory", async () => {
    const long = (n: number) => "\u{1F600}".repeat(n);
    const one = { question: long(2001), options: [{ label: `Run ${long(2001)} (Recommended)` }, { label: "Skip" }] };
    const w: WaitingQuestion = { key: "s1", name: long(201), origin: "person", since: 0, questions: Array(9).fill(one) };
    const r = rig(JSON.stringify({ v: 2, settings: { on: true, minutes: 15 }, taken: [] }), [w]);
    await r.at.load();
    r.setNow(16 * MIN);
    await r.at.check();
    const stored = JSON.parse(r.saved.at(-1)!).taken[0];
    expect([...stored.name]).toHaveLength(200);
    expect(stored.answers).toHaveLength(8);
    expect([...stored.answers[0].question]).toHaveLength(2000);
    expect([...stored.answers[0].answer]).toHaveLength(2000);
    expect(r.at.open()[0]!.answers).toHaveLength(9);
    expect(r.logged[0]!.summary).toContain(long(201));
  });

  it("a failed withdrawal keeps the decision open; a kept one closes", async () => {
    const r = rig("", waiting);
    await r.at.load();
    r.setNow(20 * MIN);
    r.at.set({ on: true });
    await r.at.check();
    const id = r.at.open()[0]!.id;
    r.failTell();
    await expect(r.at.withdraw(id)).rejects.toThrow("fixer has ended");
    expect(r.at.open()).toHaveLength(1);
    expect(r.at.keep(id)).toBe(true);
    expect(r.at.open()).toEqual([]);
    expect(r.logged.at(-1)!.kind).toBe("auto.answer.keep");
  });

  it.each([["text that is not JSON", "{not json"]])("a store of %s leaves the defaults and never saves", async (_w, text) => {
    const r = rig(text, waiting);
    await r.at.load();
    r.at.set({ on: true, minutes: 99999 });
    expect(r.at.settings()).toEqual({ on: true, minutes: 1440 });
    expect(r.at.isLoaded).toBe(false);
    expect(r.saved).toEqual([]);
  });
});
