import { describe, expect, it } from "vitest";
import { projectAgentOf, projectOf, sideGroups, typedName } from "../../../src/features/sessions/groups";

const projects = [
  { root: "/w/shop", name: "shop" },
  { root: "/w/shop/tools", name: "tools" },
  { root: "/w/blog", name: "blog" },
];

const shape = (gs: ReturnType<typeof sideGroups>) =>
  gs.map((g) => [g.key, g.folders.map((f) => [f.name, f.sessions.map((s) => s.id)]), g.sessions.map((s) => s.id)]);

describe("the sidebar's session groups", () => {
  it("files sessions under the deepest project, its folders first, the rest last", () => {
    const sessions = [
      { id: "a", cwd: "/w/shop/src" },
      { id: "b", cwd: "/w/shop/tools/x", claudeSessionId: "conv-b" },
      { id: "c", cwd: "/w/shopping" }, // a sibling that only shares the prefix
      { id: "d", cwd: "/w/shop" },
      { id: "e", cwd: "/tmp" },
    ];
    const folders = [
      { id: "f1", name: "Fixes", project: "/w/shop" },
      { id: "f2", name: "Empty", project: "/w/blog" },
      { id: "f3", name: "Loose" },
      { id: "f4", name: "Of a gone project", project: "/w/old" },
    ];
    // Filed by conversation key, by session id, and once to a gone folder.
    const assign = { "conv-b": "f1", d: "f1", e: "gone" };
    expect(shape(sideGroups(sessions, projects, folders, assign))).toEqual([
      ["p:/w/shop", [["Fixes", ["b", "d"]]], ["a"]],
      ["p:/w/blog", [["Empty", []]], []],
      [
        "p:-",
        [
          ["Loose", []],
          ["Of a gone project", []],
        ],
        ["c", "e"],
      ],
    ]);
  });

  it("leaves out projects without sessions or folders", () => {
    expect(shape(sideGroups([{ id: "a", cwd: "/w/blog/" }], projects, [], {}))).toEqual([["p:/w/blog", [], ["a"]]]);
    expect(sideGroups([], projects, [], {})).toEqual([]);
    // A project (or the outside) with rows of its own but no session gets its group.
    expect(shape(sideGroups([], projects, [], {}, new Set(["/w/blog", null, "/gone"])))).toEqual([
      ["p:/w/blog", [], []],
      ["p:-", [], []],
    ]);
  });

  it("finds a folder's project by whole path parts", () => {
    expect([projectOf("/w/shop/tools", projects), projectOf("/w/shop/", projects), projectOf("/w/shopx", projects)]).toEqual([
      "/w/shop/tools",
      "/w/shop",
      null,
    ]);
    // A worker's worktree beside the project is the project's.
    expect(["/w/shop-wt/fix-1", "/w/blog.worktrees/a", "/w/shop-wtx/a", "/w/shop-wt"].map((c) => projectOf(c, projects))).toEqual([
      "/w/shop",
      "/w/blog",
      null,
      null,
    ]);
  });

  it("files a session by its folder's repository root once the lookup found one", () => {
    const found: Record<string, string | null> = {
      "/w/feature-x": "/w/shop", // a linked worktree in no worktree home of the project
      "/w/blog/vendor/lib": "/w/blog/vendor/lib", // a repository of its own inside a project
      "/w/shop/src": "/w/shop/",
      "/w/shop/tools/x": "/w/shop", // a project folder inside the repository
      "/w/blog/drafts": null, // outside any repository, though under a project's folder
    };
    const sessions = [
      { id: "a", cwd: "/w/feature-x" },
      { id: "b", cwd: "/w/blog/vendor/lib" },
      { id: "c", cwd: "/w/shop/src" },
      { id: "d", cwd: "/w/blog/posts" }, // not found yet: by its path
      { id: "e", cwd: "/w/shop/tools/x" },
      { id: "f", cwd: "/w/blog/drafts" },
    ];
    expect(shape(sideGroups(sessions, projects, [], {}, new Set(), (cwd) => found[cwd]))).toEqual([
      ["p:/w/shop", [], ["a", "c"]],
      ["p:/w/shop/tools", [], ["e"]],
      ["p:/w/blog", [], ["d"]],
      ["p:-", [], ["b", "f"]],
    ]);
  });

  it.each([
    ["  Bug   fixes ", "Old", "Bug fixes"],
    ["   ", "Old", "Old"],
    ["x".repeat(100), "Old", "x".repeat(80)],
    ['Shop \u{1F680} "quoted" it\'s', "Old", 'Shop \u{1F680} "quoted" it\'s'],
    // The 80th character is an emoji: kept whole, not half of it.
    ["x".repeat(79) + "\u{1F680}\u{1F680}", "Old", "x".repeat(79) + "\u{1F680}"],
  ])("names a folder or a session %j (was %j) as %j", (typed, before, want) => {
    expect(typedName(typed, before)).toBe(want);
  });

  it("starts a folder's agent as its project names it, else the app's default, else Claude Code", () => {
    const list = [{ root: "/w/shop", agent: " Codex " }, { root: "/w/shop/tools" }, { root: "/w/blog", agent: "" }];
    const cases: Array<[string, string | null, string]> = [
      ["/w/shop/src", null, "codex"],
      ["/w/shop/tools", "gemini", "gemini"], // the deepest project names none
      ["/w/blog", null, "claude"],
      ["/tmp", "gemini", "gemini"],
    ];
    for (const [cwd, appDefault, want] of cases) expect(projectAgentOf(cwd, list, appDefault), cwd).toBe(want);
  });
});
