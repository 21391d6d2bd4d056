import { describe, expect, it } from "vitest";

import { CommandCache } from "../../src/core/cache";

describe("command cache", () => {
  it("calls once per time to live, keeps its answer through a failure and forgets its age when stale", async () => {
    let now = 1_000;
    let fail = false;
    const args: boolean[] = [];
    const cache = new CommandCache<number>(
      (force) => {
        args.push(force);
        return fail ? Promise.reject(new Error("down")) : Promise.resolve(args.length);
      },
      15_000,
      () => now,
      (e) => (e as Error).message,
    );
    let done = 0;
    const settle = () => new Promise((r) => setTimeout(r, 0));
    cache.want(() => done++);
    cache.want(() => done++); // dropped while in flight, without its done
    await settle();
    expect([cache.v, done, args]).toEqual([1, 1, [false]]);
    now += 14_999;
    cache.want(() => done++);
    expect(args).toEqual([false]);
    fail = true;
    cache.want(() => done++, true);
    await settle();
    expect([cache.v, cache.err, done]).toEqual([1, "down", 2]);
    cache.stale();
    fail = false;
    cache.want(() => done++);
    await settle();
    expect([cache.v, cache.err, args]).toEqual([3, undefined, [false, true, false]]);
    expect(done).toBe(3);
  });
});
