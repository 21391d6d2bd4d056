// The Rules view (a project's decision records, drafts and team plans),
// loaded when it first opens or when an answer is recorded as a rule.
import { onDemand, registerViewOnOpen } from "../../app/registry";
import { stores } from "../../core/stores";
import type { RuleDraft } from "./decisions_logic";

export type { RuleDraft } from "./decisions_logic";
export { NO_PROJECT_FOR_RULES } from "./decisions_logic";

const view = onDemand(() => import("./view"));

// "Record as rule": the Rules view of that project, with the draft form
// filled from the answer.
export async function openRuleDraft(root: string, draft: RuleDraft): Promise<void> {
  return (await view.load()).openRuleDraft(root, draft);
}

export function install(): void {
  // Sent decisions were once marked here; the record of them is the team's.
  stores.set("ondrel.decisions.sent", null);
  registerViewOnOpen("rules", async () => (await view.load()).mount);
}
