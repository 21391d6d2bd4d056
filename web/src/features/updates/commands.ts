// The core's update commands and the signed-update client the shell carries:
// one typed function per command.
import { type AnswerOf, command } from "../../core/ipc";

export interface UpdateFound {
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export type UpdateReport = NonNullable<AnswerOf<"update_confirm">>;

// A newer version published for this system, or null.
export function updaterCheck(): Promise<UpdateFound | null> {
  return command<"plugin:updater|check", UpdateFound | null>("plugin:updater|check");
}

// Downloads the version the last check found and checks its signature.
export function updaterDownload(): Promise<null> {
  return command("plugin:updater|download");
}

// Installs the downloaded, checked package over the application.
export function updaterInstall(): Promise<null> {
  return command("plugin:updater|install");
}

// Keeps the running version as the last good copy; false when the
// application does not run from an AppImage (nothing kept).
export function updateKeep(to: string): Promise<boolean> {
  return command("update_keep", { to });
}

export function updateConfirm(): Promise<UpdateReport | null> {
  return command("update_confirm");
}

export function updateSkipped(): Promise<string | null> {
  return command("update_skipped");
}

// Ends the application; through the watcher when an update is guarded.
export async function restartApp(): Promise<void> {
  await command("restart_app");
}

export function managedConfig(): Promise<AnswerOf<"managed_config">> {
  return command("managed_config");
}
