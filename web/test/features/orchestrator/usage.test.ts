import { describe, expect, it } from "vitest";

import { NO_USAGE, QueenUsage, localMidnight, sumUsage } from "../../../src/features/orchestrator/usage";

const day = (n: number) => ({ context_tokens: n * 10, tokens_today: n, fresh_today: n, wakes_today: 1, tick_wakes_today: n % 2 });

describe("the Orchestrator's usage", () => {
  it("sums the day over her present and earlier conversations, context from the present one", () => {
    expect(sumUsage(day(4), [day(3), null])).toEqual({
      context_tokens: 40,
      tokens_today: 7,
      fresh_today: 7,
      wakes_today: 2,
      tick_wakes_today: 1,
    });
    expect(sumUsage(null, [day(3)])?.context_tokens).toBe(0);
    expect(sumUsage(null, [null])).toBeNull();
  });

  it("asks once per earlier conversation a day and keeps the last values when nothing answers", async () => {
    const now = new Date(2026, 11, 19, 10, 0).getTime();
    const asked: string[] = [];
    let answer: Record<string, unknown> | null = day(2);
    const u = new QueenUsage(
      async (a) => {
        asked.push(`${a.id}@${a.cwd}@${a.since}`);
        return answer;
      },
      async () => "/d/queen",
    );
    const places = [
      { conv: "cloud", agent: "claude", cwd: "", present: "p", earlier: ["e1"] },
      { conv: "c-1", agent: "gemini", cwd: "", earlier: [] },
    ];
    await u.refresh(places, now);
    await u.refresh(places, now + 60_000);
    const since = localMidnight(now);
    expect(asked).toEqual([`p@/d/queen@${since}`, `e1@/d/queen@${since}`, `p@/d/queen@${since}`]);
    expect(u.of("cloud")).toEqual({ context_tokens: 20, tokens_today: 4, fresh_today: 4, wakes_today: 2, tick_wakes_today: 0 });
    expect(u.of("c-1")).toEqual(NO_USAGE);
    answer = null;
    await u.refresh(places, now + 120_000);
    expect(u.of("cloud").tokens_today).toBe(4);
    // The next day asks the earlier conversation again.
    answer = day(1);
    await u.refresh(places, now + 24 * 3600_000);
    expect(asked.filter((a) => a.startsWith("e1@")).length).toBe(2);
  });
});
