import { describe, expect, it } from "vitest";
import { type AuthorityState, findAgent } from "../../../src/features/lookup/places";
import { type Candidate, AmbiguousName, folderByName, matchName, resolveName, sessionShortName } from "../../../src/features/lookup/names";

const c = (id: string, name: string, extra: Partial<Candidate> = {}): Candidate => ({
  id,
  name,
  item: id,
  aliases: [sessionShortName(name)],
  ...extra,
});

describe("session names", () => {
  const sessions = [
    c("a1b2c3d4-0000", "Docs-writer-7f2a"),
    c("b1b2c3d4-1111", "Parser rework for the export pipeline"),
    c("c1c2c3c4-2222", "build"),
    c("d1d2d3d4-3333", "build-2"),
    c("e1e2e3e4-4444", "#42 fix the parser"),
    c("f1f2f3f4-5555", "task 421 cleanup"),
    c("f9f9f9f9-6666", "Reviewer", { ids: ["claude-conv-1"] }),
  ];
  it.each([
    ["7f2a", "a1b2c3d4-0000"],
    [sessionShortName("Parser rework for the export pipeline"), "b1b2c3d4-1111"],
    ["a1b2c3", "a1b2c3d4-0000"],
    ["build", "c1c2c3c4-2222"],
    ["#42", "e1e2e3e4-4444"],
    ["task #421", "f1f2f3f4-5555"],
    ["“Reviewer”", "f9f9f9f9-6666"],
    ["'build'", "c1c2c3c4-2222"],
    ["CLAUDE-CONV-1", "f9f9f9f9-6666"],
  ])("%s resolves", (name, id) => {
    expect(resolveName(sessions, name, true)?.id).toBe(id);
  });

  it("does not resolve a short prefix, a neighbour task or a vague name", () => {
    expect(matchName(sessions, "a1b2c").kind).toBe("none");
    expect(matchName([c("x", "#421 other")], "#42").kind).toBe("none");
    expect(matchName(sessions, "task   #421").kind).toBe("none");
    expect(resolveName(sessions, "buil", true)).toBeNull();
    expect(resolveName(sessions, "buil", false)).toBeNull(); // "build" and "build-2" both contain it
    expect(resolveName(sessions, "export", false)?.id).toBe("b1b2c3d4-1111");
    // Only quote characters come off the ends.
    for (const marked of ["«build»", "`build`", "„build"]) expect(resolveName(sessions, marked, false)).toBeNull();
  });

  it("lists five of many candidates when a name is ambiguous", () => {
    const many = Array.from({ length: 7 }, (_, i) => c(`id${i}abcdefgh`, `worker ${i}`, { aliases: ["w"] }));
    let err: unknown;
    try {
      resolveName(many, "w", true);
    } catch (e) {
      err = e;
    }
    expect(err).toBeInstanceOf(AmbiguousName);
    expect((err as Error).message).toBe(
      `"w" fits 7 sessions: id0abcde "worker 0", id1abcde "worker 1", id2abcde "worker 2", id3abcde "worker 3", id4abcde "worker 4" and 2 more. Name one by its full name or id.`,
    );
    expect(resolveName(many, "w", false)).toBeNull();
  });

  it("gives the Orchestrator for queen, never a worker of that name; any other name is a worker's", () => {
    const s: AuthorityState = {
      home: "/home/p",
      projects: [],
      folders: [],
      assignments: {},
      sessions: [
        { id: "w1", name: "queen", cwd: "/x" },
        { id: "w2", name: "Rovur", cwd: "/x" },
        { id: "q1", name: "Orchestrator · General", cwd: "", queen: true, conversation: "cloud" },
      ],
    };
    expect(findAgent(s, "QUEEN", true)?.id).toBe("q1");
    expect(findAgent(s, "rovur", true)?.id).toBe("w2");
  });

  it("finds a folder by its first 48 characters, within its project when given", () => {
    const long = "x".repeat(48);
    const folders = [
      { id: "1", name: long, project: "/p" },
      { id: "2", name: "Docs", project: "/a" },
      { id: "3", name: "docs", project: "/b" },
    ];
    expect(folderByName(folders, `${long}tail`)?.id).toBe("1");
    expect(folderByName(folders, "Docs")).toBeNull();
    expect(folderByName(folders, "Docs", "/b")?.id).toBe("3");
  });
});

describe("session short names", () => {
  it.each([
    ["Docs-writer-7f2a", "7f2a"],
    ["refactor-a1b2", "a1b2"],
    ["fix-ab", "fix-ab"], // fewer than 4 characters before the hyphen
    ["refactor-abcdefg", "refactor-abcdefg"], // a last part of 7
    ["Fix login-ab12", "Fix login-ab12"], // a blank before the hyphen
    ["parser-fix-ab12", "ab12"],
    ["short", "short"],
    ["x".repeat(22), "x".repeat(22)],
    ["A very long session name indeed", "A very long session…"],
    ["Make the login page faster today", "Make the login page…"],
    ["Fix: the login, again and again", "Fix: the login…"], // cut at a blank, then the comma dropped
    ["Averyveryverylongsessionname", "Averyveryverylongsess…"], // no blank in the second half
    ["Ship the parser rewrite...", "Ship the parser…"],
    ["🙂".repeat(11), "🙂".repeat(11)], // 22 UTF-16 units
    ["🙂".repeat(12), `${"🙂".repeat(10)}…`], // never half a character
    ["é".repeat(23), `${"é".repeat(21)}…`],
  ])("%j is shown as %j", (name, short) => {
    expect(sessionShortName(name)).toBe(short);
  });
});
