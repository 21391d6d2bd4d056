// Which hosts a team stop reaches: every host of the page's projects and
// sessions, linked since start-up or not.
import { describe, expect, it } from "vitest";
import { knownHosts } from "../../../src/features/team_stop/hosts";

describe("the hosts a stop reaches", () => {
  it("knows each host of projects and sessions once, never this computer", () => {
    expect(knownHosts([{ host: "box" }, {}, { host: "local" }, { host: " box " }, { host: "" }, { host: 3 }, { host: "gpu" }])).toEqual([
      "box",
      "gpu",
    ]);
  });
});
