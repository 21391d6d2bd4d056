import { describe, expect, it } from "vitest";

import { openLandingLinks, readItems } from "../../../src/features/needs_you/logic";

const overlap = (links: unknown, extra: Record<string, unknown> = {}) =>
  readItems({
    ok: true,
    reasons: {},
    items: [{ id: "landing-overlap-web-app-7-12", title: "Two tasks change the same code", kind: "landing-overlap", links, ...extra }],
  })[0]!;

describe("landing-overlap links", () => {
  it("keeps only usable links, at most four, and at most 12 units", () => {
    const item = overlap(
      [
        { number: 12, url: " https://forge.test/w/12 " },
        { number: 0, url: "https://forge.test/w/0" },
        { number: 1.5, url: "https://forge.test/w/1" },
        { number: 3, url: "https://user@forge.test/" },
        { number: 4, url: "http://forge.test/" },
        { number: 5, url: "https://forge.test/a b" },
        { number: 7, url: "https://forge.test?x" },
        { number: 8, url: "https://a/" },
        { number: 9, url: "https://b/" },
        { number: 10, url: "https://c/" },
      ],
      { units: Array.from({ length: 20 }, (_, i) => `u${i}`) },
    );
    expect(item.links!.map((l) => l.number)).toEqual([12, 7, 8, 9]);
    expect(item.links![0]!.url).toBe("https://forge.test/w/12");
    expect(item.units).toHaveLength(12);
  });

  it("opens each task in turn and words the notice", async () => {
    const item = overlap([
      { number: 7, url: "https://forge.test/w/7" },
      { number: 12, url: "https://forge.test/w/12" },
    ]);
    const calls: unknown[] = [];
    const ok = await openLandingLinks(item, "open-both", async (a) => void calls.push(a));
    expect(calls).toEqual([
      { id: "landing-overlap-web-app-7-12", number: 7, host: null },
      { id: "landing-overlap-web-app-7-12", number: 12, host: null },
    ]);
    expect(ok).toEqual({ ok: true, text: "Opened !7 and !12." });
    const failed = await openLandingLinks(item, "open-both", async (a) => {
      if (a.number === 12) throw new Error("no");
    });
    expect(failed).toEqual({ ok: false, text: "Could not open !12." });
    expect(await openLandingLinks(item, "open-12", async () => undefined)).toEqual({ ok: true, text: "Opened !12." });
    expect(await openLandingLinks(item, "open-3", async () => undefined)).toEqual({
      ok: false,
      text: "There is no link for these tasks yet.",
    });
    expect(await openLandingLinks(overlap([]), "open-both", async () => undefined)).toEqual({
      ok: false,
      text: "There is no link for these tasks yet.",
    });
  });
});
