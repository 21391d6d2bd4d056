// An access overview for the access tests: one Anthropic key through the
// proxy, nothing mapped, nothing set outside the app.
import type { AccessOverview } from "../../../src/features/access/logic";

export function overview(over: Partial<AccessOverview> = {}): AccessOverview {
  return {
    providers: [{ id: "anthropic", name: "Anthropic", has_key: true, via_proxy: true }],
    map: {},
    helpers: [],
    custom_base: "",
    fits: {},
    keychain: true,
    vault: "keyring",
    vault_missing: "",
    proxy_port: 4444,
    sessions: {},
    shell_vars: [],
    claude_settings: [],
    ...over,
  };
}
