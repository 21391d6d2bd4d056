// Side conversations: questions about a running Claude Code session,
// answered beside it from a copy of its conversation.
import { wireSideChat } from "./view";

export function install(): void {
  wireSideChat();
}
