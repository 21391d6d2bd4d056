import { describe, expect, it } from "vitest";

import { ENFORCE_OFF, ENFORCE_ON, enforceSubtitle, enforced, toggledRegistry } from "../../../src/features/roles/logic";

describe("Enforce role rights", () => {
  it("is on unless the registry says false", () => {
    expect(enforced(null)).toBe(true);
    expect(enforced({ roles: [] })).toBe(true);
    expect(enforced({ roles: [], enforce_rights: false })).toBe(false);
    expect(toggledRegistry({ roles: [1], limit: 6 })).toEqual({ roles: [1], limit: 6, enforce_rights: false });
    expect(toggledRegistry({ roles: [], enforce_rights: false }).enforce_rights).toBe(true);
  });

  it("says why sessions are held back only when the hook is known to be missing", () => {
    const held = " Sessions with a built-in role do not start until Ondrel can enforce their rights, or until you turn this off.";
    const cases: Array<[boolean, Parameters<typeof enforceSubtitle>[1], string]> = [
      [true, { known: true, ok: true, why: "" }, ENFORCE_ON],
      [true, { known: true, ok: false, why: "Ondrel wasn't found on this computer." }, "Ondrel wasn't found on this computer." + held],
      [true, { known: true, ok: false }, "This computer's Ondrel cannot enforce role rights." + held],
      [true, { known: false }, ENFORCE_ON],
      [true, null, ENFORCE_ON],
      [false, { known: true, ok: false, why: "x" }, ENFORCE_OFF],
    ];
    for (const [on, status, text] of cases) expect(enforceSubtitle(on, status)).toBe(text);
  });
});

describe("Share Rust builds", () => {
  it("is on unless the registry says false, and adds the hint only when sccache was not found", async () => {
    const { SHARE_OFF, SHARE_ON, SCCACHE_HINT, shareSubtitle, sharesBuilds, toggledShare } =
      await import("../../../src/features/roles/logic");
    expect(sharesBuilds(null)).toBe(true);
    expect(sharesBuilds({ roles: [], share_builds: false })).toBe(false);
    expect(toggledShare({ roles: [], share_builds: false }).share_builds).toBe(true);
    expect(shareSubtitle(false, { found: false, hint: "x" })).toBe(SHARE_OFF);
    expect(shareSubtitle(true, null)).toBe(SHARE_ON);
    expect(shareSubtitle(true, { found: true, hint: "" })).toBe(SHARE_ON);
    expect(shareSubtitle(true, { found: false, hint: "Install sccache to share builds between worktrees." })).toBe(SHARE_ON + SCCACHE_HINT);
  });

  it("asks the run targets of the first 20 projects with a folder", async () => {
    const { projectPlaces } = await import("../../../src/features/roles/logic");
    const projects = [
      { root: "/a" },
      { root: "" },
      { root: "~/src/b", host: "box" },
      ...Array.from({ length: 30 }, (_, i) => ({ root: `/p${i}` })),
    ];
    const places = projectPlaces(projects);
    expect(places.length).toBe(19);
    expect(places[0]).toEqual({ cwd: "/a" });
    expect(places[1]).toEqual({ cwd: "~/src/b", host: "box" });
  });
});

describe("the brief preview's project", () => {
  const projects = [
    { root: "/w/shop", name: "shop" },
    { root: "/w/shop/tools", name: "tools" },
    { root: "/srv/api", name: "api", host: "box" },
    { root: "/w/plain" },
  ];
  it.each([
    [
      "the selected session's project, the deepest that holds it",
      { cwd: "/w/shop/tools/x" },
      null,
      { cwd: "/w/shop/tools", name: "tools" },
    ],
    [
      "a project on a host only for a session there",
      { cwd: "/srv/api/src", host: "box" },
      null,
      { cwd: "/srv/api", host: "box", name: "api" },
    ],
    ["the session's own folder outside every project", { cwd: "/srv/api", host: "local" }, null, { cwd: "/srv/api", name: "api" }],
    ["the project last shown without a session", undefined, "/w/plain", { cwd: "/w/plain", name: "plain" }],
    ["else the first project", undefined, "/gone", { cwd: "/w/shop", name: "shop" }],
  ])("%s", async (_, session, shown, want) => {
    const { briefPlace } = await import("../../../src/features/roles/logic");
    expect(briefPlace(projects, session, shown)).toEqual(want);
  });
  it("is none without projects or a session", async () => {
    const { briefPlace } = await import("../../../src/features/roles/logic");
    expect(briefPlace([], undefined, null)).toBeNull();
  });
});
