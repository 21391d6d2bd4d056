// The events the interface listens to. The shell handles what it can on its
// own; features that come later add their handlers with `onEvent`.
import { invoke, listen } from "./ipc";
import { errorText } from "./lib/errors";
import { desktopNoticeAllowed, overlapNotice, queenRegistrationText } from "./lib/notify";
import { navigate, openSettings } from "./frame-shell";
import { noticeGate, offerDesktopNotices } from "./notices-state";
import { sendDesktopNotice, showToast, toast } from "./ui/toast";

export const BOOT_EVENTS_EARLY = ["pty-output", "pty-exit", "queen-registration"] as const;
export const BOOT_EVENTS_LATE = [
  "agent-event", "cloud-task-retry", "menu-check-updates", "menu-settings", "menu-help",
  "secret-check", "secret-request", "secret-request-closed", "secret-served", "secret-note",
  "queen-tool", "queen-permit", "overlap-check",
] as const;
export const CHANNEL_EVENTS = ["ondrel-channel", "ondrel-event"] as const;
export const MODULE_EVENTS = ["acp-terminal", "code-quit-asked", "agent-event"] as const;
export const TEMPORARY_EVENTS = ["lsp-diagnostics", "acp-bridge", "remote-setup", "cloud-signin-line"] as const;

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Handler[]>();

export function onEvent(event: string, h: Handler): void {
  const list = handlers.get(event) ?? [];
  list.push(h);
  handlers.set(event, list);
}

function deliver(event: string, payload: unknown): void {
  for (const h of handlers.get(event) ?? []) {
    try {
      h(payload);
    } catch (e) {
      console.error(`The ${event} handler failed.`, e);
    }
  }
}

// Boot listeners are registered one after another, each awaited, so that no
// event of a kind is missed once the next step runs.
export async function listenAll(events: readonly string[]): Promise<void> {
  for (const ev of events) await listen(ev, (p) => deliver(ev, p));
}

function installShellHandlers(): void {
  onEvent("queen-registration", (p) => {
    const text = queenRegistrationText((p ?? {}) as Parameters<typeof queenRegistrationText>[0]);
    if (text) toast(text, { error: true });
  });
  onEvent("menu-settings", () => openSettings());
  onEvent("menu-help", (p) => {
    if (p === "keys") openSettings("keyboard");
    else if (p === "docs") navigate("compose");
    else toast("Help for this is not available in this build yet.");
  });
  onEvent("menu-check-updates", () => toast("Updates are not available in this build yet."));
  onEvent("secret-note", (p) => {
    const o = (p ?? {}) as { text?: string; message?: string };
    toast(errorText(o.text ?? o.message ?? p), { error: true });
  });
  onEvent("overlap-check", (p) => {
    if (document.hasFocus()) return;
    const verdict = desktopNoticeAllowed(noticeGate());
    if (verdict === "offer") return void offerDesktopNotices();
    if (verdict !== "send") return;
    const o = (p ?? {}) as { name?: string; file?: string; other?: string | null };
    const n = overlapNotice(o);
    sendDesktopNotice(n.title, n.body);
  });
  onEvent("code-quit-asked", () => {
    // No editor holds unsaved files in this build.
    invoke("code_quit").catch((e: unknown) => showToast(errorText(e), undefined, { error: true }));
  });
}

// Registered once when the main module loads, without waiting.
export function installModuleListeners(): void {
  installShellHandlers();
  for (const ev of ["acp-terminal", "code-quit-asked"]) listen(ev, (p) => deliver(ev, p)).catch(() => undefined);
}

