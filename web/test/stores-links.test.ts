import { describe, expect, it, vi } from "vitest";
import { attachmentRefusal, badgeSender, rootWithoutAnswer, viewLinkAllowed } from "../src/lib/links";
import { storeOf, type StorageLike } from "../src/lib/stores";

function memory(): StorageLike & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k) };
}

describe("local stores", () => {
  it("fall back to their defaults on anything unexpected, also when storage throws", () => {
    const m = memory();
    const s = storeOf(() => m);
    for (const [v, want] of [["45", 30], ["0", 0], ["240", 240], ["", 30], ["abc", 30]] as const) {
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
    m.setItem("cloud.handovers", JSON.stringify([
      { rec: { version: "cloud.handover/1" }, at: now - 1000 },
      { rec: { version: "cloud.handover/2" }, at: now - 1000 },
      { rec: { version: "cloud.handover/1" }, at: now - 1000, done: true },
      { rec: { version: "cloud.handover/1" }, at: now - 7 * 3600_000 },
    ]));
    expect(storeOf(() => m).handovers(now)).toHaveLength(1);
  });
});

describe("view links", () => {
  it.each([
    ["https://docs.example.com/guide?x=1#y", true],
    ["https://xn--bcher-kva.example/", true],
    ["https://example.com:8443/", false],
    ["https://10.0.0.1/", false],
    ["https://user@example.com/", false],
    ["https://example.com/@me", true],
    ["http://example.com/", false],
    ["https://localhost/", false],
    ["https://app.localhost/", false],
    ["https://printer.local/", false],
    ["https://nas.home.arpa/", false],
    ["https://intranet/", false],
    ["https://example.0x1f/", false],
    ["https://xn--zz.example/", false],
    ["https://exa mple.com/", false],
    ["https://example.com/" + "a".repeat(2040), false],
  ])("%s → %s", (url, ok) => {
    expect(viewLinkAllowed(url)).toBe(ok);
  });
});

describe("shell command helpers", () => {
  it("five badge changes within one running call send only the newest afterwards", async () => {
    let finish!: () => void;
    const send = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const badge = badgeSender(send);
    badge(1);
    for (const n of [2, 3, 4, 5, 6]) badge(n);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    expect(send.mock.calls).toEqual([[1], [6]]);
    finish();
    await Promise.resolve();
    badge(6);
    badge(-3);
    expect(send.mock.calls).toEqual([[1], [6], [0]]);
  });

  it("refuses files over 20 MiB before any call", () => {
    expect(attachmentRefusal("big.mov", 25 * 1024 * 1024)).toBe("big.mov is 25.0 MB: files up to 20.0 MB can be attached.");
    expect(attachmentRefusal("", 21 * 1024 * 1024)).toBe("The pasted file is 21.0 MB: files up to 20.0 MB can be attached.");
    expect(attachmentRefusal("ok.png", 20 * 1024 * 1024)).toBeNull();
  });

  it("a folder under a known project's worktree folder belongs to that project when the root is not known", () => {
    expect(rootWithoutAnswer("/src/shop-wt/fix-login", undefined, ["/src/app", "/src/shop"])).toBe("/src/shop");
    expect(rootWithoutAnswer("/src/shop.worktrees/a", undefined, ["/src/shop"])).toBe("/src/shop");
    expect(rootWithoutAnswer("/src/shopping/a", undefined, ["/src/shop"])).toBeNull();
    expect(rootWithoutAnswer("/x", "/remembered", ["/src/shop"])).toBe("/remembered");
  });
});
