import { describe, expect, it } from "vitest";
import { storeOf, type StorageLike } from "../../src/core/stores";

function memory(): StorageLike & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k) };
}

describe("local stores", () => {
  it("fall back to their defaults on anything unexpected, also when storage throws", () => {
    const m = memory();
    const s = storeOf(() => m);
    for (const [v, want] of [
      ["45", 30],
      ["0", 0],
      ["240", 240],
      ["", 30],
      ["abc", 30],
      ["015", 30],
      [" 60 ", 30],
      ["0x0f", 30],
      ["1.5e1", 30],
      [" 0", 30],
      ["0.0", 30],
    ] as const) {
      m.setItem("cloud.lazy.suspendMin", v);
      expect(s.suspendMin()).toBe(want);
    }
    m.setItem("cloud.sessions.layout", "grid");
    expect(s.sessionsLayout()).toBe("list");
    m.setItem("cloud.lazy.busy", "{not json");
    expect(s.lazyBusy()).toEqual([]);
    const broken = storeOf(() => {
      throw new Error("SecurityError");
    });
    expect(broken.reviewMode()).toBe("unified");
    expect(() => broken.setLazyBusy(["a"])).not.toThrow();
  });

  it("read a stored object of another form as empty and leave out members of another form", () => {
    const m = memory();
    const s = storeOf(() => m);
    const isText = (v: unknown): v is string => typeof v === "string";
    for (const [raw, want] of [
      ["[]", {}],
      ['["a"]', {}],
      ["null", {}],
      ['"a"', {}],
      ['{"a.ts":"x1","b.ts":7,"c.ts":null}', { "a.ts": "x1" }],
    ] as const) {
      m.setItem("k", raw);
      expect(s.objectOf("k", isText)).toEqual(want);
    }
  });

  it("list the keys with a prefix, none when storage cannot be read", () => {
    const data = new Map([
      ["pr-review-seen:/a#1", "{}"],
      ["other", "1"],
      ["pr-review-seen:/b#2", "{}"],
    ]);
    const listing = { ...memory(), length: data.size, key: (i: number) => [...data.keys()][i] ?? null };
    expect(storeOf(() => listing).keys("pr-review-seen:")).toEqual(["pr-review-seen:/a#1", "pr-review-seen:/b#2"]);
    const refused = {
      ...memory(),
      get length(): number {
        throw new Error("SecurityError");
      },
    };
    expect(storeOf(() => refused).keys("pr-review-seen:")).toEqual([]);
  });

  it("land tags refuse a value with a blank and keep the previous one", () => {
    const s = storeOf(memory);
    const m = memory();
    const t = storeOf(() => m);
    expect(t.setLandTag("mr:12", "squash")).toBe(true);
    expect(t.setLandTag("mr:12", "squash please")).toBe(false);
    expect(t.landTag("mr:12")).toBe("squash");
    expect(s.landTag("bad key")).toBeNull();
  });

  it("plan deliveries keep the newest 500, and a sending older than 2 minutes counts as failed", () => {
    const m = memory();
    const s = storeOf(() => m);
    for (let i = 0; i <= 500; i++) s.setPlanSent(`u${i}`, "sent", 0);
    expect(s.planSent("u0", 0)).toBeNull();
    expect(s.planSent("u1", 0)).toBe("sent");
    s.setPlanSent("x", "sending", 1000);
    expect(s.planSent("x", 1000 + 120_000)).toBe("sending");
    expect(s.planSent("x", 1001 + 120_000)).toBe("failed");
  });

  it("hand-overs of another record version, done or older than 6 hours are dropped", () => {
    const m = memory();
    const now = 10 * 3600_000;
    m.setItem(
      "cloud.handovers",
      JSON.stringify([
        { rec: { v: "cloud.handover/1" }, at: now - 1000 },
        { rec: { v: "cloud.handover/2" }, at: now - 1000 },
        { rec: { version: "cloud.handover/1" }, at: now - 1000 },
        { rec: { v: "cloud.handover/1" }, at: now - 1000, done: true },
        { rec: { v: "cloud.handover/1" }, at: now - 7 * 3600_000 },
      ]),
    );
    expect(storeOf(() => m).handovers(now)).toHaveLength(1);
  });

  it("keeps a hand-over until it is delivered, at most 40, the stale ones let go on the next write", () => {
    const m = memory();
    const st = storeOf(() => m);
    const now = 10 * 3600_000;
    m.setItem("cloud.handovers", JSON.stringify([{ rec: { v: "cloud.handover/1", id: "old" }, at: now - 7 * 3600_000 }]));
    const rec = (id: string) => ({ v: "cloud.handover/1", id });
    st.addHandover({ rec: rec("a"), saved: true, fromKey: "s1", toKey: "s2", at: now });
    expect(JSON.parse(m.getItem("cloud.handovers")!)).toEqual([
      { rec: rec("a"), saved: true, fromKey: "s1", toKey: "s2", at: now, done: false },
    ]);
    for (let i = 0; i < 45; i++) st.addHandover({ rec: rec(`h${i}`), saved: false, fromKey: "s1", toKey: `t${i}`, at: now + i });
    const kept = st.handovers(now + 50);
    expect(kept).toHaveLength(40);
    expect((kept[0]!.rec as { id: string }).id).toBe("h5");
    st.handoverDone("h44", now + 50);
    expect(st.handovers(now + 50).map((h) => (h.rec as { id: string }).id)).not.toContain("h44");
    for (let i = 5; i < 44; i++) st.handoverDone(`h${i}`, now + 50);
    expect(m.getItem("cloud.handovers")).toBeNull();
  });
});
