import { beforeEach, describe, expect, it, vi } from "vitest";

const answers: Array<{
  agents: Array<{ id: string; name: string; installed: boolean; sign_in: { state: string } }>;
  provisional: boolean;
}> = [];
let calls = 0;
// Milliseconds the answer of the n-th call takes (none: at once).
const delays: number[] = [];
vi.mock("../../../src/features/access/commands", () => ({
  accessAgents: async () => {
    calls++;
    const answer = answers[Math.min(calls, answers.length) - 1];
    const ms = delays[calls - 1];
    if (ms) await new Promise((done) => setTimeout(done, ms));
    return answer;
  },
}));

vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const { agentSignedOut } = await import("../../../src/features/access/agents-view");
const { failureTexts } = await import("../../../src/features/access/signin-logic");

const claude = (state: string) => ({
  agents: [{ id: "claude", name: "Claude Code", installed: true, sign_in: { state } }],
  provisional: false,
});

describe("the sign-in check before the Orchestrator starts", () => {
  beforeEach(() => {
    answers.length = 0;
    delays.length = 0;
    calls = 0;
  });

  it("asks again after a forced reload, and a mapped key or a new sign-in lets the start go on", async () => {
    answers.push(claude("signed_out"), claude("signed_out"));
    const noMap = { map: {} } as never;
    expect(
      await agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      ),
    ).toBe("signed_out");
    expect(calls).toBe(2);

    answers.push(claude("signed_in"));
    expect(
      await agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      ),
    ).toBeNull();
    expect(calls).toBe(3);

    answers.push(claude("signed_out"));
    expect(
      await agentSignedOut(
        "claude",
        () => ({ map: { claude: "anthropic" } }) as never,
        async () => undefined,
        50,
      ),
    ).toBeNull();
    expect(
      await agentSignedOut(
        "aider",
        () => noMap,
        async () => undefined,
        50,
      ),
    ).toBeNull();
  });

  // Each row starts from a fresh module: `held` is the answer loaded before
  // the check (none: nothing loaded yet), `answers` what the later calls give.
  it.each([
    { held: null, answers: ["signed_out", "signed_out"], result: "signed_out", calls: 2 },
    { held: null, answers: ["signed_out", "signed_in"], result: null, calls: 2 },
    { held: "signed_in", answers: ["signed_out"], result: null, calls: 0 },
    { held: "signed_out", answers: ["signed_out"], result: "signed_out", calls: 1 },
    { held: "signed_out", answers: ["signed_in"], result: null, calls: 1 },
    // A first answer slower than the wait: nothing known, the start goes on.
    { held: null, answers: ["signed_out"], delays: [80], result: null, calls: 1 },
    // A held answer and a reload slower than the wait: the held one decides.
    { held: "signed_out", answers: ["signed_in"], delays: [80], result: "signed_out", calls: 1 },
  ])("a held list is used as it is, and only a sign-out is looked at again: %o", async (row) => {
    vi.resetModules();
    const fresh = await import("../../../src/features/access/agents-view");
    if (row.held) {
      answers.push(claude(row.held));
      await fresh.loadAgents();
      calls = 0;
      answers.length = 0;
    }
    answers.push(...row.answers.map(claude));
    delays.push(...(row.delays ?? []));
    const noMap = { map: {} } as never;
    vi.useFakeTimers();
    try {
      const out = fresh.agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      );
      await vi.advanceTimersByTimeAsync(300);
      expect(await out).toBe(row.result);
      expect(calls).toBe(row.calls);
    } finally {
      vi.useRealTimers();
    }
  });

  it("waits for an overview that is not loaded yet, and not for one that is", async () => {
    vi.resetModules();
    const fresh = await import("../../../src/features/access/agents-view");
    answers.push(claude("signed_out"), claude("signed_out"));
    let overview: { map: Record<string, string> } | null = null;
    let overviewLoads = 0;
    const load = async () => {
      overviewLoads++;
      overview = { map: { claude: "anthropic" } };
    };
    expect(await fresh.agentSignedOut("claude", () => overview as never, load, 50)).toBeNull();
    expect(overviewLoads).toBe(1);
    overview = { map: {} };
    expect(await fresh.agentSignedOut("claude", () => overview as never, load, 50)).toBe("signed_out");
    expect(overviewLoads).toBe(1);
  });

  it.each([
    [
      { kind: "signin", queen: true },
      true,
      "Sign-in to the model failed",
      "Claude Code is not signed in on this computer, or its sign-in no longer works. Waiting does not help.",
      ["Sign in to Claude Code", "Run the Orchestrator on another agent"],
    ],
    [
      { kind: "billing", queen: false },
      false,
      "The model account needs billing",
      "Claude Code has no plan or credit on the account it is signed in with. Waiting does not help.",
      ["Add an API key"],
    ],
  ] as const)("the failure card %#", (f, canSignIn, title, body, actions) => {
    expect(failureTexts({ ...f, agent: "claude", name: "Claude Code" }, canSignIn)).toEqual({ title, body, actions: [...actions] });
  });
});

describe("the installed agents card", () => {
  it("carries its note while the list is still loading", async () => {
    vi.resetModules();
    const fresh = await import("../../../src/features/access/agents-view");
    const { esc } = await import("../../../src/core/escape");
    const html = fresh.agentsCard(null, () => ({ control: "", after: "" }));
    expect(html).toContain("Looking for agents…");
    const note =
      "From Ondrel on this computer. Sign in opens the agent's own sign-in page in your browser; Ondrel never sees your password or token.";
    expect(html).toContain(`id="ag-note">${esc(note)}</p>`);
  });
});
