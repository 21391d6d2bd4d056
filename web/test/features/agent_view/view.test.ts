// The session-side listener reads an agent's name and caps from the agent
// table: an agent that cannot take answers or does not ask before its tools
// run shows no pending ask, and its end is told under the table's name.
import { beforeEach, describe, expect, it, vi } from "vitest";

const ws = { state: { sessions: [] as Array<Record<string, unknown>> } };
// What each save written at once held of the first session's ask, and of
// its session in full.
const writtenNow: unknown[] = [];
const recordsNow: Array<Record<string, unknown> | undefined> = [];
vi.mock("../../../src/app/state", () => ({
  ws,
  persist: () => undefined,
  persistNow: () => {
    writtenNow.push(structuredClone(ws.state.sessions[0]?.waits));
    recordsNow.push(structuredClone(ws.state.sessions[0]));
  },
}));
vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined }));
vi.mock("../../../src/core/events", () => ({ onEvent: () => undefined }));
vi.mock("../../../src/core/ipc", () => ({ command: async () => null, hasBridge: () => false }));
vi.mock("../../../src/features/agent_pane/view", () => ({ currentPane: () => null }));
vi.mock("../../../src/features/terminals/view", () => ({ currentTerminal: () => null }));

const view = await import("../../../src/features/agent_view/view");
const { agentTraits, profiles } = await import("../../../src/features/sessions/records");

function send(id: string, agent: string, event: Record<string, unknown>): void {
  view.handleAgentEvent({ driver: "acp", ws_session: id, agent, event } as never);
}

describe("agent table traits in the session view", () => {
  beforeEach(() => {
    profiles.splice(1, profiles.length);
    profiles.push(
      { ...profiles[0]!, id: "aider", name: "Aider", driver: "acp", caps: { ...profiles[0]!.caps, chat: false, approvals: false } },
      { ...profiles[0]!, id: "qwen", name: "Qwen Code", driver: "acp", caps: { ...profiles[0]!.caps, approvals: false } },
    );
    view.setAgentTraits(agentTraits);
    ws.state.sessions = ["claude", "aider", "qwen", "mystery"].map((agent) => ({
      id: `s-${agent}`,
      kind: "agent",
      agent,
      acp: agent !== "claude",
    }));
  });

  it.each([
    // agent, asks for permission, asks questions, end detail
    ["claude", true, true, "Claude ended"],
    ["aider", false, false, "Aider ended"],
    ["qwen", false, true, "Qwen Code ended"],
    // An agent the table does not know has no caps, and goes by its id.
    ["mystery", false, false, "mystery ended"],
  ])("%s", (agent, perm, ask, ended) => {
    const id = `s-${agent}`;
    send(id, agent, { type: "needs_permission", tool: "Bash", detail: "ls" });
    expect(view.agentView(id)?.q?.kind === "perm").toBe(perm);
    send(id, agent, { type: "tool_end", name: "Bash", ok: true });
    send(id, agent, { type: "question", text: "Which one?", options: [{ label: "A" }] });
    expect(view.agentView(id)?.q?.kind === "ask").toBe(ask);
    send(id, agent, { type: "exit" });
    expect(view.agentView(id)?.detail).toBe(ended);
  });
});

// Whether a program's status line may set a session's state follows its
// agent's profile, also for an ACP agent that runs in a terminal (on a host):
// an agent that tells its state by events only has its activity line set.
describe("a terminal status by the agent's profile", () => {
  const claude = () => profiles[0]!;
  beforeEach(() => {
    profiles.splice(1, profiles.length);
    const attach = { ...claude().attach, hooks: "", agent_hooks: "" };
    profiles.push(
      { ...claude(), id: "codex", name: "Codex CLI", driver: "acp", attach: { ...attach, agent_hooks: "governor" } },
      { ...claude(), id: "watched", name: "Watched", driver: "terminal", attach: { ...attach, agent_hooks: "enforce" } },
      { ...claude(), id: "hooked", name: "Hooked", driver: "terminal", attach: { ...attach, hooks: "claude-settings" } },
      { ...claude(), id: "aider", name: "Aider", driver: "terminal", attach },
    );
    view.setAgentTraits(agentTraits);
  });

  it.each([
    // agent, whether "waiting" puts it into input
    ["claude", false],
    ["codex", false],
    ["watched", false],
    ["hooked", false],
    ["aider", true],
    // One the table has no row for does not report through hooks.
    ["mystery", true],
  ])("%s", (agent, asks) => {
    const id = `t-${agent}`;
    ws.state.sessions = [{ id, kind: "agent", agent }];
    send(id, agent, { type: "status", state: "waiting", msg: "Pick one" });
    expect(view.agentView(id)?.state === "input").toBe(asks);
  });
});

