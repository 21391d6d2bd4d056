import { describe, expect, it } from "vitest";

import { NeedsYouStore, optionLabel } from "../../../src/features/needs_you/logic";
import {
  blockedTasks,
  filesText,
  foldersOnHosts,
  knownProjects,
  liveOverlaps,
  openProject,
  projectOfSession,
  sessionRuns,
  taskToOpen,
  type OverlapSession,
  type SessionPlace,
} from "../../../src/features/needs_you/overlaps";

const NOW = Date.UTC(2026, 5, 1, 12);
const MIN = 60_000;

const ses = (key: string, files: [string, number][], extra: Partial<OverlapSession> = {}): OverlapSession => ({
  key,
  name: key.toUpperCase(),
  project: "/w/app",
  projectName: "app",
  host: null,
  conv: `conv-${key}`,
  folder: "/w/app",
  files: files.map(([path, ago]) => ({ path, t: NOW - ago * MIN })),
  ...extra,
});

describe("live overlaps", () => {
  it("makes one item for two sessions sharing a file, the earlier changer first", () => {
    const [item, ...rest] = liveOverlaps(
      [
        ses("b", [["src/a.ts", 50]]),
        ses("a", [
          ["/w/app/src/a.ts", 10],
          ["src/only.ts", 5],
        ]),
      ],
      NOW,
    );
    expect(rest).toEqual([]);
    expect(item).toMatchObject({
      id: "live-overlap::/w/app:a+b",
      kind: "landing-overlap",
      ref: "app",
      why: "B and A both change src/a.ts.",
      recommendation: "Let B finish first: it changed this file first, and A then goes on from its result.",
      options: ["open-session-0", "open-session-1", "dismiss"],
      units: ["src/a.ts"],
      since: new Date(NOW - 10 * MIN).toISOString(),
      sessions: [
        { key: "b", name: "B" },
        { key: "a", name: "A" },
      ],
    });
    expect(optionLabel("open-session-1", item!)).toBe("Open A");
  });

  it.each([
    ["a file older than three hours", [ses("a", [["x.ts", 200]]), ses("b", [["x.ts", 1]])]],
    ["a scratchpad file", [ses("a", [["scratchpad/x.ts", 1]]), ses("b", [["scratchpad/x.ts", 1]])]],
    ["a path climbing out", [ses("a", [["../x.ts", 1]]), ses("b", [["../x.ts", 1]])]],
    ["another project", [ses("a", [["x.ts", 1]]), ses("b", [["x.ts", 1]], { project: "/w/other" })]],
    ["another host", [ses("a", [["x.ts", 1]]), ses("b", [["x.ts", 1]], { host: "rig" })]],
    ["no project", [ses("a", [["x.ts", 1]]), ses("b", [["x.ts", 1]], { project: null })]],
    ["one conversation in two sessions", [ses("a", [["x.ts", 1]]), ses("b", [["x.ts", 2]], { conv: "conv-a" })]],
  ])("makes none for %s", (_why, sessions) => {
    expect(liveOverlaps(sessions, NOW)).toEqual([]);
  });

  it.each<[string | null, string | null, boolean]>([
    ["running", "working", true],
    ["starting", null, true],
    // An agent's own error while its terminal runs.
    ["running", "error", true],
    // A terminal whose start failed.
    ["ended", "error", false],
    ["ended", "exited", false],
    ["running", "exited", false],
    // Never started in this window.
    [null, null, false],
  ])("a session %s with its agent %s counts as running: %s", (state, agent, runs) => {
    expect(sessionRuns(state, agent)).toBe(runs);
  });

  it.each([
    [["a"], "a"],
    [["a", "b"], "a and b"],
    [["a", "b", "c"], "a, b and c"],
    [["a", "b", "c", "d"], "a, b, c and 1 more file"],
    [["a", "b", "c", "d", "e"], "a, b, c and 2 more files"],
  ])("lists %j as %s", (paths, text) => {
    expect(filesText(paths)).toBe(text);
  });

  it("a dismissed overlap stays hidden while it lasts and shows again once it came back", () => {
    const store = new NeedsYouStore();
    const pair = () => liveOverlaps([ses("a", [["x.ts", 1]]), ses("b", [["x.ts", 2]])], NOW);
    store.set(pair(), NOW);
    store.hold(store.open()[0]!);
    store.set(pair(), NOW);
    expect(store.open()).toEqual([]);
    store.set([], NOW);
    store.set(pair(), NOW);
    expect(store.open()).toHaveLength(1);
  });
});

