// The interface's entry: inserts the frame when the module loads, installs
// the features, then boots in a fixed order. The only module of the frame
// that knows the features, through their index.
import "./style.css";

import * as commands from "../core/commands";
import { crashStatus, keepCrashStatus } from "../core/crash-status";
import { crashFromError, crashFromRejection, crashReporter, errorText, rawErrorText } from "../core/errors";
import { listenAll } from "../core/events";
import { hasBridge } from "../core/ipc";
import { installFeatures } from "../features";
import { installLiveRegions } from "../ui/announce";
import { installFitting } from "../ui/fit";
import { installMenus } from "../ui/menu";
import { installRoving } from "../ui/roving";
import { detailsOf, notice } from "../ui/notices";
import { installCopyDetails, installToastPlacement } from "../ui/toast";
import { BOOT_EVENTS_EARLY, BOOT_EVENTS_LATE, CHANNEL_EVENTS, installModuleListeners } from "./events";
import { appInfo, goHome, installFrame, intents, mountViews, refreshSettingsFacts, replaceIcons, requestRender, showPerson } from "./frame";
import { runBoot, showStoredPlace } from "./registry";
import { installUiState, restoreState, startJobs, startState } from "./state-boot";
import { ws } from "./state";
import { startWindowTheme } from "./window-theme";

// ------------------------------------------------------------------ module load

installFrame();
installLiveRegions();
installToastPlacement();
installCopyDetails();
installMenus();
installFitting();
installRoving();
installModuleListeners();
installUiState();
installFeatures();
mountViews();

const report = crashReporter(
  () => !!crashStatus()?.enabled,
  (r) => void commands.crashReportSend(r).catch(() => undefined),
);
window.addEventListener("error", (ev) => report(crashFromError(ev.error, ev.message)));
window.addEventListener("unhandledrejection", (ev) => report(crashFromRejection(ev.reason)));
// Asked once, before the boot: the reporter and Settings › Help & privacy
// read it, whatever becomes of the boot. A failed call leaves it unknown.
void commands.crashReportsStatus().then(keepCrashStatus, () => undefined);

// State the boot gathers for the features that use it.
export const boot = {
  roles: null as unknown,
  hosts: { registry: { hosts: [], default: "local", queen_remote: false }, aliases: [] as string[] } as {
    registry: unknown;
    aliases: string[];
  },
  avatar: null as string | null,
  workspace: null as Record<string, unknown> | null,
  orchestrator: null as unknown,
  done: false,
};

async function main(): Promise<void> {
  // Window theme upkeep.
  startWindowTheme();
  // Where the person is now; the restore of the last place moves only if nothing changed.
  const intent = intents.intent();
  // What loads in the background from the start (the terminal library).
  await runBoot("start");
  // Icons marked in static markup.
  replaceIcons();
  if (!hasBridge()) {
    goHome();
    return;
  }
  // Facts about this computer and the application.
  const info = await commands.wsInfo();
  if (info) {
    const v = info.value;
    appInfo.home = v.home;
    appInfo.user = v.login;
    appInfo.fullName = v.full_name ?? "";
    appInfo.data = `Data: ${v.data_dir ?? ""}\nHooks: 127.0.0.1:${v.hook_port}`;
    showPerson();
  }
  await startState(info?.value ?? null);
  // The checks that run while the window is open: the companion tool's
  // version, every 30 s while visible, and its local status.
  await runBoot("watch");
  // The application's own version, for Settings.
  commands.appVersion().then(
    (v) => {
      appInfo.version = v;
      refreshSettingsFacts();
    },
    (e: unknown) => console.info("version", rawErrorText(e)),
  );
  // Terminal output, ends and the Orchestrator's registration.
  await listenAll(BOOT_EVENTS_EARLY);
  // Roles and remote hosts; failures keep the defaults.
  await commands.rolesLoad().then(
    (v) => (boot.roles = v),
    () => undefined,
  );
  void commands.remoteHostsLoad().then(
    (v) => (boot.hosts = v),
    () => undefined,
  );
  // The remaining boot listeners and the person's picture.
  await listenAll(BOOT_EVENTS_LATE.slice(0, 3));
  boot.avatar = await commands.loadAvatar().catch(() => null);
  await listenAll(BOOT_EVENTS_LATE.slice(3));
  // Files dragged onto the window from the desktop.
  await listenAll(["file-drop"]);
  // The stored workspace, restored key by key, with notices and onboarding.
  await restoreState();
  boot.workspace = ws.state as unknown as Record<string, unknown>;
  // Stored sessions and the Orchestrator's view state.
  const orch = await commands.orchestratorLoad().catch(() => "");
  if (typeof orch === "string" && orch) {
    try {
      boot.orchestrator = JSON.parse(orch);
    } catch {
      boot.orchestrator = null;
    }
  }
  // Restore the last place (the split, else the focused session, else the
  // first one), unless the person already moved.
  if (intents.mayMove(intent) && !(restoresPlace() && showStoredPlace())) goHome();
  // Sessions still held by the keeper start again in the background.
  await runBoot("sessions");
  // Settings prepared when idle, periodic jobs and live changes.
  await listenAll(CHANNEL_EVENTS);
  await startJobs();
  boot.done = true;
  document.documentElement.dataset.booted = "1";
  requestRender();
  await runBoot("done");
}

// Under WebDriver every test begins on the start view, whatever its stored
// workspace holds; a test of the restored place asks for it with the key
// "ondrel.test.place".
function restoresPlace(): boolean {
  if (!navigator.webdriver) return true;
  try {
    return localStorage.getItem("ondrel.test.place") === "1";
  } catch {
    return false;
  }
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
