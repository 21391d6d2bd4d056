// Model access in Settings › Agents & models: the API keys card, the
// installed agents with their sign-in and the model source; Settings ›
// Account: model credit, usage, tokens and costs.
import { onBoot, registerSettingsTab } from "../../app/registry";
import { mountAccount, refreshAccount } from "./account-view";
import { loadAgents } from "./agents-view";
import { mountAccess, refreshAccess } from "./view";

export function install(): void {
  registerSettingsTab({
    id: "agents",
    mount: mountAccess,
    opened: () => {
      void refreshAccess();
      void loadAgents();
    },
  });
  registerSettingsTab({ id: "account", mount: mountAccount, opened: () => void refreshAccount() });
  onBoot("jobs", () => void loadAgents());
}
