import { beforeEach, describe, expect, it } from "vitest";
import { observeStatus, resetAccountScopeForTests } from "../../../src/features/account_scope/scope";
import { PresenceCache } from "../../../src/features/change_trace/presence";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("change trace presence", () => {
  beforeEach(() => resetAccountScopeForTests());

  it("keeps a yes, asks a no again after 60 s, and forgets on offer and account changes", async () => {
    let clock = 0;
    let answer: boolean | Error = false;
    let asked = 0;
    let redraws = 0;
    const cache = new PresenceCache(
      async () => {
        asked++;
        if (answer instanceof Error) throw answer;
        return answer;
      },
      () => redraws++,
      () => clock,
    );
    expect(cache.present("/p", "main", null)).toBe(false);
    await flush();
    clock = 59_999;
    cache.present("/p", "main", null);
    expect(asked).toBe(1);
    clock = 60_000;
    answer = true;
    cache.present("/p", "main", null);
    await flush();
    expect(asked).toBe(2);
    expect(redraws).toBe(1);
    clock = 10_000_000;
    expect(cache.present("/p", "main", null)).toBe(true);
    expect(asked).toBe(2);

    cache.setOffered(true);
    expect(redraws).toBe(2);
    answer = new Error("boom");
    expect(cache.present("/p", "main", null)).toBe(false);
    await flush();
    expect(asked).toBe(3);

    answer = true;
    clock += 60_000;
    cache.present("/p", "main", null);
    await flush();
    observeStatus({ ok: true, connected: true, account: "o=1" });
    observeStatus({ ok: true, connected: true, account: "o=2" });
    expect(cache.present("/p", "main", null)).toBe(false); // forgotten with the old account
    expect(asked).toBe(5);
  });
});
