// The plugins feature: the Plugins page with every agent's MCP servers,
// skills and the project's connectors, loaded when the page first opens.
import { onDemand, onRender, registerViewOnOpen } from "../../app/registry";

const page = onDemand(() => import("./view"));

// Opens the Plugins page at its Connectors tab.
export function openConnectors(): void {
  void page.load().then((m) => m.openConnectors());
}

export function install(): void {
  registerViewOnOpen("plugins", async () => (await page.load()).mountPlugins);
  onRender(() => page.loaded?.renderPlugins());
}
