import { beforeEach, describe, expect, it, vi } from "vitest";

const answers: Array<{
  agents: Array<{ id: string; name: string; installed: boolean; sign_in: { state: string } }>;
  provisional: boolean;
}> = [];
let calls = 0;
vi.mock("../../../src/features/access/commands", () => ({
  accessAgents: async () => {
    calls++;
    return answers[Math.min(calls, answers.length) - 1];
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
