// Get started checks the programs it starts with: the companion's version
// and the installed Claude Code's, each time the view opens.
import { nav } from "../../app/frame";
import { onBoot, onEnterView } from "../../app/registry";
import { hasBridge } from "../../core/ipc";
import * as commands from "./commands";
import { probeVersion } from "./view";

// The Claude Code version line, null while none was found.
export let claudeVersion: string | null = null;

export function claudeLine(version: string | null): string {
  if (!version) return "Claude Code was not found on your login PATH. Install it, or start another agent below.";
  const bare = version.replace(/\s*\(Claude Code\)\s*$/i, "");
  return `${/claude code/i.test(bare) ? bare : `Claude Code ${bare}`} is on this computer.`;
}

export async function checkStartPrograms(): Promise<void> {
  const [claude] = await Promise.all([commands.claudeVersion().catch(() => null), probeVersion()]);
  claudeVersion = typeof claude === "string" && claude.trim() ? claude.trim() : null;
  const slot = document.getElementById("compose-claude");
  if (!slot) return;
  slot.textContent = claudeLine(claudeVersion);
  slot.hidden = false;
}

export function installStartChecks(): void {
  if (!hasBridge()) return;
  onEnterView("compose", () => void checkStartPrograms());
  // The view the app opens on is not entered from another one.
  onBoot("watch", () => void (nav.view === "compose" && checkStartPrograms()));
}
