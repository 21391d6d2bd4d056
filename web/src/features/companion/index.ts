// The companion tool `ondrel` in the interface: its version and status
// checks, the installation on the start screen and in Settings, the Ondrel
// tab, the mark in the side bar, and the live-change channel and watched
// project folders it serves.
import { nav } from "../../app/frame";
import { onBoot, onEnterView, registerSettingsTab } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { live, scheduler, ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { onEvent } from "../../core/events";
import { projectWatch } from "../../core/refresh";
import { installStartChecks } from "./claude";
import * as commands from "./commands";
import { accountRowTip } from "./install";
import { clickOndrelParts, ondrelTab, refreshConnection, wireOndrelParts } from "./settings-tab";
import { companion, installCompanionUi, onCompanionChange, probeVersion, refreshStatus, startScreenMarkup, startScreenShown } from "./view";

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
    if (m && nav.view === "compose") startScreenShown();
  }
  const me = document.getElementById("me-row");
  const v = companion.version;
  if (!me || !v) return;
  me.title = accountRowTip(v);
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

// Its version every 30 s while visible, its status, and the views that show them.
function startCompanion(): void {
  onCompanionChange(() => {
    if (nav.view === "settings") requestSettingsDraw();
    drawCompanionMarks();
  });
  onEnterView("compose", drawCompanionMarks);
  void probeVersion();
  scheduler.every("local-probe", 30_000, probeVersion, { hidden: "pause" });
  void refreshStatus();
}

// The live-change channel and the project folders it watches for the page.
async function startChannel(): Promise<void> {
  onEvent("ondrel-channel", (p) => live.channelEvent(p));
  onEvent("ondrel-event", (p) => live.event(p));
  // The Connection row follows the live state.
  onEvent("ondrel-channel", () => {
    if (nav.view === "settings") requestSettingsDraw();
  });
  await commands.ondrelChannel().then(
    (a) => live.initial(a),
    (e: unknown) => console.info("ondrel channel", rawErrorText(e)),
  );
  const watch = projectWatch((roots) => commands.ondrelWatch(roots));
  const candidates = () => {
    // The session in view comes first only while the session view shows it.
    const sel = nav.view === "session" ? ws.state.sessions.find((x) => x.id === nav.selected) : undefined;
    return [
      sel?.cwd as string | undefined,
      nav.view === "project" ? nav.project : null,
      ...ws.state.sessions.map((x) => x.cwd as string | undefined),
    ];
  };
  scheduler.every("watch-projects", 3000, () => watch(candidates()), { hidden: "pause", first: 0 });
}

export function install(): void {
  installCompanionUi();
  installStartChecks();
  registerSettingsTab({ id: "ondrel", body: ondrelTab, opened: refreshConnection, wire: wireOndrelParts, click: clickOndrelParts });
  onBoot("watch", startCompanion);
  onBoot("jobs", startChannel);
}
