import { describe, expect, it } from "vitest";

import { dropTyping, shellWord, terminalRefusal } from "../../../src/features/drops/logic";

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
    expect(terminalRefusal({ host: "box", ended: false })).toBe(
      "Local files can't be used in a terminal on box: their paths are on this computer",
    );
    expect(terminalRefusal({ host: null, ended: true })).toBe(
      "This terminal has ended: press Return to start it again, then drop the files",
    );
    expect(terminalRefusal({ host: null, ended: false })).toBeNull();
  });
});
