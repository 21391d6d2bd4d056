import { describe, expect, it } from "vitest";
import { COLOURS, MARKS, fnv, markKey, markOf, type Ident } from "../../../src/features/sessions/marks";

describe("name marks", () => {
  it("hashes with 32-bit FNV-1a over UTF-16 code units", () => {
    // FNV-1a of "a" is 0xe40c292c; as a signed 32-bit number made positive.
    expect(fnv("a", 2166136261)).toBe(Math.abs(0xe40c292c | 0));
    expect(fnv("", 2166136261)).toBe(Math.abs(2166136261 | 0));
  });

  it("keeps a name's pair and steps past pairs other names hold", () => {
    const ident: Ident = {};
    const first = markOf("Docs", ident);
    expect(first.added).toBe(true);
    expect(markOf("DOCS", ident)).toEqual({ ...first, added: false });
    expect(ident[markKey("Docs")]).toEqual([first.mark, first.colour]);
    expect(markKey("Refactor-A1B2")).toBe("a1b2");

    const fresh = markOf("Build", {});
    const taken: Ident = { other: [fresh.mark, fresh.colour] };
    const next = markOf("Build", taken);
    expect(next.mark).toBe((fresh.mark + 1) % MARKS.length);
    expect(next.colour).toBe((fresh.colour + 1) % COLOURS);

    // Every mark given: the name keeps its own after one round.
    const full: Ident = {};
    for (let i = 0; i < MARKS.length; i++) full[`k${i}`] = [i, i % COLOURS];
    expect(markOf("Build", full).mark).toBe(fresh.mark);
  });
});
