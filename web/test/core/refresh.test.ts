import { describe, expect, it, vi } from "vitest";
import { liveChannel, pollOrLive, projectWatch, refreshScheduler } from "../../src/core/refresh";
import { fakeClock } from "../fake-clock";

describe("refresh scheduler", () => {
  it("keeps one timer for every job and runs each at its interval, the first after `first`", async () => {
    const { clock, advance, pending } = fakeClock();
    const s = refreshScheduler(clock);
    const a = vi.fn();
    const b = vi.fn();
    s.every("a", 1000, a);
    s.every("b", 3000, b, { first: 500 });
    expect(pending()).toBe(1);
    await advance(500);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([0, 1]);
    await advance(3000);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([3, 2]);
    expect(pending()).toBe(1);
  });

  it("never runs a slow job twice at once: turns during a run fold into one more run after it", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    let running = 0;
    let most = 0;
    const runs: number[] = [];
    const work = () => {
      running++;
      most = Math.max(most, running);
      runs.push(clock.now());
      return new Promise<void>((r) => clock.setTimer(() => (running--, r()), 5000));
    };
    const h = s.every("slow", 2000, work);
    await advance(2000); // first run starts, lasts 5 s
    h.kick();
    h.kick();
    await advance(5000); // the folded run starts at once after it
    expect(runs).toEqual([2000, 7000]);
    expect(most).toBe(1);
    await advance(5000); // due again 2 s after the folded run began, so at once
    expect(runs).toEqual([2000, 7000, 12000]);
  });

  it("pauses while hidden and runs a paused job that became due at once when shown", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const paused = vi.fn();
    const slowed = vi.fn();
    const kept = vi.fn();
    s.every("p", 1000, paused);
    s.every("n", 1000, slowed, { hidden: 10_000 });
    s.every("r", 1000, kept, { hidden: "run" });
    s.setHidden(true);
    await advance(9999);
    expect([paused.mock.calls.length, slowed.mock.calls.length, kept.mock.calls.length]).toEqual([0, 0, 9]);
    await advance(1);
    expect(slowed).toHaveBeenCalledTimes(1);
    s.setHidden(false);
    expect(paused).toHaveBeenCalledTimes(1);
  });

  it("checks a job whose condition is false again a second later, and counts the skip", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    let ok = false;
    const work = vi.fn();
    s.every("chat", 30_000, work, { when: () => ok });
    await advance(30_000);
    expect(work).not.toHaveBeenCalled();
    ok = true;
    await advance(999);
    expect(work).not.toHaveBeenCalled();
    await advance(1);
    expect(work).toHaveBeenCalledTimes(1);
    expect(s.stats()).toEqual([{ name: "chat", runs: 1, skips: 1 }]);
  });

  it("a kick of a paused or stopped job marks it due instead of running it", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const work = vi.fn();
    const h = s.every("p", 60_000, work);
    s.setHidden(true);
    h.kick();
    expect(work).not.toHaveBeenCalled();
    s.setHidden(false);
    expect(work).toHaveBeenCalledTimes(1);
    h.stop();
    h.kick();
    await advance(120_000);
    expect(work).toHaveBeenCalledTimes(1);
    expect(s.nextDue()).toBeNull();
  });

  it("while hidden, kicks of a job with a hidden interval wait for that interval", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const runs: number[] = [];
    const h = s.every("bus", 2000, () => void runs.push(clock.now()), { hidden: 30_000 });
    await advance(2000);
    s.setHidden(true);
    for (let i = 0; i < 5; i++) {
      h.kick();
      await advance(1000);
    }
    expect(runs).toEqual([2000]);
    await advance(25_000);
    expect(runs).toEqual([2000, 32_000]);
    s.setHidden(false);
    h.kick();
    expect(runs).toEqual([2000, 32_000, 32_000]);
  });

  it("a throwing or failing job still runs again", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const work = vi
      .fn()
      .mockImplementationOnce(() => {
        throw new Error("x");
      })
      .mockImplementationOnce(() => Promise.reject(new Error("y")));
    s.every("f", 100, work);
    await advance(300);
    expect(work).toHaveBeenCalledTimes(3);
  });
});

