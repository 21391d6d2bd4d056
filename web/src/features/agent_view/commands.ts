// The core's commands that talk to a running agent session through its
// driver: a turn, an answer, a mode, stopping the turn, ending the session.
import { command } from "../../core/ipc";

export async function agentPrompt(id: string, text: string, files: string[] = []): Promise<void> {
  await command("agent_prompt", { id, text, files });
}

export function agentRespond(id: string, requestId: string, optionId: string): Promise<null> {
  return command("agent_respond", { id, requestId, optionId });
}

export function agentSetMode(id: string, mode: string): Promise<null> {
  return command("agent_set_mode", { id, mode });
}

export function agentCancel(id: string): Promise<null> {
  return command("agent_cancel", { id });
}

export function agentStop(id: string): Promise<null> {
  return command("agent_stop", { id });
}
