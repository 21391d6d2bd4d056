import { describe, expect, it } from "vitest";
import {
  type AuthorityState,
  PROJECT_ARG_ERROR,
  hostFolderAliases,
  projectArg,
  projectOfFolder,
  projectPathResolution,
} from "../../../src/features/lookup/places";

const s: AuthorityState = {
  home: "/home/ana",
  projects: [
    { name: "app", root: "/home/ana/work/app", aliases: ["/srv/app", "~/deploy/app"] },
    { name: "Shop", root: "/home/ana/src/shop" },
  ],
  folders: [],
  assignments: {},
  sessions: [{ id: "7f2a9c00-1111", name: "Parser rework", cwd: "/home/ana/work/app/parser" }],
};

describe("a tool's project argument", () => {
  it.each<[string, string]>([
    ["~/work/app", "/home/ana/work/app"],
    ["/home/ana/work/app/src/", "/home/ana/work/app/src"],
    ["/srv/app/lib", "/home/ana/work/app/lib"],
    ["/tmp/else/", "/tmp/else"],
    ["APP", "/home/ana/work/app"],
    ["shop", "/home/ana/src/shop"],
    ["Parser", "/home/ana/work/app/parser"],
    ["7f2a9c00", "/home/ana/work/app/parser"],
    ["~/src/shop/web", "/home/ana/src/shop/web"],
    ["~/deploy/app/lib", "/home/ana/deploy/app/lib"], // "~" is this computer's home, not a host's
  ])("%j is %j", (value, folder) => {
    expect(projectArg(s, value)).toBe(folder);
  });

  it("refuses what names nothing, and a lookalike separator", () => {
    expect(() => projectArg(s, "")).toThrow(PROJECT_ARG_ERROR);
    expect(() => projectArg(s, "nothing here")).toThrow(PROJECT_ARG_ERROR);
    expect(() => projectArg(s, "/home/ana／x")).toThrow("lookalike slash or dot is refused");
  });
});

describe("a project's folder on a host", () => {
  it("is named from each known host's home when written from the home folder", () => {
    expect(hostFolderAliases("~/work/app", ["/home/dev/", "/Users/dev", "", "/home/dev"])).toEqual([
      "~/work/app",
      "/home/dev/work/app",
      "/Users/dev/work/app",
    ]);
    expect(hostFolderAliases("/srv/app", ["/home/dev"])).toEqual(["/srv/app"]);
    const projects = [{ name: "app", root: "/home/ana/work/app", aliases: hostFolderAliases("~/work/app", ["/home/dev"]) }];
    expect(projectPathResolution(projects, "/home/dev/work/app/x")).toBe("/home/ana/work/app/x");
  });
});

describe("the project of a folder", () => {
  it.each<[string, string | null | undefined, string | null]>([
    ["/home/ana/work/app", undefined, "/home/ana/work/app"],
    ["/home/ana/work/app/sub/", null, "/home/ana/work/app"],
    // A worktree beside its main checkout: its detected root decides.
    ["/home/ana/work/app-wt/x", "/home/ana/work/app/", "/home/ana/work/app"],
    ["/home/ana/work/app-wt/x", null, null],
    ["app", null, null],
  ])("%j (root found: %j) is in %j", (cwd, detected, root) => {
    expect(projectOfFolder(s, cwd, detected)?.root ?? null).toBe(root);
  });
});
