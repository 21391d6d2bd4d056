import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A terminal agent as Claude Code takes input: a piece of many characters
// is a paste (an Enter in it is a line of the input), a lone Enter sends
// the input; at work on a turn, it queues what is sent or, busy drawing,
// misses the Enter.
const agent = {
  state: "done" as "done" | "working",
  input: "",
  queued: "",
  missesEnterAtWork: false,
  sent: [] as Array<{ at: number; text: string }>,
};
const writes: string[] = [];
const toasts: string[] = [];
const entered: string[] = [];
const rec = { id: "s1", agent: "claude", cwd: "/p", claudeSessionId: "c1" };
// Before their conversation is known, on a host and here: no transcript to read.
const onHost = { id: "h1", agent: "claude", cwd: "~/src/p", host: "box" };
const here = { id: "l1", agent: "claude", cwd: "/q" };

function take(text: string): void {
  agent.sent.push({ at: Date.now(), text });
  agent.state = "working";
  setTimeout(() => endTurn(), 2000);
}
function endTurn(): void {
  agent.state = "done";
  const q = agent.queued;
  agent.queued = "";
  if (q) take(q);
}
function type(data: string): void {
  writes.push(data);
  if (data !== "\r") {
    agent.input += data.replaceAll("\x1b[200~", "").replaceAll("\x1b[201~", "").replaceAll("\r", "\n");
    return;
  }
  if (!agent.input) return;
  if (agent.state === "working") {
    if (agent.missesEnterAtWork) return;
    agent.queued = agent.input;
  } else take(agent.input);
  agent.input = "";
}

vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t) }));
vi.mock("../../../src/features/conversation/commands", () => ({
  transcript: async () => ({ items: agent.sent.map(() => ({ kind: "user" })) }),
}));
vi.mock("../../../src/features/conversation/view", () => ({ askAfterMessage: () => undefined, conversationTurn: () => null }));
vi.mock("../../../src/features/agent_view/view", () => ({ agentView: () => ({ state: agent.state }) }));
// What of the keys reaches the agent: the Enter after the paste, and the
// one pressed again (on a host through tmux, here into the terminal).
const reaches = { submitEnter: true, laterEnter: true };
const pressed = new Set<string>();
vi.mock("../../../src/features/terminals/view", () => ({
  typeInto: async (id: string, data: string) => {
    if (data === "\r") {
      const again = pressed.has(id);
      pressed.add(id);
      if (again) entered.push(id);
      if (!(again ? reaches.laterEnter : reaches.submitEnter)) return;
    }
    type(data);
  },
  killTerminal: async () => undefined,
  restartTerminal: async () => true,
}));
vi.mock("../../../src/features/sessions/commands", () => ({
  remoteSubmit: async (_host: string, _id: string, text: string) => {
    type(text);
    if (reaches.submitEnter) type("\r");
  },
  remoteEnter: async (_host: string, id: string) => {
    entered.push(id);
    if (reaches.laterEnter) type("\r");
  },
}));
vi.mock("../../../src/features/sessions/records", () => ({
  conversationPlace: (r: { cwd: string; claudeSessionId?: string }) => (r.claudeSessionId ? { cwd: r.cwd, id: r.claudeSessionId } : null),
  findRecord: (id: string) => [rec, onHost, here].find((r) => r.id === id),
}));

const { submitTo } = await import("../../../src/features/sessions/submit");
const { EARLIER_TURN_WAIT_MS, NOT_SENT_YET } = await import("../../../src/features/sessions/logic");

const MESSAGE = "Message from the person:\n\nPlease rebase on main.";

function reset(): void {
  vi.useFakeTimers();
  Object.assign(agent, { state: "done", input: "", queued: "", missesEnterAtWork: false, sent: [] });
  Object.assign(reaches, { submitEnter: true, laterEnter: true });
  writes.length = 0;
  toasts.length = 0;
  entered.length = 0;
  pressed.clear();
}

describe("a message typed into a session on this computer", () => {
  beforeEach(reset);
  afterEach(() => vi.useRealTimers());

  it("goes as one paste and Enter after it, and is sent at once", async () => {
    const t0 = Date.now();
    const done = submitTo(rec, MESSAGE);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(agent.sent).toEqual([{ at: expect.any(Number), text: MESSAGE }]);
    expect(agent.sent[0]!.at - t0).toBeLessThan(1000);
    expect(writes.slice(0, 2)).toEqual([`\x1b[200~${MESSAGE}\x1b[201~`, "\r"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(agent.sent.length).toBe(1);
    expect(toasts).toEqual([]);
  });

  it.each([
    ["queues it", false],
    ["misses the Enter", true],
  ])("while the agent is at work on an earlier turn that %s, is sent once that turn ends", async (_, misses) => {
    agent.state = "working";
    agent.missesEnterAtWork = misses;
    const ends = 40_000;
    setTimeout(() => endTurn(), ends);
    const t0 = Date.now();
    void submitTo(rec, MESSAGE);
    await vi.advanceTimersByTimeAsync(ends + 10_000);
    expect(agent.sent.map((s) => s.text)).toEqual([MESSAGE]);
    expect(agent.sent[0]!.at - t0).toBeGreaterThanOrEqual(ends);
    expect(agent.sent[0]!.at - t0).toBeLessThan(ends + 5000);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(agent.sent.length).toBe(1);
    expect(toasts).toEqual([]);
  });

  it("says it is still in the input when the earlier turn does not end in time", async () => {
    agent.state = "working";
    agent.missesEnterAtWork = true;
    void submitTo(rec, MESSAGE);
    await vi.advanceTimersByTimeAsync(EARLIER_TURN_WAIT_MS - 5000);
    expect(toasts).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(toasts).toEqual([NOT_SENT_YET]);
    expect(agent.input).toBe(MESSAGE);
  });
});

describe.each([
  ["a host session", onHost],
  ["a session on this computer", here],
])("a message typed into %s whose conversation is not known yet", (_, session) => {
  beforeEach(reset);
  afterEach(() => vi.useRealTimers());

  // Without a transcript to read, the agent's work alone tells that the
  // message was taken.
  it.each([
    ["its Enter reaches the agent", true, true, false, false],
    ["the Enter pressed again sends it", false, true, true, false],
    ["no Enter reaches the agent", false, false, true, true],
  ])("is followed when %s", async (_, submitEnter, laterEnter, again, said) => {
    Object.assign(reaches, { submitEnter, laterEnter });
    const done = submitTo(session, MESSAGE);
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    expect(entered).toEqual(again ? [session.id] : []);
    expect(agent.sent.map((m) => m.text)).toEqual(laterEnter ? [MESSAGE] : []);
    expect(toasts).toEqual(said ? [NOT_SENT_YET] : []);
  });
});
