// The boot steps of the interface state: keys, workspace, settings, the
// periodic jobs and the live-change channel.
import { onEvent } from "./events";
import { nav, redrawSidebar, requestRender } from "./frame-shell";
import { invoke } from "./ipc";
import { rawErrorText } from "./lib/errors";
import { projectWatch } from "./lib/refresh";
import { installKeyHandler, loadKeys, onKeysChanged } from "./keys";
import { restoreNoticeState, noticeState } from "./notices-state";
import { companion, installCompanionUi, onCompanionChange, probeVersion, refreshStatus, startScreenMarkup } from "./ondrel-ui";
import { openPalette } from "./palette";
import { applyTextSize, fontInstalled, installSettings, prepareSettings, requestSettingsDraw } from "./settings";
import { live, loadWorkspace, onPersist, persist, platformInfo, scheduler, shortcuts, ws } from "./ui-state";

// At module load, once the frame is in the page.
export function installUiState(): void {
  installKeyHandler();
  installSettings();
  installCompanionUi();
  document.getElementById("tb-search")?.addEventListener("click", () => void openPalette());
  const visibility = () => scheduler.setHidden(document.hidden);
  visibility();
  document.addEventListener("visibilitychange", visibility);
  // The frame's flags are part of the document.
  onPersist(() => {
    ws.state.sideOpen = nav.sideOpen;
    ws.state.inspOpen = nav.inspOpen;
    ws.state.notify = noticeState.on;
    ws.state.notifyAsk = noticeState.ask;
  });
  noticeState.save = persist;
  // Labels of shortcuts follow the person's own keys.
  onKeysChanged(() => {
    redrawSidebar();
    const kbd = document.querySelector("#tb-search .ui-kbd");
    if (kbd) kbd.textContent = shortcuts.kbd("palette");
    requestRender();
  });
}

// The companion tool: its version every 30 s while visible, its status, and
// the views that show them.
export function startCompanion(): void {
  onCompanionChange(() => {
    if (nav.view === "settings") requestSettingsDraw();
    drawCompanionMarks();
  });
  void probeVersion();
  scheduler.every("local-probe", 30_000, probeVersion, { hidden: "pause" });
  void refreshStatus();
}

// The start screen's installation part and the side bar's account row.
function drawCompanionMarks(): void {
  const slot = document.getElementById("compose-ondrel");
  if (slot) {
    const m = startScreenMarkup();
    if (slot.dataset.markup !== m) {
      slot.dataset.markup = m;
      slot.innerHTML = m;
      slot.hidden = !m;
    }
  }
  const me = document.getElementById("me-row");
  const v = companion.version;
  if (!me || !v) return;
  me.title = v.ok ? (/^warning: modified redistribution/i.test(v.line) ? "A modified copy of Ondrel runs on this computer" : `Ondrel ${v.line.replace(/^ondrel\s+/i, "")} runs on this computer`) : `Ondrel on this computer does not answer. Your sessions keep running. ${v.error}`;
  let mark = me.querySelector<HTMLElement>(".me-ondrel");
  if (v.ok) return void mark?.remove();
  if (!mark) {
    mark = document.createElement("span");
    mark.className = "ui-badge is-stop me-ondrel";
    mark.textContent = "Ondrel unreachable";
    mark.title = "Ondrel on this computer does not answer. Your sessions keep running.";
    me.append(mark);
  }
}

// After ws_info: the folders the restore needs, the platform, the keys.
export async function startState(info: { home?: unknown; shell_dir?: unknown } | null): Promise<void> {
  ws.home = String(info?.home ?? "");
  ws.shellDir = String(info?.shell_dir ?? "");
  await platformInfo();
  await loadKeys();
}

// Step 16 and 17: the stored workspace, restored key by key.
export async function restoreState(): Promise<void> {
  const s = await loadWorkspace(fontInstalled);
  nav.sideOpen = s.sideOpen;
  nav.inspOpen = s.inspOpen;
  nav.onboarded = s.onboarded;
  restoreNoticeState(s);
  applyTextSize();
}

// Step 22 to 24.
export async function startJobs(): Promise<void> {
  prepareSettings();
  onEvent("ondrel-channel", (p) => live.channelEvent(p));
  onEvent("ondrel-event", (p) => live.event(p));
  // The Connection row follows the live state.
  onEvent("ondrel-channel", () => {
    if (nav.view === "settings") requestSettingsDraw();
  });
  await invoke("ondrel_channel").then(
    (a) => live.initial(a),
    (e: unknown) => console.info("ondrel channel", rawErrorText(e)),
  );
  const watch = projectWatch((roots) => invoke("ondrel_watch", { roots }));
  const candidates = () => {
    const sel = ws.state.sessions.find((x) => x.id === nav.selected);
    return [sel?.cwd as string | undefined, nav.view === "project" ? nav.project : null, ...ws.state.sessions.map((x) => x.cwd as string | undefined)];
  };
  scheduler.every("watch-projects", 3000, () => watch(candidates()), { hidden: "pause", first: 0 });
  if (ws.saveAtBoot) persist();
}
