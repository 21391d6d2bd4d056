// Which hosts a team stop reaches: the known hosts whose connection is up.
import { describe, expect, it } from "vitest";
import { hostsUp, knownHosts } from "../../../src/features/team_stop/hosts";

describe("the hosts a stop reaches", () => {
  it("knows each host of projects and sessions once, never this computer", () => {
    expect(knownHosts([{ host: "box" }, {}, { host: "local" }, { host: " box " }, { host: "" }, { host: 3 }, { host: "gpu" }])).toEqual([
      "box",
      "gpu",
    ]);
  });

  it.each([
    ["a link that is up", { box: { up: true } }, [], ["box"]],
    ["a link that is down, or never made", { box: { up: false } }, [], []],
    ["a question that fails", { box: "throw" }, [], []],
    ["a running session there, without asking", { box: { up: false } }, [{ host: "box", state: "running" }], ["box"]],
    ["an ended session there does not count", { box: { up: false } }, [{ host: "box", state: "ended" }], []],
  ] as const)("%s", async (_, links, running, expected) => {
    const asked: string[] = [];
    const link = async (h: string) => {
      asked.push(h);
      const l = (links as Record<string, unknown>)[h];
      if (l === "throw") throw new Error("no link");
      return (l as { up: boolean } | undefined) ?? null;
    };
    expect(await hostsUp([{ host: "box" }], running, link)).toEqual(expected);
    expect(asked).toEqual(running.some((s) => s.state === "running") ? [] : ["box"]);
  });
});
