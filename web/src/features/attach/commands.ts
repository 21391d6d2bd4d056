// The core's command for a session's attach plan.
import { command } from "../../core/ipc";
import type { AttachPlan } from "./logic";

// The plan stored when the app last started the session in this run, or null.
export function ondrelAttach(id: string): Promise<AttachPlan | null> {
  return command("ondrel_attach", { id });
}
