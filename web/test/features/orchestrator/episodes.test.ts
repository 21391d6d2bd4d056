import { describe, expect, it } from "vitest";
import { type EpisodeDeps, Episodes, readEpisodes, wakeText } from "../../../src/features/orchestrator/episodes";

function world(over: Partial<EpisodeDeps> = {}) {
  const log = { now: 1_000_000, running: false, idle: false, sent: [] as string[], fresh: 0, closed: 0, notes: [] as string[] };
  const d: EpisodeDeps = {
    now: () => log.now,
    on: () => true,
    running: () => log.running,
    idle: () => log.idle,
    freshStart: () => void log.fresh++,
    memory: async () => ({ records: [{ category: "handoff", key: "handoff-c-1", text: "Release waits for the reviewer." }] }),
    deliver: async (_c, text) => {
      log.sent.push(text);
      log.running = true;
    },
    close: () => {
      log.closed++;
      log.running = false;
    },
    save: () => undefined,
    log: (l) => void log.notes.push(l),
    ...over,
  };
  return { log, e: new Episodes(d) };
}

describe("episodic wakes", () => {
  it("starts an update fresh with her memory, asks her to record once done, then closes her session", async () => {
    const { log, e } = world();
    await e.deliver("c-1", "Update from Ondrel\n\n- **Plan tick** something");
    expect(log.fresh).toBe(1);
    expect(log.sent[0]).toMatch(/^This update starts a fresh conversation\. Your memory.*\n- \[handoff\/handoff-c-1\] Release waits/s);
    expect(log.sent[0]).toContain("**Plan tick**");
    expect(e.episodes["c-1"]).toMatchObject({ phase: "running", tick: true });
    // A second update while it runs goes straight in.
    await e.deliver("c-1", "more news");
    expect(log.sent[1]).toBe("more news");
    log.idle = true;
    log.now += 60_000;
    e.check();
    expect(e.episodes["c-1"]?.phase).toBe("recording");
    expect(log.sent[2]).toContain("key handoff-c-1");
    log.now += 60_000;
    e.check();
    expect(log.closed).toBe(1);
    expect(e.episodes["c-1"]).toBeUndefined();
  });

  it("leaves a conversation the person opened during the episode open", async () => {
    const { log, e } = world();
    await e.deliver("c-1", "news");
    e.personOpened("c-1");
    log.idle = true;
    log.now += 60_000;
    e.check();
    log.now += 60_000;
    e.check();
    expect(log.closed).toBe(0);
    expect(e.episodes["c-1"]).toBeUndefined();
  });

  it("goes to the conversation she had when her memory cannot be read, or when the setting is off, or she runs", async () => {
    for (const over of [
      { memory: () => Promise.reject(new Error("a host needs the Orchestrator's folder there")) },
      { on: () => false },
      { running: () => true },
    ]) {
      const { log, e } = world(over);
      await e.deliver("c-1", "news");
      expect(log.sent).toEqual(["news"]);
      expect(log.fresh).toBe(0);
      expect(e.episodes).toEqual({});
    }
  });

  it("shows a withheld reason and an empty memory", () => {
    expect(wakeText("c-1", { records: [], withheld: "Ondrel withheld the records." }, "u")).toBe(
      "This update starts a fresh conversation. Your memory, read for it (your hand-off first):\n- Nothing is stored yet.\nSome records were withheld: Ondrel withheld the records.\n\nu",
    );
  });

  it("restores only episodes with a known phase and a time", () => {
    expect(
      readEpisodes({
        a: { phase: "running", at: 5 },
        b: { phase: "done", at: 5 },
        c: { phase: "recording" },
        d: { phase: "recording", at: 7, open: true },
      }),
    ).toEqual({ a: { phase: "running", at: 5, began: 5 }, d: { phase: "recording", at: 7, began: 7, open: true } });
  });
});
