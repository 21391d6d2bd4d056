// Answer pages: an agent's whole HTML page, Mermaid diagram or written HTML
// file as a card in its answer, opened in the answer page viewer.
import "./view.css";
import { nav } from "../../app/frame";
import { extendConversation } from "../../app/registry";
import { answerMarkup, installViewer, setViewerPane } from "./view";

const WRITERS = new Set(["Edit", "Write", "MultiEdit", "NotebookEdit"]);

// Files the turn wrote since the person's last message before `index`.
function writtenBefore(items: readonly { kind: string; tools: Array<[string, string]> }[], index: number): string[] {
  const out: string[] = [];
  for (let i = index - 1; i >= 0 && items[i]!.kind !== "user"; i--)
    for (const [tool, summary] of items[i]!.tools ?? []) if (WRITERS.has(tool) && summary.trim()) out.push(summary.trim());
  return out;
}

export function install(): void {
  installViewer();
  setViewerPane(() => {
    const pane = document.getElementById("conv-pane");
    return nav.view === "session" && pane && !pane.hidden && pane.getClientRects().length ? pane.parentElement : null;
  });
  extendConversation("answerBody", (place, items, index) => {
    const item = items[index];
    if (!item) return null;
    return answerMarkup(`${place.id}:${index}:${item.ts}`, item.text, writtenBefore(items, index), {
      cwd: place.cwd,
      host: place.host ?? null,
    });
  });
}
