// Answer pages: an agent's whole HTML page, Mermaid diagram or written HTML
// file as a card in its answer, opened in the answer page viewer.
import "./view.css";
import { nav } from "../../app/frame";
import { extendConversation } from "../../app/registry";
import { ws } from "../../app/state";
import type { Item as PaneItem } from "../agent_pane/logic";
import { setPaneAnswerBody } from "../agent_pane/view";
import { answerMarkup, installViewer, setViewerPane } from "./view";

const WRITERS = new Set(["Edit", "Write", "MultiEdit", "NotebookEdit"]);

// Files the turn wrote since the person's last message before `index`.
function writtenBefore(items: readonly { kind: string; tools: Array<[string, string]> }[], index: number): string[] {
  const out: string[] = [];
  for (let i = index - 1; i >= 0 && items[i]!.kind !== "user"; i--)
    for (const [tool, summary] of items[i]!.tools ?? []) if (WRITERS.has(tool) && summary.trim()) out.push(summary.trim());
  return out;
}

// The same in the conversation pane of a driven session: what its writing
// steps name (the file they wrote, or what a transcript says of it).
function paneWrittenBefore(items: readonly PaneItem[], index: number): string[] {
  const out: string[] = [];
  for (let i = index - 1; i >= 0 && items[i]!.k !== "user"; i--) {
    const it = items[i]!;
    if (it.k !== "work") continue;
    for (const st of it.steps) {
      if (!WRITERS.has(st.title)) continue;
      const input = (st.input ?? {}) as { file_path?: unknown; notebook_path?: unknown };
      const path =
        typeof input.file_path === "string" ? input.file_path : typeof input.notebook_path === "string" ? input.notebook_path : st.where;
      if (path?.trim()) out.push(path.trim());
    }
  }
  return out;
}

export function install(): void {
  installViewer();
  setViewerPane(() => {
    if (nav.view !== "session") return null;
    for (const id of ["conv-pane", "agent-pane"]) {
      const pane = document.getElementById(id);
      if (pane && !pane.hidden && pane.getClientRects().length) return pane.parentElement;
    }
    return null;
  });
  extendConversation("answerBody", (place, items, index) => {
    const item = items[index];
    if (!item) return null;
    return answerMarkup(`${place.id}:${index}:${item.ts}`, item.text, writtenBefore(items, index), {
      cwd: place.cwd,
      host: place.host ?? null,
    });
  });
  setPaneAnswerBody((id, items, index) => {
    const item = items[index];
    if (item?.k !== "ai") return null;
    const s = ws.state.sessions.find((x) => x.id === id);
    return answerMarkup(`pane:${id}:${index}:${item.at ?? ""}`, item.text, paneWrittenBefore(items, index), {
      cwd: typeof s?.cwd === "string" ? s.cwd : "",
      host: typeof s?.host === "string" && s.host ? s.host : null,
    });
  });
}
