// The desktop feature: the person's own keys (keys.json and the Keyboard
// tab), desktop notices (the Notifications tab and the overlap notice), and
// what views ask of the desktop (links, folders, the launcher badge).
import { redrawShortcutLabels } from "../../app/frame";
import { onBoot, registerSettingsTab } from "../../app/registry";
import { onPersist, persist, ws } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { installKeyboardTab } from "./keyboard-tab";
import { loadKeys, onKeysChanged } from "./keys-store";
import { noticeState, notifyClick, notifyTab, restoreNoticeState } from "./notices";

export function install(): void {
  installKeyboardTab();
  onKeysChanged(redrawShortcutLabels);
  onBoot("platform", loadKeys);
  // The file may have changed while the window was elsewhere.
  window.addEventListener("focus", () => {
    if (hasBridge()) void loadKeys();
  });

  registerSettingsTab({ id: "notify", body: notifyTab, click: notifyClick });
  // The notice settings are part of the workspace document.
  onPersist(() => {
    ws.state.notify = noticeState.on;
    ws.state.notifyAsk = noticeState.ask;
  });
  noticeState.save = persist;
  onBoot("restore", () => restoreNoticeState(ws.state));
}
