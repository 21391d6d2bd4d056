import { describe, expect, it } from "vitest";
import { firstSentence, rolesAnswer } from "../../../src/features/orchestrator/roles_tool";

describe("cloud_roles", () => {
  it.each([
    ["Writes code.  Then tests it.", "Writes code."],
    ["Finds v1.2 bugs! Fast.", "Finds v1.2 bugs!"],
    ["  Plans\n the work  ", "Plans the work"],
    ["", ""],
  ])("the first sentence of %j is %j", (text, want) => expect(firstSentence(text)).toBe(want));

  it("describes each role in registry order and counts running sessions per project", () => {
    const a = rolesAnswer(
      [
        {
          id: "developer",
          name: "Developer",
          skill: "Builds features. Keeps tests green.",
          model: "",
          effort: "",
          permission: "acceptEdits",
          deny: ["WebFetch"],
          skills: ["s1"],
          rules: [],
          cloud: true,
          source: "ondrel",
          profile: { stages: [], delivers: "code", may_stop: true },
        },
        { id: "researcher", name: "Researcher", skill: "Reads and reports?", model: "haiku", effort: "low", agent: "codex", source: "own" },
      ],
      [{ project: "api" }, { project: "web" }, { project: "api" }],
    );
    expect(a.roles).toEqual([
      {
        id: "developer",
        name: "Developer",
        does: "Builds features.",
        model: "the agent's default",
        models_from: "Ondrel",
        effort: "default",
        permission: "acceptEdits",
        never_uses: ["WebFetch"],
        ondrel_skills: ["s1"],
        rules: [],
        may_start_helpers: true,
        stages: "any",
        delivers: "code",
        may_stop: true,
        old_id: "coder",
      },
      {
        id: "researcher",
        name: "Researcher",
        does: "Reads and reports?",
        model: "haiku",
        agent: "codex",
        models_from: "own subscription",
        effort: "low",
        permission: "default",
        never_uses: [],
        ondrel_skills: [],
        rules: [],
        may_start_helpers: false,
      },
    ]);
    expect(a.running).toEqual([
      { project: "api", sessions: 2 },
      { project: "web", sessions: 1 },
    ]);
    expect(a.old_ids).toMatchObject({ coder: "developer", docs: "technical_writer" });
  });
});
