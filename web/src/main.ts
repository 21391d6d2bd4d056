// The interface's entry: inserts the frame when the module loads, then boots
// in a fixed order.
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-sans/300.css";
import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/500.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-sans/700.css";
import "./style.css";

import { BOOT_EVENTS_EARLY, BOOT_EVENTS_LATE, CHANNEL_EVENTS, installModuleListeners, listenAll } from "./events";
import { appInfo, goHome, installFrame, intents, redrawSidebar, refreshSettingsFacts, replaceIcons, requestRender } from "./frame-shell";
import { hasBridge, invoke, invokeOptional } from "./ipc";
import { crashFromError, crashFromRejection, crashReporter, errorText, rawErrorText } from "./lib/errors";
import { installUiState, restoreState, startCompanion, startJobs, startState } from "./state-boot";
import { ws } from "./ui-state";
import { installLiveRegions } from "./ui/announce";
import { installFitting } from "./ui/fit";
import { installMenus } from "./ui/menu";
import { detailsOf, notice } from "./ui/notices";
import { installCopyDetails, installToastPlacement } from "./ui/toast";
import { startWindowTheme } from "./window-theme";
import { installShellSessions } from "./terminal/shell-view";

// ------------------------------------------------------------------ module load

installFrame();
installLiveRegions();
installToastPlacement();
installCopyDetails();
installMenus();
installFitting();
installModuleListeners();
installUiState();
installShellSessions();

let crashEnabled = false;
const report = crashReporter(
  () => crashEnabled,
  (r) => void invoke("crash_report_send", { report: r }).catch(() => undefined),
);
window.addEventListener("error", (ev) => report(crashFromError(ev.error, ev.message)));
window.addEventListener("unhandledrejection", (ev) => report(crashFromRejection(ev.reason)));

// State the boot gathers for the features that use it.
export const boot = {
  agents: [] as unknown[],
  roles: null as unknown,
  hosts: { registry: { hosts: [], default: "local", queen_remote: false }, aliases: [] as string[] } as { registry: unknown; aliases: string[] },
  avatar: null as string | null,
  workspace: null as Record<string, unknown> | null,
  orchestrator: null as unknown,
  done: false,
};

async function main(): Promise<void> {
  // 1. Window theme upkeep.
  startWindowTheme();
  // 3. Where the person is now; the restore of step 20 moves only if nothing changed.
  const intent = intents.intent();
  // 5. Icons marked in static markup.
  replaceIcons();
  if (!hasBridge()) {
    goHome();
    return;
  }
  // 6. Facts about this computer and the application.
  const info = await invokeOptional<Record<string, unknown>>("ws_info");
  if (info) {
    const v = info.value ?? {};
    appInfo.home = String(v.home ?? "");
    appInfo.user = String(v.user ?? v.login ?? "");
    appInfo.fullName = String(v.full_name ?? v.fullName ?? "");
    appInfo.data = `Data: ${String(v.data_dir ?? v.dataDir ?? "")}\nHooks: 127.0.0.1:${String(v.hook_port ?? v.hookPort ?? "")}`;
    redrawSidebar();
  }
  await startState(info?.value ?? null);
  // 8. The companion tool's version, every 30 s while visible, and its local status.
  startCompanion();
  // 9. The application's own version, for Settings.
  invoke<string>("plugin:app|version").then(
    (v) => {
      appInfo.version = v;
      refreshSettingsFacts();
    },
    (e: unknown) => console.info("version", rawErrorText(e)),
  );
  // 10. Terminal output, ends and the Orchestrator's registration.
  await listenAll(BOOT_EVENTS_EARLY);
  // 11. Agents, roles and remote hosts; failures keep the defaults.
  await invoke<unknown[]>("agent_profiles").then(
    (v) => {
      if (Array.isArray(v) && v.length) boot.agents = v;
    },
    () => undefined,
  );
  await invoke("roles_load").then(
    (v) => (boot.roles = v),
    () => undefined,
  );
  void invoke<{ registry: unknown; aliases: string[] }>("remote_hosts_load").then(
    (v) => (boot.hosts = v),
    () => undefined,
  );
  // 13. The remaining boot listeners and the person's picture.
  await listenAll(BOOT_EVENTS_LATE.slice(0, 3));
  boot.avatar = await invoke<string | null>("load_avatar").catch(() => null);
  await listenAll(BOOT_EVENTS_LATE.slice(3));
  // 16. The stored workspace, restored key by key; 17. notices and onboarding.
  await restoreState();
  boot.workspace = ws.state as unknown as Record<string, unknown>;
  const sessions = ws.state.sessions;
  // 19. Stored sessions, the Orchestrator's view state, pending moves back.
  const orch = await invoke<string>("orchestrator_load").catch(() => "");
  if (typeof orch === "string" && orch) {
    try {
      boot.orchestrator = JSON.parse(orch);
    } catch {
      boot.orchestrator = null;
    }
  }
  await invoke("queen_sweep_conversation_configs", { keep: [] }).catch(() => undefined);
  await invoke("remote_back_pending").catch(() => []);
  // 20. Restore the last place, unless the person already moved.
  if (intents.mayMove(intent)) goHome();
  // 21. Sessions still held by the keeper start again in the background.
  const localIds = sessions
    .filter((s): s is { id: string; host?: string } => !!s && typeof (s as { id?: unknown }).id === "string")
    .filter((s) => !s.host || s.host === "local")
    .map((s) => s.id);
  if (localIds.length) void invoke("kept_sessions", { ids: localIds }).catch(() => []);
  // 22 to 24. Settings prepared when idle, periodic jobs and live changes.
  await listenAll(CHANNEL_EVENTS);
  await startJobs();
  crashEnabled = await invoke<{ enabled?: boolean }>("crash_reports_status").then(
    (s) => !!s?.enabled,
    () => false,
  );
  boot.done = true;
  document.documentElement.dataset.booted = "1";
  requestRender();
}

function bootFailed(e: unknown): void {
  const text = errorText(e);
  const box = document.createElement("div");
  box.className = "boot-failed";
  box.innerHTML = notice({ tone: "stop", title: "Ondrel did not start", body: text }) + detailsOf(e, text);
  document.body.prepend(box);
  document.documentElement.dataset.booted = "failed";
}

main().catch(bootFailed);
