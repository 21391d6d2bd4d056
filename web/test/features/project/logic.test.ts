import { describe, expect, it } from "vitest";
import {
  crumbs,
  lastUsed,
  projectEntries,
  projectPlace,
  rootOfPick,
  shownDirs,
  tildePath,
  withProject,
} from "../../../src/features/project/logic";

describe("adding a project", () => {
  it.each([
    ["a subfolder of a repository joins as the repository", "/h/shop/src", "/h/shop", { root: "/h/shop" }],
    ["a folder outside git is its own project", "/h/notes/", null, { root: "/h/notes" }],
    ["a failed or odd answer keeps the picked folder", "/h/notes", 7, { root: "/h/notes" }],
    ["a relative answer is not taken as a root", "/h/notes", "shop", { root: "/h/notes" }],
    ["a folder that went away", "/h/gone", "-", { gone: true }],
    ["the root folder stays itself", "/", null, { root: "/" }],
  ])("%s", (_what, picked, answer, want) => {
    expect(rootOfPick(picked, answer)).toEqual(want);
  });

  it("adds a root once, stamped, and keeps the others as they are", () => {
    const first = withProject([{ root: "/a", name: "A", prio: 1 }], "/b", 42);
    expect(first).toEqual({
      records: [
        { root: "/a", name: "A", prio: 1 },
        { root: "/b", added: 42 },
      ],
      added: true,
    });
    const again = withProject(first.records, "/a", 99);
    expect(again.added).toBe(false);
    expect(again.records).toEqual(first.records);
  });

  it("labels projects by the name given, else the root's last folder, and names their computer", () => {
    expect(
      projectEntries([
        { root: "/h/shop" },
        { root: "/h/api/", name: "  Billing  " },
        { root: "/h/web", name: "" },
        { root: "/srv/app", runsOn: "build-box" },
        { root: "/x", host: "local" },
        { root: "/h/shop2", runsOn: "nwa-box", remoteRoot: "~/src/shop" },
        { name: "no root" },
        { root: "" },
      ]),
    ).toEqual([
      { root: "/h/shop", name: "shop", host: null, folder: null },
      { root: "/h/api/", name: "Billing", host: null, folder: null },
      { root: "/h/web", name: "web", host: null, folder: null },
      { root: "/srv/app", name: "app", host: "build-box", folder: null },
      { root: "/x", name: "x", host: null, folder: null },
      { root: "/h/shop2", name: "shop2", host: "nwa-box", folder: "~/src/shop" },
    ]);
  });

  it.each([
    [{ root: "/h/work/shop", name: "shop", host: null, folder: null }, "~/work/shop"],
    [{ root: "/h/work/shop", name: "shop", host: "nwa-box", folder: "~/src/shop" }, "nwa-box: ~/src/shop"],
    [{ root: "/h/work/shop", name: "shop", host: "nwa-box", folder: null }, "~/work/shop · on nwa-box"],
  ])("places %j as %j", (entry, want) => {
    expect(projectPlace(entry, "/h")).toBe(want);
  });
});

describe("folder picker", () => {
  it.each([
    [
      "/home/ann/code/shop",
      "/home/ann",
      [
        ["~", "/home/ann"],
        ["code", "/home/ann/code"],
        ["shop", "/home/ann/code/shop"],
      ],
    ],
    ["/home/ann", "/home/ann/", [["~", "/home/ann"]]],
    [
      "/home/anna/x",
      "/home/ann",
      [
        ["/", "/"],
        ["home", "/home"],
        ["anna", "/home/anna"],
        ["x", "/home/anna/x"],
      ],
    ],
    ["/", "/home/ann", [["/", "/"]]],
    [
      "/srv/app",
      "",
      [
        ["/", "/"],
        ["srv", "/srv"],
        ["app", "/srv/app"],
      ],
    ],
  ])("breadcrumbs of %s (home %s)", (path, home, want) => {
    expect(crumbs(path, home).map((c) => [c.label, c.path])).toEqual(want);
  });

  it("shows paths in the home folder from ~, and no other as such", () => {
    expect([
      tildePath("/home/ann/shop", "/home/ann"),
      tildePath("/home/ann", "/home/ann/"),
      tildePath("/home/anna", "/home/ann"),
      tildePath("/x", ""),
    ]).toEqual(["~/shop", "~", "/home/anna", "/x"]);
  });

  it("filters child folders in any case and offers four folders used last", () => {
    const dirs = [
      { name: "Shop", git: true },
      { name: "workshop", git: false },
      { name: "notes", git: false },
      { name: "old notes", git: false },
    ];
    const names = (filter: string) => shownDirs(dirs, filter).map((d) => d.name);
    expect(names("SHOP")).toEqual(["Shop", "workshop"]);
    expect(names(" SHOP ")).toEqual([]);
    expect(names(" ")).toEqual(["old notes"]);
    expect(shownDirs(dirs, "")).toEqual(dirs);
    expect(lastUsed(["/a", "/b", "/a", "", "/c", "/d", "/e"])).toEqual(["/a", "/b", "/c", "/d"]);
  });
});
