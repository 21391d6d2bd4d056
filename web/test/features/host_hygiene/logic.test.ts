import { describe, expect, it } from "vitest";
import { hostMachine, janitorLine, localMachine, retireKeeps, type JanitorResult } from "../../../src/features/host_hygiene/logic";

const agents = [
  { alive: true, machine: null, host: "claude", role: "Coder", app_session: "s1" },
  { alive: true, machine: "box", host: "codex", role: null, app_session: "s2" },
  { alive: false, machine: null, host: "claude", role: "Tester", app_session: "s3" },
  { alive: true, host: 7, role: "", app_session: null },
];

describe("janitor arguments", () => {
  it("keeps the live agents of this computer, unknown fields as null", () => {
    expect(localMachine(agents)).toEqual({
      machine: null,
      keep: [
        { host: "claude", role: "Coder", session: "s1" },
        { host: null, role: null, session: null },
      ],
    });
  });
  it("makes a host's entry of the live agents of its own snapshot", () => {
    expect(hostMachine("box", agents.slice(1, 3))).toEqual({ machine: "box", keep: [{ host: "codex", role: null, session: "s2" }] });
  });
  it("leaves the closed session's own agents and other machines out", () => {
    expect(retireKeeps(agents, null, "s1")).toEqual([{ host: null, role: null, session: null }]);
    expect(retireKeeps(agents, "box", "s1")).toEqual([{ host: "codex", role: null, session: "s2" }]);
  });
});

describe("janitor line", () => {
  const none: JanitorResult = { retired: 0, failed: 0, ended: 0, hung: 0, orphans: 3, skipped: [], ms: 12 };
  it("says nothing for a pass without news (orphans are not shown)", () => {
    expect(janitorLine(none)).toBeNull();
    expect(janitorLine(null)).toBeNull();
  });
  it("names each count and the notes in order", () => {
    expect(janitorLine({ ...none, retired: 2, failed: 1, ended: 1, hung: 4, skipped: ["a: time limit", "b: x"] }, 1)).toBe(
      "hygiene: janitor 12 ms: 2 idle agent ID(s) retired, 1 retire(s) failed, 1 remote session(s) ended, " +
        "4 stale process(es) hung up, 1 empty folder(s) removed, skipped a: time limit; b: x",
    );
  });
});
