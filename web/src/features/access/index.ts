// Model access in Settings › Agents & models: the API keys card and the key
// each agent program uses.
import { registerSettingsTab } from "../../app/registry";
import { mountAccess, refreshAccess } from "./view";

export function install(): void {
  registerSettingsTab({ id: "agents", mount: mountAccess, opened: () => void refreshAccess() });
}
