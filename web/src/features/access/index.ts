// Model access in Settings › Agents & models: the API keys card, the
// installed agents with their sign-in and the model source; Settings ›
// Account: model credit, usage, tokens and costs; the session inspector's
// access warning.
import { onBoot, onRender, registerSettingsTab } from "../../app/registry";
import { scheduler } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { accountPartsOpened, mountAccount, refreshAccount, refreshTokens, watchBilling } from "./account-view";
import { loadAgents, onAgentsChange } from "./agents-view";
import { mountAccess, refreshAccess } from "./view";
import { drawAccessWarning } from "./warning-view";
import { drawLoginBars, installAccessFailures } from "./login-bar";

export function install(): void {
  registerSettingsTab({
    id: "agents",
    mount: mountAccess,
    opened: () => {
      void refreshAccess();
      void loadAgents();
    },
  });
  registerSettingsTab({
    id: "account",
    mount: mountAccount,
    opened: () => {
      void refreshAccount();
      accountPartsOpened();
    },
  });
  onBoot("jobs", () => {
    void loadAgents();
    if (hasBridge()) scheduler.every("tokens", 60_000, refreshTokens, { first: 5000 });
  });
  onRender(drawAccessWarning);
  onRender(drawLoginBars);
  installAccessFailures();
  watchBilling();
  onAgentsChange(drawAccessWarning);
}
