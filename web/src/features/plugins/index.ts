// The plugins feature: the Plugins page with every agent's MCP servers and
// skills.
import { registerView } from "../../app/registry";
import { mountPlugins } from "./view";

export function install(): void {
  registerView("plugins", mountPlugins);
}
