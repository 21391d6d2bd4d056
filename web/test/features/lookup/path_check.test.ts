import { describe, expect, it } from "vitest";
import { pathArgumentCheck } from "../../../src/features/lookup/places";

const LOOKALIKE =
  "A folder with a control character or a lookalike slash or dot is refused: Windows can turn it into a real separator for a tool. Name the project, or write the folder with plain / or \\ only.";
const OUTSIDE =
  "A network folder (\\\\host\\share) is used only inside a project the person added. Name the project, or ask the person to add that folder as a project.";
const projects = [
  { name: "app", root: "\\\\nas\\work\\app" },
  { name: "web", root: "/home/ana/web" },
];

describe("a path argument of an agent's call", () => {
  it.each<[string, string | null]>([
    ["/home/ana/web/src", null],
    ["src/x", null],
    ["C:\\work\\x", null],
    ["\\\\nas\\work\\app\\src", null],
    ["a\u0001b", LOOKALIKE],
    ["a\u0085b", LOOKALIKE],
    ["a\u200bb", LOOKALIKE],
    ["x⧵y", LOOKALIKE],
    ["x＼y", LOOKALIKE],
    ["x¥y", LOOKALIKE],
    ["/home/ana/\u0301x", LOOKALIKE],
    ["\\\\server\\share\\x", OUTSIDE],
    ["\\x", OUTSIDE],
    ["smb://nas/work", OUTSIDE],
  ])("%j", (value, refusal) => {
    expect(pathArgumentCheck(value, projects)).toBe(refusal);
  });

  it("names the project's spelling of a folder written another way, and takes no way out of it", () => {
    expect(pathArgumentCheck("\\\\nas\\work\\app\\..\\other", projects)).toContain("This folder is in the project “app”");
    expect(pathArgumentCheck("//NAS/work/app/src/x", projects)).toBe(
      "A network folder (\\\\host\\share) is used only as the project the person added spells it. This folder is in the project “app”: name the project (app), or write the folder as \\\\nas\\work\\app\\src\\x.",
    );
  });
});
