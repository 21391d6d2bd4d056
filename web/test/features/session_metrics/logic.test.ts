import { describe, expect, it } from "vitest";
import { askDue, metricsFigures, type MetricsHeld } from "../../../src/features/session_metrics/logic";

const held = (answer: MetricsHeld["answer"], error: string | null = null, at = 0): MetricsHeld => ({ answer, error, at, busy: false });

describe("session metrics", () => {
  it("shows the figures the document has", () => {
    const doc = { tokens: { saved: 12345 }, tools: { composed: 3, calls: 12 }, knowledge: { written: 4 } };
    expect(metricsFigures(held({ state: "ok", doc }))).toEqual([
      { label: "Tokens saved", value: "12,345" },
      { label: "Compose share", value: "25% (3 of 12)" },
      { label: "Knowledge written", value: "4" },
    ]);
    // The Ondrel card shows its own count of the saved tokens.
    expect(metricsFigures(held({ state: "ok", doc }), true).map((f) => f.label)).toEqual(["Compose share", "Knowledge written"]);
    expect(metricsFigures(held({ state: "ok", doc: { tools: { composed: 1, calls: 0 }, knowledge: { written: 0 } } }))).toEqual([
      { label: "Knowledge written", value: "0" },
    ]);
  });

  it("shows nothing for an unsupported read, an error or no answer", () => {
    const doc = { tokens: { saved: 1 } };
    expect(metricsFigures(held({ state: "unsupported", doc }))).toEqual([]);
    expect(metricsFigures(held({ state: "error" }, "refused"))).toEqual([]);
    expect(metricsFigures(undefined)).toEqual([]);
  });

  it("asks every 20 s, every 10 min once unsupported, never twice at once", () => {
    expect(askDue(undefined, 0)).toBe(true);
    expect(askDue(held({ state: "ok" }, null, 1000), 20_999)).toBe(false);
    expect(askDue(held({ state: "ok" }, null, 1000), 21_000)).toBe(true);
    expect(askDue(held({ state: "unsupported" }, null, 0), 599_999)).toBe(false);
    expect(askDue(held({ state: "unsupported" }, null, 0), 600_000)).toBe(true);
    // A failed call after an unsupported one keeps the slow pace.
    expect(askDue({ ...held({ state: "error" }, "no answer", 0), unsupported: true }, 599_999)).toBe(false);
    expect(askDue({ ...held(null), busy: true }, 10 ** 9)).toBe(false);
  });
});
