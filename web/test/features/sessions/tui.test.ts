import { beforeEach, describe, expect, it, vi } from "vitest";

const typed: Array<[string, string]> = [];
const notes: string[] = [];
const toasts: string[] = [];
const stopped: string[] = [];
let line: string | null | Error = "goose session --resume --session-id abc-123";
let working = false;
let shell: string | null = "sh1";
const rec = { id: "s1", name: "Docs", cwd: "/p", kind: "agent", acp: true, agent: "goose", claudeSessionId: "abc-123" };
const goose = { id: "goose", name: "Goose", launch: { tui_resume: ["goose", "session", "--resume", "--session-id", "{id}"] } };
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t) }));
vi.mock("../../../src/ui/components", () => ({ button: (o: { label: string }) => o.label }));
vi.mock("../../../src/features/agent_pane/view", () => ({
  currentPane: () => "s1",
  notePane: (_id: string, t: string) => void notes.push(t),
  paneState: () => ({ sid: "abc-123", working }),
  setPaneHeadExtra: () => undefined,
  showAgentPane: () => undefined,
}));
vi.mock("../../../src/features/agent_view/commands", () => ({ agentStop: async (id: string) => void stopped.push(id) }));
vi.mock("../../../src/features/terminals/view", () => ({ typeInto: async (id: string, t: string) => void typed.push([id, t]) }));
vi.mock("../../../src/features/sessions/commands", () => ({
  agentTuiLine: async () => {
    if (line instanceof Error) throw line;
    return line;
  },
}));
vi.mock("../../../src/features/sessions/records", () => ({ findRecord: () => rec, profiles: [goose] }));
vi.mock("../../../src/features/sessions/runs", () => ({
  SHELL_NOT_STARTED: "The Shell view did not start.",
  shellViewOf: async () => shell,
}));

const { openInTui, tuiTarget, WAIT_FIRST } = await import("../../../src/features/sessions/tui");

describe("Open in the agent's own terminal interface", () => {
  beforeEach(() => {
    typed.length = notes.length = toasts.length = stopped.length = 0;
    line = "goose session --resume --session-id abc-123";
    working = false;
    shell = "sh1";
  });

  const aider = { id: "aider", name: "Aider", launch: { tui_resume: [] } };
  it.each([
    ["an ACP session whose agent named its conversation", rec, "abc-123", "goose"],
    ["only a stored conversation id, none from the agent in this page", rec, null, null],
    ["no conversation yet", { ...rec, claudeSessionId: undefined }, null, null],
    ["a terminal session", { ...rec, acp: false }, null, null],
    ["an agent without a terminal resume", { ...rec, agent: "aider" }, null, null],
  ])("%s", (_, r, sid, agent) => {
    const t = tuiTarget(r as never, [goose, aider] as never, sid);
    expect(t?.profile.id ?? null).toBe(agent);
  });

  it("stops the session, notes where it went on and runs the line in the Shell view", async () => {
    await openInTui("s1");
    expect(stopped).toEqual(["s1"]);
    expect(notes).toEqual(["Continues in Goose in the Shell. Restart the session to bring it back here."]);
    expect(typed).toEqual([["sh1", "goose session --resume --session-id abc-123\r"]]);
  });

  it.each([
    ["while the agent works", () => (working = true), [WAIT_FIRST]],
    ["when there is no line", () => (line = null), []],
    ["when the line cannot be had", () => (line = new Error("no")), []],
    ["but say so when the Shell view does not start", () => (shell = null), ["The Shell view did not start."]],
  ])("does nothing %s", async (_, set, said) => {
    set();
    await openInTui("s1");
    expect([stopped, typed, notes]).toEqual([[], [], []]);
    expect(toasts).toEqual(said);
  });
});
