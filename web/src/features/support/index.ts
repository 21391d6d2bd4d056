// Help for agents (the guide's dialog from the Help menu; its Settings
// section is drawn in the Help tab), writing to support, the crash-report
// choice, and the savings month report in Settings › Ondrel.
import { nav } from "../../app/frame";
import { onMenuHelp } from "../../app/events";
import { requestSettingsDraw } from "../../app/settings";
import { onCrashStatus } from "../../core/crash-status";
import { ondrelTabParts } from "../companion/settings-tab";
import { writeToSupport } from "./privacy-view";
import { savingsCard, savingsClick, wireSavings } from "./savings-view";
import { openGuide } from "./view";

export function install(): void {
  onMenuHelp("agents", () => void openGuide());
  onMenuHelp("mail", () => void writeToSupport());
  onCrashStatus(() => {
    if (nav.view === "settings") requestSettingsDraw();
  });
  ondrelTabParts.push({ body: savingsCard, rank: 2, wire: wireSavings, click: savingsClick });
}
