// The plugins feature: the Plugins page with every agent's MCP servers,
// skills and the project's connectors.
import { onRender, registerView } from "../../app/registry";
import { mountPlugins, renderPlugins } from "./view";

export function install(): void {
  registerView("plugins", mountPlugins);
  onRender(renderPlugins);
}