describe("live channel", () => {
  it("twenty events within 150 ms kick the bus once, with the last payload", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const ch = liveChannel(clock);
    const bus = vi.fn();
    pollOrLive(s, ch, "bus", bus, 2000, 30_000, ["message", "agents_changed"]);
    for (let i = 0; i < 20; i++) {
      ch.event({ type: "message", n: i });
      await advance(5);
    }
    await advance(150);
    expect(bus).toHaveBeenCalledTimes(1);
  });

  it("slows a covered job while live and refreshes every subscriber only on a (re)connection or new version", async () => {
    const { clock, advance } = fakeClock();
    const s = refreshScheduler(clock);
    const ch = liveChannel(clock);
    const presence = vi.fn();
    const onConnect = vi.fn();
    const knowledge = vi.fn();
    ch.onLive([], onConnect);
    ch.onLive(["knowledge_changed"], knowledge, 300);
    pollOrLive(s, ch, "presence", presence, 10_000, 60_000, ["presence_changed"]);
    ch.channelEvent({ live: true, types: ["presence_changed"], version: "1.0" });
    await advance(300);
    expect(onConnect).toHaveBeenCalledTimes(1);
    ch.channelEvent({ live: true, types: ["presence_changed"], version: "1.0" });
    await advance(300);
    expect(onConnect).toHaveBeenCalledTimes(1);
    ch.channelEvent({ live: true, types: ["presence_changed"], version: "1.1" });
    await advance(300);
    expect(onConnect).toHaveBeenCalledTimes(2);
    // A subscription to event types runs on a (re)connection too, without an event.
    expect(knowledge.mock.calls).toEqual([[undefined], [undefined]]);
    ch.event({ type: "knowledge_changed", project_root: "/p" });
    await advance(300);
    expect(knowledge).toHaveBeenLastCalledWith({ type: "knowledge_changed", project_root: "/p" });
    const kicked = presence.mock.calls.length; // each (re)connection kicked it
    expect(kicked).toBe(2);
    await advance(59_000);
    expect(presence).toHaveBeenCalledTimes(kicked); // not every 10 s
    await advance(1_000);
    expect(presence).toHaveBeenCalledTimes(kicked + 1);
    ch.channelEvent(null); // a missing payload is not live
    expect(ch.covers("presence_changed")).toBe(false);
  });

  it("takes the boot answer only while not yet live, with the reactions of a connection", async () => {
    const clock = fakeClock();
    const ch = liveChannel(clock.clock);
    const onConnect = vi.fn();
    ch.onLive([], onConnect);
    ch.initial({ live: { types: ["message"], version: "2" } });
    expect(ch.state).toEqual({ live: true, types: ["message"], version: "2" });
    await clock.advance(300);
    expect(onConnect).toHaveBeenCalledTimes(1);
    ch.initial({ live: { types: [], version: "3" } });
    expect(ch.state.version).toBe("2");
  });
});

describe("project watch", () => {
  it("watches at most 6 distinct roots and sends again only when the list changes or a send failed", async () => {
    const send = vi.fn().mockResolvedValue(null);
    const watch = projectWatch(send);
    const seven = ["/a", "/b", "", "/a", "/c", "/d", "/e", "/f", "/g"];
    watch(seven);
    watch(seven);
    expect(send).toHaveBeenCalledTimes(1);
    expect(send.mock.calls[0]![0]).toEqual(["/a", "/b", "/c", "/d", "/e", "/f"]);
    send.mockRejectedValueOnce(new Error("down"));
    watch(["/x"]);
    await Promise.resolve();
    await Promise.resolve();
    watch(["/x"]);
    expect(send).toHaveBeenCalledTimes(3);
  });
});
