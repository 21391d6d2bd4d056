import { describe, expect, it } from "vitest";

import { NeedsYouStore, optionLabel } from "../../../src/features/needs_you/logic";
import { blockedTasks, filesText, liveOverlaps, type OverlapSession } from "../../../src/features/needs_you/overlaps";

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
});
