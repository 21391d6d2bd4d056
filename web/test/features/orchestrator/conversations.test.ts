import { describe, expect, it } from "vitest";
import {
  type Conversation,
  cleanTitle,
  letGoList,
  letGoNotice,
  reopenList,
  unquotedTitle,
} from "../../../src/features/orchestrator/conversations";

const list: Conversation[] = [
  { id: "cloud", title: "General", named: "queen", created: 1, used: 1 },
  { id: "c-0a1b2c3d", title: "Release 3.12", named: "person", created: 2, used: 2 },
];

describe("letting a conversation go", () => {
  it.each([
    ["fresh", "“Release 3.12” ended · a fresh one starts when it is needed"],
    ["end", "Ended “Release 3.12” · reopen it under Ended"],
    ["remove", "Removed “Release 3.12”"],
  ] as const)("%s tells the person: %s", (kind, text) => {
    expect(letGoNotice(kind, "Release 3.12")).toBe(text);
  });

  it("keeps an ended conversation, drops a removed one, and leaves the list alone for a fresh start", () => {
    expect(letGoList(list, "c-0a1b2c3d", "end").find((c) => c.id === "c-0a1b2c3d")?.archived).toBe(true);
    expect(letGoList(list, "c-0a1b2c3d", "remove").map((c) => c.id)).toEqual(["cloud"]);
    expect(letGoList(list, "c-0a1b2c3d", "fresh")).toBe(list);
    expect(letGoList(list, "cloud", "fresh")).toBe(list);
  });

  it("never ends or removes the main conversation", () => {
    for (const kind of ["end", "remove"] as const) expect(() => letGoList(list, "cloud", kind)).toThrow(/cannot be ended or removed/);
  });

  it("opens an ended conversation again as used now", () => {
    const ended = letGoList(list, "c-0a1b2c3d", "end");
    const back = reopenList(ended, "c-0a1b2c3d", 99).find((c) => c.id === "c-0a1b2c3d")!;
    expect(back.archived).toBeUndefined();
    expect(back.used).toBe(99);
  });
});

describe("conversation titles", () => {
  it.each([
    ["\n  ## Release 3.12\nmore words", "Release 3.12"],
    ["  Masterplan  ", "Masterplan"],
    ["x".repeat(80), `${"x".repeat(59)}…`],
    [42, ""],
  ])("%j is cleaned to %j", (given, title) => {
    expect(cleanTitle(given)).toBe(title);
  });

  it("loses its double quotes when she names her own conversation", () => {
    expect(unquotedTitle("“Release 3.12”")).toBe("Release 3.12");
    expect(unquotedTitle('"Docs"')).toBe("Docs");
    expect(unquotedTitle('""')).toBe("");
  });
});
