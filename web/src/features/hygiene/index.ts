// The companion tool's health in the Ondrel tab of Settings, and the repair
// sessions it starts on this computer.
import { nav } from "../../app/frame";
import { onBoot } from "../../app/registry";
import { requestSettingsDraw, settingsPage } from "../../app/settings";
import { scheduler, ws } from "../../app/state";
import { toast } from "../../ui/toast";
import { ondrelTabParts, staleOndrelParts } from "../companion/settings-tab";
import { openActionShell } from "../terminals/view";
import { actionEnded, actionStarted, handleClick, healthCards, servicesTick, setHooks, wireInputs } from "./view";

const shown = () => nav.view === "settings" && settingsPage.tab === "ondrel";

function rerender(): void {
  if (nav.view === "settings") requestSettingsDraw();
}

// A new shell session on this computer that runs the repair.
function runAction(action: string, title: string): void {
  openActionShell(ws.shellDir || ws.home || "/", `Ondrel · ${title}`, {
    qvAction: action,
    started: (id) => actionStarted(id, action),
    exited: (id) => actionEnded(id),
  });
}

export function install(): void {
  setHooks({ rerender, toast: (text) => toast(text), runAction, extraStale: staleOndrelParts });
  ondrelTabParts.push({
    // Every draw of the Settings page asks, whichever tab it shows.
    body: ({ connection }) => healthCards(nav.view === "settings", connection),
    rank: 0,
    wire: wireInputs,
    click: (ev) => handleClick(ev.target as Element),
  });
  // The service row is the most changeable: asked every 15 s while shown.
  onBoot("jobs", () => {
    scheduler.every(
      "health-view",
      15_000,
      () => {
        if (shown()) servicesTick(() => shown() && !scheduler.hidden);
      },
      { hidden: "pause" },
    );
  });
}
