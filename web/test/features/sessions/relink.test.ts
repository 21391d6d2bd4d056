import { describe, expect, it } from "vitest";

import { relinkRound, type RelinkPorts } from "../../../src/features/sessions/logic";

describe("host sessions that ended with a lost link", () => {
  it("start again where the host still runs them; a host that does not answer is asked next round", async () => {
    const hosts: Record<string, string | undefined> = { a1: "alpha", a2: "alpha", a3: "alpha", b1: "beta", b2: "beta", gone: undefined };
    const asked: [string, string[]][] = [];
    const started: string[] = [];
    let betaUp = false;
    const ports: RelinkPorts = {
      hostOf: (id) => hosts[id],
      // a3 was started again by the person meanwhile.
      stillEnded: (id) => id !== "a3",
      live: async (host, ids) => {
        asked.push([host, ids]);
        if (host === "beta" && !betaUp) throw new Error("offline: beta is not reachable");
        return ids.filter((id) => id !== "a1");
      },
      start: (id) => started.push(id),
    };
    const ended = new Set(["a1", "a2", "a3", "b1", "b2", "gone"]);
    await relinkRound(ended, ports);
    // One session a call; beta not answering is not asked for b2 this round.
    expect(asked).toEqual([
      ["alpha", ["a1"]],
      ["alpha", ["a2"]],
      ["beta", ["b1"]],
    ]);
    expect(started).toEqual(["a2"]);
    expect([...ended]).toEqual(["b1", "b2"]);
    betaUp = true;
    await relinkRound(ended, ports);
    expect(started).toEqual(["a2", "b1", "b2"]);
    expect(ended.size).toBe(0);
  });
});
