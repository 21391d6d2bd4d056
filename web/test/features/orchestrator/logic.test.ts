import { describe, expect, it } from "vitest";

import { unbuiltToolAnswer } from "../../../src/features/orchestrator/logic";

describe("tool calls of this build", () => {
  it("answers each call by its id with a sentence naming the tool", () => {
    expect(unbuiltToolAnswer({ tool: "cloud_overview", args: {}, id: 7 })).toEqual({
      id: 7,
      error: "cloud_overview is not available in this build of the app.",
    });
    expect(unbuiltToolAnswer({ id: 0 })?.error).toBe("This tool is not available in this build of the app.");
  });

  it.each([[null], [{}], [{ tool: "cloud_overview", id: "7" }], [{ id: -1 }], [{ id: 1.5 }]])(
    "leaves a call without a usable id unanswered: %j",
    (payload) => {
      expect(unbuiltToolAnswer(payload)).toBeNull();
    },
  );
});
