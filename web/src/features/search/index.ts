// Project search by text, symbol or meaning: the project page's Search
// tab, opened anywhere with the main modifier (Meta, or Ctrl on Linux),
// Shift and F. The tab's code loads when it first shows or is opened.
import { nav, projectTabShown } from "../../app/frame";
import { onDemand, onRender, registerView } from "../../app/registry";

const view = onDemand(() => import("./view"));
let place: HTMLElement | null = null;
let tab: typeof view.loaded = null;

// The tab's code, its section filled the first time.
async function mounted(): Promise<NonNullable<typeof view.loaded>> {
  const m = await view.load();
  if (!tab && place) {
    m.mountSearch(place);
    tab = m;
  }
  return m;
}

function failed(e: unknown): void {
  console.error("the Search tab did not load", e);
}

export function install(): void {
  registerView("project", (el) => {
    place = el;
    el.hidden = true;
  });
  onRender(() => {
    if (tab) return tab.drawSearchView();
    if (nav.view === "project" && projectTabShown() === "search") void mounted().then((m) => m.drawSearchView(), failed);
  });
  document.addEventListener("keydown", (ev) => {
    // Meta+Shift+F on every platform: Ctrl+Shift+F is the terminal's find.
    if (ev.metaKey && !ev.ctrlKey && ev.shiftKey && !ev.altKey && ev.key.toLowerCase() === "f") {
      ev.preventDefault();
      void mounted().then((m) => m.openSearch(), failed);
    }
  });
}
