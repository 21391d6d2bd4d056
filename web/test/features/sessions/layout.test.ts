import { describe, expect, it } from "vitest";

import { layoutGroups, taskOfRecord, type StateGroup } from "../../../src/features/sessions/layout";

type S = { id: string; task?: unknown; state: StateGroup };
const sessions: S[] = [
  { id: "a", task: 7, state: "ended" },
  { id: "b", state: "needs" },
  { id: "c", task: { number: 3, title: "Parser" }, state: "working" },
  { id: "d", task: { number: 7 }, state: "needs" },
  { id: "e", task: "7", state: "starting" },
];
const facts = { task: (s: S) => taskOfRecord(s as unknown as Record<string, unknown>), state: (s: S) => s.state };
const shape = (layout: "list" | "tasks" | "state") =>
  layoutGroups(sessions, layout, facts).map((g) => [g.title, g.items.map((s) => s.id).join("")]);

describe("the Sessions page's layouts", () => {
  it.each([
    ["list", [["", "abcde"]]],
    [
      "tasks",
      [
        ["#3 Parser", "c"],
        ["Task #7", "ad"],
        ["No task", "be"],
      ],
    ],
    [
      "state",
      [
        ["Needs you", "bd"],
        ["Running", "c"],
        ["Starting", "e"],
        ["Ended", "a"],
      ],
    ],
  ] as const)("%s", (layout, want) => {
    expect(shape(layout)).toEqual(want);
  });
});
