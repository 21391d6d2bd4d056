import { describe, expect, it } from "vitest";

import { costRows, localDate, money } from "../../../src/features/access/spend-logic";

describe("costs", () => {
  it("formats money and dates", () => {
    expect(money(12.3)).toBe("$12.30");
    expect(money(1234.4)).toBe("$1,234");
    expect(money(99.999)).toBe("$100.00");
    expect(localDate(new Date(2026, 0, 5))).toBe("2026-01-05");
  });

  it("builds today, the last seven recorded days, all time and five models", () => {
    const days = Array.from({ length: 9 }, (_, i) => ({ date: `2026-03-0${i + 1}`, usd: i + 1 }));
    const per_model = Array.from({ length: 6 }, (_, i) => ({
      model: `m${i}`,
      requests: 1234,
      cost_usd: 6 - i,
      measured_cost_usd: i === 0 ? 2 : 0,
      pricing_estimated: i === 1,
    }));
    const rows = costRows({ available: true, total_usd: 150, per_model, days }, "2026-03-09");
    expect(rows.slice(0, 3)).toEqual([
      { title: "Today", sub: undefined, value: "$9.00" },
      { title: "Last 7 days", sub: "Counted by Ondrel since 2026-03-01.", value: "$42.00" },
      { title: "All time", sub: "Since the proxy started measuring.", value: "$150" },
    ]);
    expect(rows.length).toBe(8);
    expect(rows[3]).toEqual({ title: "m0", sub: "1,234 requests · $2.00 billed by the provider", value: "$6.00", child: true });
    expect(rows[4]!.sub).toBe("1,234 requests · estimated price");
    const first = costRows({ available: true, total_usd: 1, per_model: [], days: [{ date: "2026-03-09", usd: 0 }] }, "2026-03-09");
    expect(first[0]!.sub).toBe("Since Ondrel started counting today.");
  });
});
