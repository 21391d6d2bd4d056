// The built page's scripts are written in Latin-1 (vite.config.ts): what
// they say must not change.
import { describe, expect, it } from "vitest";
import { latin1Script } from "../vite.config";

describe("scripts written in Latin-1", () => {
  it.each([
    ["a string", `"a … b ✓"`],
    ["a template", "`→ ${1 + 1} ⏺`"],
    ["Latin-1 kept as it is", `"café ×"`],
    ["a character class", `/[“”„«»]+/.exec("x“y”z")[0]`],
    ["an escaped character in a pattern", String.raw`/a\…b/.test("a…b")`],
    ["an escaped backslash before one", String.raw`"\\…"`],
    ["a character outside the plane, plain and in a u pattern", `["😀x".length, /^😀$/u.test("😀"), /^.$/u.test("😀")]`],
  ])("%s", (_name, code) => {
    const out = latin1Script(code);
    expect([...out].filter((c) => c.charCodeAt(0) > 0xff)).toEqual([]);
    expect(new Function(`return ${out}`)()).toEqual(new Function(`return ${code}`)());
  });
});
