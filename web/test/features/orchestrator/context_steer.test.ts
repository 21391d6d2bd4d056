import { describe, expect, it } from "vitest";

import {
  ContextSteer,
  DEFAULT_COMPACT_AT,
  HANDOFF_ASK_AT,
  handoffRequest,
  steerLimits,
  usageLine,
  type SteerInput,
} from "../../../src/features/orchestrator/context_steer";

const COMPACT_ANYWAY_AT = steerLimits(DEFAULT_COMPACT_AT).anyway;
import type { UsageStamps } from "../../../src/features/orchestrator/usage";

const T0 = Date.UTC(2026, 11, 19, 9, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const stamps = (over: Partial<UsageStamps> = {}): UsageStamps => ({
  compacted_at: null,
  handoff_at: null,
  handoff_saved_at: null,
  asks_at: null,
  ...over,
});

describe("keeping her context in bounds", () => {
  it("asks for the hand-off, compacts once it is saved and she is idle, then starts over", () => {
    let now = T0;
    const steer = new ContextSteer(() => now);
    const at = (context: number, s: UsageStamps, idle = true): SteerInput[] => [{ conv: "c1", context, stamps: s, idle }];

    expect(steer.tick(at(HANDOFF_ASK_AT - 1, stamps()))).toEqual([]);
    const asked = steer.tick(at(HANDOFF_ASK_AT, stamps()));
    expect(asked).toEqual([{ kind: "ask", conv: "c1", text: handoffRequest("c1", HANDOFF_ASK_AT) }]);
    expect(asked[0]!.kind === "ask" && asked[0]!.text).toMatch(/^Update from Ondrel\n\n.*key handoff-c1\)/s);
    expect(steer.asked("c1")).toBe(true);
    // Asked once; an older saved hand-off does not count.
    now += 60_000;
    expect(steer.tick(at(160_000, stamps({ handoff_saved_at: iso(T0 - 1000) })))).toEqual([]);
    // Saved, but she is still busy: wait; idle: compact.
    const saved = stamps({ handoff_at: iso(now), handoff_saved_at: iso(now) });
    expect(steer.tick(at(160_000, saved, false))).toEqual([]);
    expect(steer.tick(at(160_000, saved))).toEqual([{ kind: "compact", conv: "c1" }]);
    expect(steer.compacting("c1")).toBe(true);
    expect(steer.tick(at(160_000, saved))).toEqual([]);
    // The compaction shows in her transcript: done, nothing more to do.
    now += 60_000;
    const compacted = { ...saved, compacted_at: iso(now) };
    expect(steer.tick(at(0, compacted))).toEqual([]);
    expect(steer.compacting("c1")).toBe(false);
    // Grown again later: asked again, as the saved hand-off is older than the compaction.
    now += 3600_000;
    expect(steer.tick(at(HANDOFF_ASK_AT, compacted))[0]?.kind).toBe("ask");
  });

  it.each([
    // [case, context after the wait, idle, expected]
    ["silent while the context keeps growing: compacted anyway", COMPACT_ANYWAY_AT, true, "compact"],
    ["silent but below the hard limit: keeps waiting", 160_000, true, "asked"],
    ["silent and the context went down: forgotten", 20_000, true, "none"],
    ["silent at the hard limit but busy: keeps waiting", COMPACT_ANYWAY_AT, false, "asked"],
  ] as const)("%s", (_case, context, idle, expected) => {
    let now = T0;
    const steer = new ContextSteer(() => now);
    steer.tick([{ conv: "c", context: HANDOFF_ASK_AT, stamps: stamps(), idle: true }]);
    now += 11 * 60_000;
    const out = steer.tick([{ conv: "c", context, stamps: stamps(), idle }]);
    const state = steer.compacting("c") ? "compact" : steer.asked("c") ? "asked" : "none";
    expect(state).toBe(expected);
    expect(out.length).toBe(expected === "compact" ? 1 : 0);
  });

  it("compacts without asking when a hand-off was saved since the last compaction; unknown usage does nothing", () => {
    const steer = new ContextSteer(() => T0);
    const s = stamps({ compacted_at: iso(T0 - 7200_000), handoff_saved_at: iso(T0 - 600_000) });
    expect(steer.tick([{ conv: "a", context: 170_000, stamps: s, idle: true }])).toEqual([{ kind: "compact", conv: "a" }]);
    expect(steer.tick([{ conv: "b", context: null, stamps: null, idle: true }])).toEqual([]);
  });

  it("writes her usage for the person", () => {
    const figures = { context_tokens: 152_300, tokens_today: 2_400_000, fresh_today: 310_000, wakes_today: 9, tick_wakes_today: 3 };
    const line = usageLine(figures, stamps({ handoff_at: "2026-12-19T09:05:00Z" }), "asked")!;
    expect(line.text).toBe("Context 152k · today 2.4M · hand-off asked");
    expect(line.high).toBe(true);
    expect(line.title).toContain("Today: 2,400,000 tokens, 310,000 of them new");
    expect(line.title).toContain("Woken today: 9 (3 by the plan timer)");
    expect(line.title).toMatch(/Hand-off written \d\d:\d\d, not saved yet/);
    expect(
      usageLine({ context_tokens: null, tokens_today: null, fresh_today: null, wakes_today: null, tick_wakes_today: null }, null, null),
    ).toBeNull();
  });
});

describe("the setting Shorten long conversations", () => {
  it.each([
    [0, 399_999, false],
    [100_000, 74_999, false],
    [100_000, 75_000, true],
    [400_000, 299_999, false],
    [400_000, 300_000, true],
  ])("at %i a context of %i asks for her hand-off: %s", (compactAt, context, asks) => {
    const steer = new ContextSteer(
      () => T0,
      () => compactAt,
    );
    const out = steer.tick([{ conv: "c1", context, stamps: stamps(), idle: true }]);
    expect(out.map((a) => a.kind)).toEqual(asks ? ["ask"] : []);
    expect(steer.askAt()).toBe(compactAt ? compactAt * 0.75 : null);
  });
});
