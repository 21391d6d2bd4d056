// The events the interface listens to, and the frame's own handlers for
// those it can answer without a feature. Features add theirs with `onEvent`
// when they are installed.
import { listenEach, onEvent } from "../core/events";
import { toast } from "../ui/toast";
import { navigate, openSettings } from "./frame";

export const BOOT_EVENTS_EARLY = ["pty-output", "pty-exit", "queen-registration"] as const;
export const BOOT_EVENTS_LATE = [
  "agent-event",
  "cloud-task-retry",
  "menu-check-updates",
  "menu-settings",
  "menu-help",
  "secret-check",
  "secret-request",
  "secret-request-closed",
  "secret-served",
  "secret-note",
  "queen-tool",
  "queen-permit",
  "overlap-check",
] as const;
export const CHANNEL_EVENTS = ["ondrel-channel", "ondrel-event"] as const;

// What a Help menu entry opens, given by the feature that draws it.
const helpActions = new Map<string, () => void>();
export function onMenuHelp(entry: string, fn: () => void): void {
  helpActions.set(entry, fn);
}

function installFrameHandlers(): void {
  onEvent("menu-settings", () => openSettings());
  onEvent("menu-help", (p) => {
    const action = helpActions.get(p);
    if (action) action();
    else if (p === "keys") openSettings("keyboard");
    else if (p === "docs") navigate("compose");
    else toast("Help for this is not available in this build yet.");
  });
}

// Registered once when the main module loads, without waiting.
export function installModuleListeners(): void {
  installFrameHandlers();
  listenEach(["acp-terminal", "code-quit-asked"]);
}