describe("projects on hosts", () => {
  // The records as stored: a project that runs on a host names it with
  // runsOn and its folder there with remoteRoot.
  const projects = knownProjects([
    { root: "/w/app", name: "app", runsOn: "box", remoteRoot: "/srv/app" },
    { root: "/w/lib", name: "lib" },
    { root: "/w/half", runsOn: "box" },
    { root: "" },
  ]);

  it.each<[string, SessionPlace, string | null]>([
    ["here, in the project", { host: null, cwd: "/w/app/src" }, "/w/app"],
    ["here, in a worker's worktree", { host: null, cwd: "/w/lib-wt/fix" }, "/w/lib"],
    ["on its host, in its folder there", { host: "box", cwd: "/w/app", rcwd: "/srv/app/web" }, "/w/app"],
    ["on its host, seen in its folder here", { host: "box", cwd: "/w/lib/x", rcwd: "~/src/lib/x" }, "/w/lib"],
    ["on another host", { host: "rig", cwd: "/elsewhere", rcwd: "/srv/app" }, null],
    ["outside every project", { host: null, cwd: "/w/application" }, null],
  ])("finds the project of a session %s", (_why, place, root) => {
    expect(projectOfSession(place, projects)?.root ?? null).toBe(root);
  });

  it.each<[string, string, SessionPlace | null, string | null, string | null]>([
    ["a session's, in the session view", "session", { host: null, cwd: "/w/app/src" }, "/w/lib", "/w/app"],
    ["none for a session outside every project", "session", { host: null, cwd: "/tmp/x" }, "/w/lib", null],
    ["the project view's", "project", { host: null, cwd: "/w/app" }, "/w/lib", "/w/lib"],
    ["the navigation's, in another view", "bus", null, "/w/lib", "/w/lib"],
    ["none for a folder no longer a project", "bus", null, "/w/gone", null],
    ["none when nothing is open", "bus", null, null, null],
  ])("takes the open project: %s", (_why, view, selected, navProject, root) => {
    expect(openProject(view, selected, navProject, projects)).toBe(root);
  });

  it("finds overlaps of two sessions on a host and the folders to answer from there", () => {
    const on = (key: string, ago: number): OverlapSession => {
      const place = { host: "box", cwd: "/w/app", rcwd: "/srv/app" };
      const p = projectOfSession(place, projects);
      return ses(key, [["/srv/app/src/a.ts", ago]], {
        host: "box",
        project: p?.root ?? null,
        projectName: p?.name ?? null,
        folder: "/srv/app",
      });
    };
    expect(liveOverlaps([on("a", 10), on("b", 20)], NOW).map((i) => i.id)).toEqual(["live-overlap:box:/w/app:a+b"]);
    const folders = foldersOnHosts(projects, [
      { host: "box", cwd: "/w/lib", rcwd: "~/src/lib" },
      { host: "rig", cwd: "/w/x", rcwd: "/home/me/x" },
      { host: null, cwd: "/w/app" },
    ]);
    expect(Object.fromEntries(folders)).toEqual({ box: ["/srv/app", "~/src/lib"], rig: ["/home/me/x"] });
  });
});

describe("blocked tasks", () => {
  it("lists the tasks blocked or labelled for a person, in any case", () => {
    const tasks: Record<string, Record<string, unknown>[]> = {
      "/w/app": [
        { number: 1, title: "Stuck", state: "blocked" },
        { number: 2, title: "Ask", state: "open", labels: ["Needs-Human"] },
        { number: 3, title: "Named", state: "open", labels: [{ name: "needs-you" }] },
        { number: 4, title: "Fine", state: "open", labels: ["bug"] },
      ],
    };
    const got = blockedTasks(
      [
        { root: "/w/app", name: "app" },
        { root: "/w/none", name: "" },
      ],
      (r) => tasks[r] ?? [],
    );
    expect(got.map((t) => [t.number, t.title, t.project])).toEqual([
      [1, "Stuck", "app"],
      [2, "Ask", "app"],
      [3, "Named", "app"],
    ]);
  });

  it.each<[string | undefined, string | undefined, { root: string; number: number } | null]>([
    ["7", "/w/app", { root: "/w/app", number: 7 }],
    // a local task of a shared project, as the task list numbers it
    ["-7", "/w/app", { root: "/w/app", number: -7 }],
    ["0", "/w/app", null],
    ["", "/w/app", null],
    ["7", "", null],
  ])("a task row numbered %j in %j opens %j", (number, root, want) => {
    expect(taskToOpen(number, root)).toEqual(want);
  });
});
