// The core's commands for the companion tool `ondrel` on this computer:
// its version and local status, its installation job, the live-change
// channel and the folders it watches. One typed function per command.
import { type AnswerOf, command } from "../../core/ipc";
import type { SetupJobResult } from "./install";

// The version line the tool prints; refused with the core's own words when
// the tool does not answer.
export function instanceVersion(): Promise<string> {
  return command("instance_version");
}

// Checked by the page (`statusCache`) before it is trusted.
export function ondrelLocalStatus(): Promise<AnswerOf<"ondrel_local_status">> {
  return command("ondrel_local_status");
}

// Installs or updates the tool; progress comes as "remote-setup" events of `job`.
export function ondrelLocalInstall(job: string): Promise<SetupJobResult> {
  return command("ondrel_local_install", { job });
}

export function setupCancel(job: string): Promise<null> {
  return command("setup_cancel", { job });
}

// The channel's answer as the core has it; the page reads it loosely.
export function ondrelChannel(): Promise<AnswerOf<"ondrel_channel">> {
  return command("ondrel_channel");
}

export function ondrelWatch(roots: string[]): Promise<null> {
  return command("ondrel_watch", { roots });
}

// The installed Claude Code's version line, from the login shell.
export function claudeVersion(): Promise<string> {
  return command("claude_version");
}