// A session's record keeps when its state last changed; after a restart a
// session that comes back idle has been idle since then, unless the stored
// time cannot be one.
describe("time in the present state across a restart", () => {
  const now = Date.now();
  it.each([
    // stored lastAt, first event, expected since (null: now)
    [now - 3_600_000, { type: "session_start" }, now - 3_600_000],
    [now + 3_600_000, { type: "session_start" }, null],
    [0, { type: "session_start" }, null],
    ["x", { type: "session_start" }, null],
    // A restored session that goes to work is working from now on.
    [now - 3_600_000, { type: "turn_start" }, null],
  ])("lastAt %s, %o", (lastAt, event, since) => {
    const id = `r-${String(lastAt)}-${event.type}`;
    ws.state.sessions = [{ id, kind: "agent", agent: "claude", lastAt }];
    const before = Date.now();
    send(id, "claude", event);
    const v = view.agentView(id)!;
    if (since === null) expect(v.since).toBeGreaterThanOrEqual(before);
    else expect(v.since).toBe(since);
    // The record holds the time the view counts from.
    expect(ws.state.sessions[0]!.lastAt).toBe(v.since);
  });

  it("a state change stores its time; the same state keeps it", () => {
    ws.state.sessions = [{ id: "fresh", kind: "agent", agent: "claude" }];
    send("fresh", "claude", { type: "turn_start" });
    const at = ws.state.sessions[0]!.lastAt;
    expect(typeof at).toBe("number");
    send("fresh", "claude", { type: "turn_start" });
    expect(ws.state.sessions[0]!.lastAt).toBe(at);
    view.terminalEnded("fresh", null);
    expect(ws.state.sessions[0]!.lastAt).toBe(view.agentView("fresh")!.since);
  });
});

// A kept terminal session's ask reaches the disk at once, and so does its
// answer: a quit a moment later must not lose either.
describe("a kept session's ask in its record", () => {
  it("is written when it comes and when it is answered, not on other changes", () => {
    ws.state.sessions = [{ id: "k", kind: "agent", agent: "claude" }];
    writtenNow.length = 0;
    send("k", "claude", { type: "turn_start", prompt: "go" });
    send("k", "claude", { type: "tool_start", name: "Bash", input: { command: "ls" } });
    expect(writtenNow).toEqual([]);
    send("k", "claude", { type: "needs_permission", tool: "Bash", detail: "ls" });
    expect(writtenNow).toEqual([{ state: "permission", detail: "Bash  ls", q: { kind: "perm", tool: "Bash", detail: "ls" } }]);
    // The program's later reminder changes nothing.
    send("k", "claude", { type: "notice", kind: "permission_prompt", message: "Claude needs your permission" });
    expect(writtenNow).toHaveLength(1);
    send("k", "claude", { type: "tool_end", name: "Bash", ok: true });
    expect(writtenNow).toEqual([expect.anything(), undefined]);
  });
});

// A question read off a shell session's screen: the session waits for
// permission with it, and is given back what it was once it is gone, unless
// its events changed it meanwhile.
describe("a question read off the screen", () => {
  beforeEach(() => {
    ws.state.sessions = [{ id: "sh", kind: "shell" }];
  });

  it("waits with it, then goes back to no state or to the one before", () => {
    view.setScreenQuestion("sh", "Aider: Run shell command?");
    expect(view.agentView("sh")).toMatchObject({ state: "permission", detail: "Aider: Run shell command?", q: null });
    view.setScreenQuestion("sh", null);
    expect(view.agentView("sh")).toBeUndefined();

    send("sh", "claude", { type: "turn_start", prompt: "go" });
    view.setScreenQuestion("sh", "Claude Code: Do you want to proceed?");
    view.setScreenQuestion("sh", null);
    expect(view.agentView("sh")).toMatchObject({ state: "working", detail: "go" });

    // Its events said more meanwhile: they hold.
    view.setScreenQuestion("sh", "Claude Code: Do you want to proceed?");
    send("sh", "claude", { type: "turn_end", summary: "Done." });
    view.setScreenQuestion("sh", null);
    expect(view.agentView("sh")?.state).toBe("done");
  });
});

