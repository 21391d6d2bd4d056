import { describe, expect, it } from "vitest";

import {
  accessText,
  bridgeStepText,
  bridgeText,
  coverageText,
  defaultAgentSignedOut,
  installSentence,
  rowText,
  signInLabel,
  type AgentInfo,
} from "../../../src/features/access/agents-logic";
import { overview } from "./overview";

const agent = (over: Partial<AgentInfo> = {}): AgentInfo => ({
  id: "claude",
  name: "Claude Code",
  installed: true,
  sign_in: { state: "unknown" },
  ...over,
});

describe("installed agents texts", () => {
  it("tells the access by key, shell key, login or sign-in state", () => {
    expect(accessText(agent(), overview({ map: { claude: "anthropic" } }))).toBe("API key · Anthropic");
    expect(accessText(agent({ sign_in: { state: "signed_in", evidence: "api_key_env", api_key_env: ["A", "B"] } }), overview())).toBe(
      "API key in the shell (A, B)",
    );
    expect(accessText(agent({ sign_in: { state: "signed_in", evidence: "credentials_file" } }), overview())).toBe(
      "Subscription · own login",
    );
    expect(accessText(agent({ sign_in: { state: "signed_out" } }), overview())).toBe("Not signed in");
    expect(accessText(agent(), null)).toBe("Sign-in not checked");
  });

  it("tells the Ondrel coverage", () => {
    expect(coverageText({ mcp: "configured", hooks: "installed", proxy: "wired", coverage: "full_hooks" }, false)).toBe(
      "Ondrel: MCP, hooks, proxy (full hooks)",
    );
    expect(coverageText({}, true)).toBe("Connected through Ondrel");
    expect(coverageText(undefined, false)).toBe("Ondrel coverage unknown");
    expect(coverageText({ mcp: "missing" }, false)).toBe("No Ondrel yet");
    // Claude's own base address outside the app means no proxy connection.
    expect(rowText(agent(), overview({ shell_vars: ["ANTHROPIC_BASE_URL"] }))).toBe("Sign-in not checked · Ondrel coverage unknown");
    expect(rowText(agent(), overview())).toBe("Sign-in not checked · Connected through Ondrel");
  });

  it("names a missing bridge", () => {
    expect(bridgeText("Needs codex-acp: npm install -g @x/codex-acp")).toBe("Needs its ACP bridge");
    expect(bridgeText("Needs goose on the login PATH")).toBe("Needs goose on the login PATH");
    expect(bridgeText("")).toBe("");
    expect(bridgeText(" ")).toBe(" ");
    expect(
      rowText(agent({ acp_missing: "Needs the Codex bridge", acp_setup: "available", acp_setup_note: "Set up installs it." }), null),
    ).toBe("Needs the Codex bridge. Set up installs it.");
    // An empty reason is a reason: the row tells the bridge, not the access.
    expect(rowText(agent({ acp_missing: "", acp_setup: "available", acp_setup_note: "Set up installs it." }), overview())).toBe(
      ". Set up installs it.",
    );
    expect(rowText(agent({ acp_missing: null }), overview())).toBe("Sign-in not checked · Connected through Ondrel");
  });

  it("offers the account or a sign-in", () => {
    expect(signInLabel(agent({ sign_in: { state: "signed_in" } }), overview())).toBe("Account…");
    expect(signInLabel(agent({ sign_in: { state: "signed_in" } }), overview({ map: { claude: "anthropic" } }))).toBe("Sign in");
    expect(signInLabel(agent({ sign_in: { state: "signed_out" } }), overview())).toBe("Sign in");
  });
});

describe("bridge set-up and install pages", () => {
  it.each([
    ["download", "Downloading the bridge into the app's folder…"],
    ["check", "Checking the bridge…"],
    ["done", "Bridge ready"],
    [null, "Setting up the bridge…"],
  ])("step %s", (step, text) => expect(bridgeStepText(step)).toBe(text));

  it.each([
    [["codex", "gemini"], "Each name opens its install page in the browser."],
    [["codex", "kiro"], "Each linked name opens its install page in the browser."],
    [["kiro", "cline"], ""],
  ])("missing %j", (ids, sentence) => expect(installSentence(ids)).toBe(sentence));
});

describe("the default agent's sign-in", () => {
  const answer = (id: string, state: string) =>
    ({ provisional: false, agents: [{ id, sign_in: { state, evidence: null, api_key_env: [] } }] }) as unknown as Parameters<
      typeof defaultAgentSignedOut
    >[0];
  it.each([
    ["Claude Code signed out, no default set", answer("claude", "signed_out"), null, true],
    ["Claude Code signed in", answer("claude", "signed_in"), null, false],
    ["another default, signed out", answer("gemini", "signed_out"), "gemini", true],
    ["a signed-out agent that is not the default", answer("gemini", "signed_out"), null, false],
    ["no answer yet", null, null, false],
  ])("%s", (_case, a, defaultAgent, out) => {
    expect(defaultAgentSignedOut(a, defaultAgent)).toBe(out);
  });
});
