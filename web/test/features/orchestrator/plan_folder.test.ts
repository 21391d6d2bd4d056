import { describe, expect, it } from "vitest";

import { planPhaseFolder, planTag, umbrellaRenames } from "../../../src/features/orchestrator/plan_folder";

const TITLES = ["[qv11-1] Lexer", "[qv11] Parser rework: part one", "[qv12-3] Later"];

describe("filing a started session by its plan tag", () => {
  it.each([
    // [name, folder argument, task titles, existing folders, on a task, expected]
    ["[qv11-6] parser", null, TITLES, [], false, { name: "qv11 · Parser rework", phase: "qv11" }],
    ["[qv11-6] parser", null, TITLES, ["Misc", "QV11 · old name "], false, { name: "QV11 · old name", phase: "qv11" }],
    ["[qv11-6] parser", null, TITLES, ["qv11"], false, { name: "qv11", phase: "qv11" }],
    ["#12 · [qv12-3] later", null, TITLES, [], false, { name: "qv12", phase: "qv12" }],
    ["[qv9-1] not a phase here", null, TITLES, [], false, null],
    ["[ab3-12c] looks like one", null, null, [], false, { name: "ab3", phase: "ab3" }],
    ["[notes] free text", null, null, [], false, null],
    ["parser", null, TITLES, [], false, null],
    ["parser", "  Release work  ", TITLES, [], false, { name: "Release work" }],
    ["parser", null, TITLES, [], true, { name: "Tasks" }],
    ["[notes] on a task", null, [], [], true, { name: "notes", phase: "notes" }],
  ] as const)("%s (folder %s)", (name, folder, titles, folders, onTask, expected) => {
    expect(planPhaseFolder({ name, folder, titles: titles ? [...titles] : null, folders: [...folders], onTask })).toEqual(expected);
  });

  it("takes no review title as the umbrella and cuts names to 48 characters", () => {
    expect(
      planPhaseFolder({ name: "[p1-1] x", folder: null, titles: ["[p1] Review: the parser", "[p1-2] y"], folders: [], onTask: false }),
    ).toEqual({ name: "p1", phase: "p1" });
    const long = planPhaseFolder({
      name: "[p1-1] x",
      folder: null,
      titles: [`[p1] ${"w".repeat(60)}`, "[p1-2] y"],
      folders: [],
      onTask: false,
    });
    expect([...long!.name].length).toBe(48);
    expect(planTag("[" + "t".repeat(25) + "] x")).toBeNull();
  });
});

describe("naming a phase's folder after its umbrella task", () => {
  it("renames only folders that still bear just their phase's name", () => {
    const folders = [
      { id: "a", name: "qv11", autoPhase: "qv11" }, // made before the umbrella was known
      { id: "b", name: "qv12", autoPhase: "qv12" }, // its phase has no umbrella title
      { id: "c", name: "qv11" }, // the person's own folder of that name
      { id: "d", name: "Parser", autoPhase: "qv11" }, // renamed meanwhile
    ];
    expect(umbrellaRenames(folders, TITLES)).toEqual([{ id: "a", name: "qv11 · Parser rework" }]);
    expect(umbrellaRenames(folders, [])).toEqual([]);
  });
});
