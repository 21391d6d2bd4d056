// Project intelligence in the interface: the Intelligence tab, the
// knowledge entry sheet with its linked list and map, and the
// Orchestrator's related-entries tool. The tab and the sheet load when the
// project page first shows, the tool on its first call.
import { nav } from "../../app/frame";
import { onDemand, registerProjectPartOnShow } from "../../app/registry";
import type { Args, Places } from "./related";

const related = onDemand(() => import("./related"));
const page = onDemand(() => import("./page"));

function failed(e: unknown): void {
  console.error("the entry sheet did not load", e);
}

export function intelTools(o: Places) {
  return {
    cloud_related: async (args: Args) => (await related.load()).related(o, args),
  };
}

export function install(): void {
  // An entry of the Knowledge tab opens its sheet: the Knowledge tab can
  // list entries before the sheet's code is in.
  document.addEventListener("click", (ev) => {
    const rowEl = (ev.target as Element).closest<HTMLElement>("[data-kn-entry]");
    const id = rowEl?.dataset.knEntry;
    if (!rowEl || !id) return;
    const scope = rowEl.closest<HTMLElement>("[data-project]") ?? rowEl.parentElement?.closest("#pk-body");
    const project = scope instanceof HTMLElement ? scope.dataset.project : undefined;
    if (project) void page.load().then((m) => m.openEntrySheet(project, id), failed);
  });
  registerProjectPartOnShow(
    () => nav.view === "project" && !!nav.project,
    async () => {
      const m = await page.load();
      return { mount: m.mountIntel, draw: m.drawIntelTab };
    },
  );
}
