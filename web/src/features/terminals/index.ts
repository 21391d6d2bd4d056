// The terminals feature: shell sessions in the session view, and the
// sessions the keeper still holds started again after the restore.
import { onBoot, registerView } from "../../app/registry";
import { ws } from "../../app/state";
import * as commands from "./commands";
import { mountShellSessions } from "./view";

// Sessions on this computer that the stored workspace lists.
function restartKeptSessions(): void {
  const localIds = ws.state.sessions
    .filter((s): s is { id: string; host?: string } => !!s && typeof (s as { id?: unknown }).id === "string")
    .filter((s) => !s.host || s.host === "local")
    .map((s) => s.id);
  if (localIds.length) void commands.keptSessions(localIds).catch(() => []);
}

export function install(): void {
  registerView("session", mountShellSessions);
  onBoot("sessions", restartKeptSessions);
}
