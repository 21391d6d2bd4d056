import { describe, expect, it } from "vitest";

import {
  agentName,
  baseChanged,
  keysNote,
  offeredProviders,
  providerText,
  proxyText,
  type AccessOverview,
  type ProviderView,
} from "../../../src/features/access/logic";

const P = (id: string, name: string, has_key: boolean, via_proxy: boolean): ProviderView => ({ id, name, has_key, via_proxy });

function overview(over: Partial<AccessOverview> = {}): AccessOverview {
  return {
    providers: [
      P("anthropic", "Anthropic", false, true),
      P("openai", "OpenAI", true, true),
      P("google", "Google", false, true),
      P("xai", "xAI", true, false),
      P("openrouter", "OpenRouter", false, false),
      P("custom", "Custom", false, false),
    ],
    map: {},
    helpers: [],
    custom_base: "",
    fits: { claude: ["anthropic"], codex: ["openai", "xai", "openrouter", "custom"], aider: [] },
    keychain: true,
    vault: "keyring",
    vault_missing:
      "API keys need a Secret Service keyring (GNOME Keyring or KWallet), and none answers on this desktop. Ondrel stores no keys elsewhere.",
    proxy_port: null,
    sessions: {},
    shell_vars: [],
    claude_settings: [],
    ...over,
  };
}

describe("API keys card texts", () => {
  it("tells where a key goes and who uses it", () => {
    const o = overview({ map: { codex: "openai", qwen: "openai" } });
    const [, openai, , xai] = o.providers;
    expect(providerText(openai!, o, agentName)).toBe(
      "In the keyring · direct while the proxy isn't running · used by Codex CLI, Qwen Code",
    );
    // Without the agent list's names an agent is named by its id.
    expect(providerText(openai!, o)).toBe("In the keyring · direct while the proxy isn't running · used by codex, qwen");
    expect(providerText(openai!, { ...o, proxy_port: 4444 }, agentName)).toBe(
      "In the keyring · through the Ondrel proxy · used by Codex CLI, Qwen Code",
    );
    expect(providerText(xai!, o)).toBe("In the keyring · direct, the proxy has no route for it · no agent uses it yet");
    expect(providerText(o.providers[0]!, o)).toBe("No key");
    expect(providerText(o.providers[5]!, o)).toBe("No key · Any OpenAI-compatible endpoint");
    expect(providerText(o.providers[5]!, { ...o, custom_base: "https://llm.test/v1" })).toBe("No key · https://llm.test/v1");
  });

  it("offers an agent only the fitting providers that have a key", () => {
    const o = overview();
    expect(offeredProviders(o, "codex").map((p) => p.id)).toEqual(["openai", "xai"]);
    expect(offeredProviders(o, "claude")).toEqual([]);
    expect(offeredProviders(o, "unknown")).toEqual([]);
  });

  it("says the proxy's state and where keys are kept", () => {
    expect(proxyText(overview({ proxy_port: 4444 }))).toBe(
      "Checked on port 4444. Claude Code sessions and sessions with a key send their model calls through it.",
    );
    expect(proxyText(overview())).toContain("Not running, or not answering as Ondrel.");
    expect(keysNote(overview())).toMatch(/^Kept in your desktop keyring \(Secret Service\)\. A key goes only/);
    expect(keysNote(overview({ keychain: false }))).toBe(overview().vault_missing + " Agents use their own login until one runs.");
  });

  it("sets the base address first only when the field differs from the stored one", () => {
    const o = overview({ custom_base: "https://a.test" });
    expect(baseChanged(null, o)).toBe(false);
    expect(baseChanged(" https://a.test ", o)).toBe(false);
    expect(baseChanged("https://b.test", o)).toBe(true);
  });
});
