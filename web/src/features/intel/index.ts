// Project intelligence in the interface: the Intelligence tab, the
// knowledge entry sheet with its linked list and map, and the
// Orchestrator's related-entries tool. The tab and the sheet load when the
// project page first shows, the tool on its first call.
import { nav } from "../../app/frame";
import { onDemand, registerProjectPartOnShow } from "../../app/registry";
import type { Args, Places } from "./related";

const related = onDemand(() => import("./related"));
const page = onDemand(() => import("./page"));

export function intelTools(o: Places) {
  return {
    cloud_related: async (args: Args) => (await related.load()).related(o, args),
  };
}

export function install(): void {
  registerProjectPartOnShow(
    () => nav.view === "project" && !!nav.project,
    async () => {
      const m = await page.load();
      return { mount: m.mountIntel, draw: m.drawIntelTab };
    },
  );
}
