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

  it("asks for a fresh list even when one is held, and reloads anew after a slow first answer", async () => {
    const noMap = { map: {} } as never;
    answers.push(claude("signed_in"));
    expect(
      await agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      ),
    ).toBeNull();
    // Signed out since the list was loaded: the held "signed_in" is not trusted.
    answers.push(claude("signed_out"), claude("signed_out"));
    expect(
      await agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      ),
    ).toBe("signed_out");
    expect(calls).toBe(3);

    // The first answer comes only after the wait; the second ask is a request
    // of its own, made once the first has ended.
    vi.useFakeTimers();
    try {
      answers.length = 0;
      calls = 0;
      answers.push(claude("signed_out"), claude("signed_in"));
      delays.push(80);
      const out = agentSignedOut(
        "claude",
        () => noMap,
        async () => undefined,
        50,
      );
      await vi.advanceTimersByTimeAsync(200);
      expect(await out).toBeNull();
      expect(calls).toBe(2);
    } finally {
      vi.useRealTimers();
    }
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
