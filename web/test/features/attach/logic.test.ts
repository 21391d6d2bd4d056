import { describe, expect, it } from "vitest";

import { attachedLines, ondrelModeSetting, type AttachPlan, type PlanPart } from "../../../src/features/attach/logic";

const part = (on: boolean, value: string, why = `${value} why`): PlanPart => ({ on, value, why, retry: false });

function plan(over: Partial<AttachPlan> = {}): AttachPlan {
  return {
    agent: "claude",
    mode: "hybrid",
    mode_why: "",
    session_id: "s1",
    mcp: part(true, "Instance"),
    hooks: part(true, "Governor"),
    governor: part(true, "On"),
    proxy: part(true, "Via proxy"),
    ...over,
  };
}

const texts = (p: AttachPlan | null, outside = false) =>
  attachedLines(p, outside).map((l) =>
    l.kind === "note" ? `note:${l.text}` : `${l.label}=${l.value}${l.on ? "•" : ""}${l.quiet ? " (quiet)" : ""}`,
  );

describe("attached block", () => {
  it("says where the setup comes from before a plan exists", () => {
    expect(texts(plan(), true)).toEqual(["Attached=Outside the app (quiet)"]);
    expect(texts(null)).toEqual(["Attached=At next start (quiet)"]);
  });

  it("lists the mode and every present part in order, the instance shown as this computer", () => {
    expect(texts(plan({ calls: part(true, "On") }))).toEqual([
      "Mode=Hybrid",
      "MCP=Computer•",
      "Files & terminal=On•",
      "Hooks=Governor•",
      "Governor=On•",
      "Proxy=Via proxy•",
    ]);
    const mode = attachedLines(plan({ mode: "replace" }), false).find((l) => l.kind === "row" && l.label === "Mode");
    expect(mode).toMatchObject({
      value: "Replace",
      title:
        "Native Grep and Glob off; search goes through Ondrel. Not for the Orchestrator or ACP agents Set per project (project menu › Ondrel).",
    });
    expect(texts(plan({ agent: "codex" }))[0]).toBe("MCP=Computer•");
  });

  it("adds the notes for a session without the tool, an uncounted proxy, old client calls and drift", () => {
    const off = plan({
      mcp: part(false, "Off"),
      hooks: part(false, "Off"),
      calls: part(false, "Off", "too old"),
      proxy: part(false, "Not via proxy"),
      drift: "The project's settings changed since the start.",
    });
    expect(texts(off)).toEqual([
      "note:This session runs without Ondrel.",
      "note:Not via the Ondrel proxy: this session's tokens are not counted.",
      "Mode=Hybrid",
      "MCP=Off (quiet)",
      "Files & terminal=Off (quiet)",
      "Hooks=Off (quiet)",
      "Governor=On•",
      "Proxy=Not via proxy (quiet)",
      "note:Update to Ondrel 3.12.6 or newer to use files & terminal here, then restart the session.",
      "note:The project's settings changed since the start.",
    ]);
    expect(texts(plan({ proxy: part(true, "Not attributed") }))[0]).toBe(
      "note:Through the Ondrel proxy, but not attributed: this session's tokens are not counted.",
    );
  });
});

describe("Ondrel mode row", () => {
  const refused = { replace: false, why: "Install Ondrel on this computer to use Replace." };
  it.each([
    ["unset is Replace", null, { replace: true, why: "" }, "replace", false, "Native Grep and Glob off"],
    ["not asked yet", "hybrid", null, "hybrid", false, "Ondrel's tools and hooks"],
    ["refused, unset", null, refused, "hybrid", true, refused.why],
    ["refused, Replace chosen", "replace", refused, "hybrid", true, refused.why],
  ] as const)("%s", (_, chosen, offer, mode, locked, note) => {
    const s = ondrelModeSetting(chosen, offer);
    expect([s.mode, s.locked]).toEqual([mode, locked]);
    expect(s.note.startsWith(note)).toBe(true);
  });
});
