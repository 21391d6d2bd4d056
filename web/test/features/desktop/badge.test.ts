import { describe, expect, it } from "vitest";
import { BadgeSender } from "../../../src/features/desktop/badge";

describe("the launcher badge", () => {
  it("sends one count at a time, the newest after a running call, never the same twice", async () => {
    const sent: number[] = [];
    let finish: () => void = () => undefined;
    const b = new BadgeSender((n) => {
      sent.push(n);
      return new Promise<void>((res) => (finish = res));
    });
    b.set(2);
    for (const n of [3, 4, 5, 6, 7]) b.set(n);
    expect(sent).toEqual([2]);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual([2, 7]);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    b.set(7);
    b.set(-1);
    b.set(Number.NaN);
    expect(sent).toEqual([2, 7, 0]);
  });

  it("goes on after a call that failed", async () => {
    const sent: number[] = [];
    const b = new BadgeSender((n) => {
      sent.push(n);
      return Promise.reject(new Error("no launcher"));
    });
    b.set(1);
    b.set(0);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([1, 0]);
  });
});
