// The conversation pane of sessions driven over the Agent Client Protocol
// or in Claude Code's stream mode.
import { registerView } from "../../app/registry";
import { mountAgentPane } from "./view";

export function install(): void {
  registerView("session", mountAgentPane);
}
