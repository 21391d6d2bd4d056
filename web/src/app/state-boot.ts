// The boot steps of the interface state: the key handler, the workspace,
// Settings and the periodic jobs, with the features' boot work at its place.
import { applyTextSize, fontInstalled, installAppearance } from "./appearance";
import { nav } from "./frame";
import { installKeyHandler } from "./keys";
import { openPalette } from "./palette";
import { runBoot } from "./registry";
import { installSettings, prepareSettings } from "./settings";
import { loadWorkspace, onPersist, persist, platformInfo, scheduler, ws } from "./state";

// At module load, once the frame is in the page.
export function installUiState(): void {
  installKeyHandler();
  installSettings();
  installAppearance();
  document.getElementById("tb-search")?.addEventListener("click", () => void openPalette());
  const visibility = () => scheduler.setHidden(document.hidden);
  visibility();
  document.addEventListener("visibilitychange", visibility);
  // The frame's flags are part of the document.
  onPersist(() => {
    ws.state.sideOpen = nav.sideOpen;
    ws.state.inspOpen = nav.inspOpen;
  });
}

// After ws_info: the folders the restore needs, the platform, then what
// features read once the platform is known.
export async function startState(info: { home?: unknown; shell_dir?: unknown } | null): Promise<void> {
  ws.home = String(info?.home ?? "");
  ws.shellDir = String(info?.shell_dir ?? "");
  await platformInfo();
  await runBoot("platform");
}

// The stored workspace, restored key by key, then the features' part of it.
export async function restoreState(): Promise<void> {
  const s = await loadWorkspace(fontInstalled);
  nav.sideOpen = s.sideOpen;
  nav.inspOpen = s.inspOpen;
  nav.onboarded = s.onboarded;
  await runBoot("ready");
  await runBoot("restore");
  applyTextSize();
}

// Settings prepared when idle, the features' periodic jobs and live changes,
// and a save when the stored document needed a migration.
export async function startJobs(): Promise<void> {
  prepareSettings();
  await runBoot("jobs");
  if (ws.saveAtBoot) persist();
}