// Sessions whose limits have reset go on one per check, the earliest due
// first; one that has no room yet holds back those due after it.
describe("resuming limited sessions", () => {
  it("takes the earliest due one, and waits while it has no room", async () => {
    ws.state.sessions = ["early", "late"].map((id) => ({ id, kind: "agent", agent: "claude", ward: true }));
    send("early", "claude", { type: "limit", provider: "anthropic", message: "Limit reached, resets in 1 hour" });
    send("late", "claude", { type: "limit", provider: "anthropic", message: "Limit reached, resets in 2 hours" });
    const sent: string[] = [];
    view.setMessageSender(async (id) => void sent.push(id));
    let room = false;
    view.setResumeRoom((id) => id !== "early" || room);
    const later = Date.now() + 3 * 3_600_000;
    view.checkLimits(later);
    expect(sent).toEqual([]);
    room = true;
    view.checkLimits(later);
    view.checkLimits(later);
    await Promise.resolve();
    expect(sent).toEqual(["early", "late"]);
  });
});

// A session's agent that starts a new conversation is known by it from then
// on, whoever the session is and whichever program drives it, and the
// stored record has it at once (the application may quit before a later
// save); an event without the session's id finds it by that conversation.
describe("a new conversation of a session's agent", () => {
  it.each([
    [{ agent: "claude" }, "claude-pty"],
    [{ agent: "claude", queen: true }, "claude-pty"],
    [{ agent: "codex" }, "claude-pty"],
    [{ agent: "codex", acp: true }, "acp"],
  ])("%o over %s", (fields, driver) => {
    ws.state.sessions = [{ id: "n", kind: "agent", claudeSessionId: "old", ...fields }];
    recordsNow.length = 0;
    const send = (ws_session: string, event: object) =>
      view.handleAgentEvent({ driver, ws_session, agent: fields.agent, agent_session_id: "new", event } as never);
    send("n", { type: "session_start" });
    expect(ws.state.sessions[0]!.claudeSessionId).toBe("new");
    expect(recordsNow.map((r) => r?.claudeSessionId)).toEqual(["new"]);
    send("", { type: "turn_start", prompt: "again" });
    expect(view.agentView("n")?.detail).toBe("again");
  });
});

// The limit records are read when the view mounts: a wait that falls due
// after the start is resumed, and only one due while the app was closed
// counts as passed unseen.
describe("the limit store at start", () => {
  it("resumes a record that fell due after the view mounted", async () => {
    const now = Date.now();
    const { STORAGE_KEY } = await import("../../../src/features/agent_view/limits");
    const record = { key: "w", provider: "anthropic", message: "Limit reached", at: now - 60_000, resetsAt: now + 10_000, armed: true };
    const stored = new Map([[STORAGE_KEY, JSON.stringify([record])]]);
    const localStorage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
    vi.stubGlobal("window", { localStorage, addEventListener: () => undefined });
    const timer = vi.spyOn(globalThis, "setInterval").mockImplementation(() => 0 as never);
    try {
      vi.resetModules();
      const fresh = await import("../../../src/features/agent_view/view");
      fresh.mountAgentView();
      ws.state.sessions = [{ id: "w", kind: "agent", agent: "claude" }];
      const sent: string[] = [];
      fresh.setMessageSender(async (id) => void sent.push(id));
      const clock = vi.spyOn(Date, "now").mockReturnValue(now + 3_600_000);
      fresh.checkLimits();
      clock.mockRestore();
      await Promise.resolve();
      expect(sent).toEqual(["w"]);
    } finally {
      timer.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
