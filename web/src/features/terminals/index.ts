// The terminals feature: shell sessions in the session view.
import { registerView } from "../../app/registry";
import { mountShellSessions } from "./view";

export function install(): void {
  registerView("session", mountShellSessions);
}
