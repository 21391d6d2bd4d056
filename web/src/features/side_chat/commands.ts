// The core's side-conversation commands.
import { command } from "../../core/ipc";
import { parseSideError, type SideAnswer, type SideAskArgs } from "./logic";

// Rejects with a SideError.
export async function sideAsk(args: SideAskArgs): Promise<SideAnswer> {
  try {
    return await command("side_ask", { ...args });
  } catch (e) {
    throw parseSideError(e);
  }
}

// True when it ended a running turn.
export function sideStop(sideId: string, turn?: number): Promise<boolean> {
  return command("side_stop", turn === undefined ? { sideId } : { sideId, turn });
}
