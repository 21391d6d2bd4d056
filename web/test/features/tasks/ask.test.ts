// Asking the Orchestrator: a draft opens her, started when she does not
// run, and goes into her input; a text to send goes only to a running one.
import { beforeEach, describe, expect, it, vi } from "vitest";

const sessions: Array<Record<string, unknown>> = [];
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions } } }));
const typed: string[] = [];
let holdsTyped = false;
vi.mock("../../../src/features/sessions/view", () => ({
  sessionLifecycle: {
    open: () => {},
    type: async (id: string, text: string) => void typed.push(`${id}:${text}`),
    holdsTyped: () => holdsTyped,
  },
}));
const filled: string[] = [];
vi.mock("../../../src/features/agent_pane/view", () => ({
  fillPaneInput: (id: string, text: string) => (filled.push(`${id}:${text}`), true),
}));
const toasts: string[] = [];
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t) }));
Object.assign(globalThis, { requestAnimationFrame: (f: () => void) => setTimeout(f, 0) });

const { setOrchestratorOpener, typeToOrchestrator } = await import("../../../src/features/tasks/ask");

const opened: Array<string | null> = [];
// Her feature makes her record when she has none and starts her.
setOrchestratorOpener(async (s) => {
  opened.push(s ? String(s.id) : null);
  if (!sessions.length) sessions.push({ id: "q1", queen: true, conv: "main" });
  return sessions[0]!;
});

describe("asking the Orchestrator", () => {
  beforeEach(() => {
    sessions.length = typed.length = filled.length = toasts.length = opened.length = 0;
    holdsTyped = false;
  });

  it("starts her for a draft when she has never run, then types it", async () => {
    expect(await typeToOrchestrator("About this")).toBe(true);
    expect(opened).toEqual([null]);
    expect(typed).toEqual(["q1:\x1b[200~About this\x1b[201~"]);
    expect(toasts).toEqual([]);
  });

  it("puts a draft into her chat when she runs over ACP", async () => {
    sessions.push({ id: "q2", queen: true, acp: true });
    expect(await typeToOrchestrator("About that", false, true)).toBe(true);
    expect([opened, filled]).toEqual([["q2"], ["q2:About that"]]);
  });

  it("sends nothing and says so when a text to send finds no Orchestrator", async () => {
    expect(await typeToOrchestrator("Summarize", true)).toBe(false);
    expect([opened, typed]).toEqual([[], []]);
    expect(toasts).toEqual(["The Orchestrator is not running. Start her with New session, then ask again."]);
  });

  it("leaves words typed at her terminal's prompt where a draft keeps them", async () => {
    sessions.push({ id: "q3", queen: true });
    holdsTyped = true;
    expect(await typeToOrchestrator("About this", false, true)).toBe(true);
    expect([opened, typed]).toEqual([["q3"], []]);
    expect(await typeToOrchestrator("About this")).toBe(true);
    expect(typed).toEqual(["q3:\x1b[200~About this\x1b[201~"]);
  });

  it.each([
    ["About “hi”\n", "About “hi”\n"],
    ["a\r\nb\rc\td", "a\nb\nc\td"],
    ["x\x1b[201~y\x07\x9b1m", "x [201~y  1m"],
  ])("pastes %j into her terminal as %j", async (text, pasted) => {
    sessions.push({ id: "q4", queen: true });
    expect(await typeToOrchestrator(text)).toBe(true);
    expect(typed).toEqual([`q4:\x1b[200~${pasted}\x1b[201~`]);
  });
});
