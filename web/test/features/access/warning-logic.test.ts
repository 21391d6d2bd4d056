import { describe, expect, it } from "vitest";
import { overview } from "./overview";
import { accessPath, accessWarning, type WarningInput } from "../../../src/features/access/warning-logic";

const keyed = { agent: "claude", provider: "anthropic", via_proxy: true, notes: [] as string[] };
const RETRY = { on: false, retry: true, why: "The proxy was not running." };
const OFF = { on: false, retry: false, why: "The companion has no proxy." };
const ON = { on: true, retry: false, why: "" };

function input(over: Partial<WarningInput> = {}): WarningInput {
  return { session: "s1", agent: "claude", local: true, overview: overview(), signIn: "signed_in", proxy: null, ...over };
}

describe("the session's access warning", () => {
  it.each<[string, Partial<WarningInput>, string | null, string | null, string]>([
    ["aider never warns", { agent: "aider", signIn: "signed_out" }, null, null, ""],
    ["signed out without a key", { signIn: "signed_out" }, "The agent is not signed in, so this session cannot work.", "signin", ""],
    [
      "a keyed session with a home-folder base URL has a note",
      {
        overview: overview({
          sessions: { s1: { ...keyed, notes: ["ANTHROPIC_BASE_URL in ~/.claude/settings.json replaces the proxy."] } },
          claude_settings: ["ANTHROPIC_BASE_URL"],
        }),
        proxy: ON,
      },
      "Ondrel could not check the key this session uses.",
      null,
      "",
    ],
    [
      "a shell key wins over the proxy state",
      { overview: overview({ shell_vars: ["ANTHROPIC_API_KEY"] }), proxy: ON },
      "This session uses an API key set outside Ondrel.",
      null,
      "",
    ],
    [
      "a remote session's shell key is not this computer's",
      { local: false, overview: overview({ shell_vars: ["ANTHROPIC_API_KEY"] }), proxy: ON },
      null,
      null,
      "",
    ],
    ["the proxy on: nothing", { proxy: ON }, null, null, ""],
    [
      "a base URL in Claude's settings",
      { overview: overview({ claude_settings: ["ANTHROPIC_BASE_URL"] }), proxy: RETRY },
      "This session's endpoint is set outside Ondrel.",
      null,
      "ANTHROPIC_BASE_URL in ~/.claude/settings.json wins over Ondrel. Remove it there, then restart the session.",
    ],
    [
      "a base URL in the shell, proxy unknown",
      { overview: overview({ shell_vars: ["ANTHROPIC_BASE_URL"] }) },
      "This session's endpoint is set outside Ondrel.",
      "route",
      "",
    ],
    [
      "a base URL in the shell, proxy refused",
      { overview: overview({ shell_vars: ["ANTHROPIC_BASE_URL"] }), proxy: OFF },
      "This session's endpoint is set outside Ondrel.",
      null,
      OFF.why,
    ],
    ["claude not on the proxy, retry", { proxy: RETRY }, "This session does not go through the Ondrel proxy.", "route", ""],
    ["claude not on the proxy, no retry", { proxy: OFF }, "This session does not go through the Ondrel proxy.", null, OFF.why],
    ["claude with the proxy state unknown", {}, null, null, ""],
    ["another agent off the proxy", { agent: "codex", proxy: OFF }, null, null, ""],
  ])("%s", (_name, over, reason, action, text) => {
    const w = accessWarning(input(over));
    expect(w?.reason ?? null).toBe(reason);
    if (w) {
      expect(w.action).toBe(action);
      expect(w.text).toBe(text);
    }
  });

  it("names the path and notes the hover shows", () => {
    expect(accessPath(input({ overview: overview({ sessions: { s1: keyed } }) }))).toEqual({
      path: "API key · Anthropic · through the Ondrel proxy",
      notes: ["Claude asks once whether to use this key; No keeps your login."],
    });
    expect(
      accessPath(
        input({ overview: overview({ shell_vars: ["ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"], claude_settings: ["apiKeyHelper"] }) }),
      ),
    ).toEqual({
      path: "API key set outside Ondrel",
      notes: [
        "ANTHROPIC_AUTH_TOKEN in your shell, apiKeyHelper in ~/.claude/settings.json.",
        "Endpoint set outside Ondrel: ANTHROPIC_BASE_URL in your shell.",
      ],
    });
    expect(accessPath(input({ signIn: "signed_out" })).path).toBe("Not signed in");
    expect(accessPath(input({ signIn: "unknown" })).path).toBe("Own login");
    expect(accessPath(input()).path).toBe("Subscription · own login");
    expect(accessWarning(input({ proxy: RETRY, overview: overview({ shell_vars: ["ANTHROPIC_BASE_URL"] }) }))!.hover).toEqual([
      "Subscription · own login",
      "Endpoint set outside Ondrel: ANTHROPIC_BASE_URL in your shell.",
    ]);
    // The decision's own note follows the path's notes, even when it says the same.
    expect(accessWarning(input({ overview: overview({ shell_vars: ["ANTHROPIC_API_KEY"] }) }))!.hover).toEqual([
      "API key set outside Ondrel",
      "ANTHROPIC_API_KEY in your shell.",
      "ANTHROPIC_API_KEY in your shell.",
    ]);
  });
});
