import { describe, expect, it } from "vitest";

import { dropTarget, dropTyping, sessionHost, shellWord, terminalRefusal } from "../../../src/features/drops/logic";

describe("dropped files", () => {
  it("types plain paths as they are and quotes the others", () => {
    const cases: Array<[string, string]> = [
      ["/home/ann/src/app.ts", "/home/ann/src/app.ts"],
      ["/tmp/a_b@c%d+e=f:g,h.i-j", "/tmp/a_b@c%d+e=f:g,h.i-j"],
      ["/tmp/with space", "'/tmp/with space'"],
      ["/tmp/it's $(here)", "'/tmp/it'\\''s $(here)'"],
      ["/tmp/naïve", "'/tmp/naïve'"],
    ];
    for (const [path, word] of cases) expect(shellWord(path)).toBe(word);
    expect(dropTyping(["/a", "/b c"])).toBe("/a '/b c' ");
  });

  it("refuses host and ended terminals", () => {
    const host = "Local files can't be used in a terminal on box: their paths are on this computer";
    const ended = "This terminal has ended: press Return to start it again, then drop the files";
    const cases: Array<[string | null, string | null, string | null]> = [
      ["box", "running", host],
      ["box", "ended", host],
      [null, "ended", ended],
      [null, "starting", null],
      [null, "running", null],
    ];
    for (const [h, state, refusal] of cases) expect(terminalRefusal({ host: h, state })).toBe(refusal);
  });

  it("finds the host of any stored session, the Orchestrator's too", () => {
    const sessions = [
      { id: "q", queen: true, kind: "agent", cwd: "/o", host: "build-box" },
      { id: "a", kind: "shell", cwd: "/a", host: "" },
      { id: "b", kind: "agent", cwd: "/b" },
    ];
    expect(["q", "a", "b", "gone"].map((id) => sessionHost(sessions, id))).toEqual(["build-box", null, null, null]);
  });

  it("drops on the terminal under the pointer, else on the composer or the chat shown", () => {
    const cases: Array<[Parameters<typeof dropTarget>[0], ReturnType<typeof dropTarget>]> = [
      [
        { terminal: "t1", view: "session", chatShown: true },
        { kind: "terminal", id: "t1" },
      ],
      [{ terminal: null, view: "session", chatShown: true }, { kind: "chat" }],
      [{ terminal: null, view: "session", chatShown: false }, null],
      [{ terminal: null, view: "compose", chatShown: false }, { kind: "compose" }],
      [{ terminal: null, view: "overview", chatShown: true }, null],
      [
        { terminal: null, view: "session", chatShown: false, held: "s1" },
        { kind: "held", id: "s1" },
      ],
      [{ terminal: null, view: "overview", chatShown: false, held: "s1" }, null],
    ];
    for (const [at, target] of cases) expect(dropTarget(at)).toEqual(target);
  });
});
