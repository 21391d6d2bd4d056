// Updates in the interface: checks of the signed feed (every six hours, on
// focus or coming online when due, and when asked), the download in the
// background, the Restart notice, and the outcome once a new or restored
// version has opened.
import { onBoot, registerPaletteEntries, registerSettingsTab, released } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { persist, scheduler } from "../../app/state";
import { onEvent } from "../../core/events";
import { hasBridge } from "../../core/ipc";
import { toast } from "../../ui/toast";
import { appendToLogbook } from "../log";
import { contactSection, privacyClick, privacySection } from "../support/privacy-view";
import { agentsClick, agentsSection, startSection } from "../support/view";
import * as commands from "./commands";
import { createUpdateController, CHECK_EVERY_MS, FIRST_CHECK_MS } from "./logic";
import { drawUpdateNotice, updatesCard } from "./view";

const controller = createUpdateController({
  check: commands.updaterCheck,
  download: commands.updaterDownload,
  install: commands.updaterInstall,
  restart: commands.restartApp,
  keep: commands.updateKeep,
  confirm: commands.updateConfirm,
  skipped: commands.updateSkipped,
  managed: commands.managedConfig,
  logbook: (kind, summary) => appendToLogbook({ kind, summary }),
  tell: (text, error) => toast(text, { error }),
  warn: (...what) => console.warn(...what),
  now: () => Date.now(),
  changed: () => {
    drawUpdateNotice(controller);
    requestSettingsDraw();
  },
  // The editor asks about unsaved files first.
  released: () => released("restart"),
  saveState: () => {
    persist();
    return new Promise((r) => setTimeout(r, 800));
  },
});

export function install(): void {
  onEvent("menu-check-updates", () => void controller.check(true));
  registerPaletteEntries(() => [
    {
      id: "cmd:Check for updates",
      section: "Commands",
      label: "Check for updates",
      slot: "updates",
      icon: "download",
      run: () => void controller.check(true),
    },
  ]);
  // The Help tab: the update line, getting started, contact, the guide for agents, privacy.
  registerSettingsTab({
    id: "help",
    body: () => {
      controller.readHeld(requestSettingsDraw);
      return updatesCard(controller) + startSection() + contactSection() + agentsSection() + privacySection();
    },
    click: (ev) => {
      if (agentsClick(ev) || privacyClick(ev)) return true;
      if (!(ev.target as HTMLElement | null)?.closest("#upd-check")) return false;
      void controller.check(true);
      return true;
    },
  });
  document.addEventListener("click", (ev) => {
    if ((ev.target as HTMLElement | null)?.closest("#upd-restart")) void controller.restartClicked();
  });
  // A just-installed or rolled-back version is confirmed only once the
  // interface has set itself up: one whose boot fails is left to the watcher.
  onBoot("done", () => {
    if (!hasBridge()) return;
    void controller.confirm();
    drawUpdateNotice(controller);
  });
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    scheduler.every("update", CHECK_EVERY_MS, () => controller.check(false), { hidden: "run", first: FIRST_CHECK_MS });
    window.addEventListener("focus", () => void controller.checkIfDue());
    window.addEventListener("online", () => void controller.checkIfDue());
  });
}
