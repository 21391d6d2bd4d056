// The core's commands for a session's attach plan and a folder's Ondrel
// mode offer.
import { command } from "../../core/ipc";
import type { AttachPlan, ModeOffer } from "./logic";

// The plan stored when the app last started the session in this run, or null.
export function ondrelAttach(id: string): Promise<AttachPlan | null> {
  return command("ondrel_attach", { id });
}

// Whether Replace can be offered for a folder on this computer, and why not.
export function ondrelModeOffer(cwd: string): Promise<ModeOffer> {
  return command("ondrel_mode_offer", { cwd });
}
