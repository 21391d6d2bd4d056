// The core's needs-you list, and the post of a choice to the agents.
import { isMissingCommand } from "../../core/errors";
import { invoke } from "../../core/ipc";
import type { NeedsYouAnswer } from "./logic";

export function needsYouItems(hosts: string[]): Promise<NeedsYouAnswer> {
  return invoke<NeedsYouAnswer>("needs_you_items", { hosts });
}

// Before the agent bus is part of the application a choice is refused with
// the reason instead of being reported as sent.
export async function busPost(args: Record<string, unknown>): Promise<unknown> {
  try {
    return await invoke<unknown>("bus_post", args);
  } catch (err) {
    if (isMissingCommand(err))
      throw new Error("The agent bus is not part of this build, so the choice did not reach the agents.");
    throw err;
  }
}
