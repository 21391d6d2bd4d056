// "Ask the Orchestrator" from the task views: a draft typed into her input,
// not sent.
import { ws } from "../../app/state";
import { toast } from "../../ui/toast";
import { sessionLifecycle } from "../sessions/view";
import type { Project } from "./store";

// Types a draft into the Orchestrator's input without sending it.
export function askOrchestrator(draft: string): void {
  const queen = (ws.state.sessions as Array<Record<string, unknown>>).find((s) => s.queen === true || s.role === "queen");
  if (!queen) {
    toast("The Orchestrator is not running. Start her with New session, then ask again.");
    return;
  }
  const id = String(queen.id);
  sessionLifecycle.open(id);
  void sessionLifecycle.type(id, `\x1b[200~${draft.replace(/[\x00-\x1f\x7f]/g, " ")}\x1b[201~`).catch((e: unknown) => toast(e instanceof Error ? e.message : String(e), { error: true }));
}

export function projectDraft(p: Project): string {
  return `About the project ${p.name} (${p.root}): `;
}
