// The Orchestrator's tool calls from agents: answered as not available in
// this build.
import { onEvent } from "../../core/events";
import { queenReply } from "./commands";
import { unbuiltToolAnswer } from "./logic";

export function install(): void {
  onEvent("queen-tool", (payload) => {
    const answer = unbuiltToolAnswer(payload);
    if (answer) queenReply(answer.id, null, answer.error).catch(() => undefined);
  });
}
