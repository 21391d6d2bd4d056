// Desktop notices: the setting, permission, the ask state and the one-time
// offer in this run; the Notifications tab of Settings; the notice when a
// session waits before an edit another session made.
import { keepSettingsMarkup } from "../../app/settings";
import { desktopNoticeAllowed, overlapNotice, readAskState, type AskState, type NoticeGate } from "../../core/notify";
import { settingRow, settingsCard, switchControl } from "../../ui/components";
import { ask, sendDesktopNotice } from "../../ui/toast";

export const noticeState = { on: true, ask: "unasked" as AskState, offered: false, save: (): void => undefined };

function permitted(): boolean {
  return typeof Notification !== "undefined" && Notification.permission === "granted";
}

export function noticeGate(): NoticeGate {
  return { on: noticeState.on, permitted: permitted(), ask: noticeState.ask, offered: noticeState.offered };
}

export function restoreNoticeState(ws: { notify?: unknown; notifyAsk?: unknown }): void {
  noticeState.on = ws.notify !== false;
  noticeState.ask = readAskState(ws.notifyAsk);
}

export async function offerDesktopNotices(): Promise<void> {
  if (noticeState.offered) return;
  noticeState.offered = true;
  const choice = await ask({
    title: "Get a notice when an agent is done?",
    lines: ["macOS asks you once. You can change it in Settings › Notifications."],
    actions: [{ id: "on", label: "Turn on", primary: true }],
    cancel: "Not now",
    compact: true,
  });
  if (choice === "on") {
    noticeState.on = true;
    noticeState.ask = "accepted";
    if (!permitted() && typeof Notification !== "undefined") await Notification.requestPermission().catch(() => "default");
  } else if (noticeState.ask === "unasked") noticeState.ask = "declined";
  noticeState.save();
}

// A session waits before editing a file another session changed: told on
// the desktop only while the window is elsewhere.
export function noticeOverlap(o: { name?: string; file?: string; other?: string | null }): void {
  if (document.hasFocus()) return;
  const verdict = desktopNoticeAllowed(noticeGate());
  if (verdict === "offer") return void offerDesktopNotices();
  if (verdict !== "send") return;
  const n = overlapNotice(o);
  sendDesktopNotice(n.title, n.body);
}

// ------------------------------------------------------------------ the Notifications tab

export function notifyTab(): string {
  const on =
    noticeState.on && ((typeof Notification !== "undefined" && Notification.permission === "granted") || noticeState.ask === "accepted");
  return settingsCard({
    title: "Desktop notices",
    rows: [
      settingRow({
        title: "Notices",
        sub: "A notice when an agent is done or needs you while the window is not in front.",
        control: switchControl({ id: "set-notify", checked: on, label: "Desktop notices" }),
      }),
    ],
  });
}

export function notifyClick(ev: MouseEvent): boolean {
  const sw = (ev.target as Element).closest<HTMLElement>(".ui-switch");
  if (sw?.id !== "set-notify") return false;
  const on = sw.getAttribute("aria-checked") !== "true";
  noticeState.on = on;
  if (on) {
    noticeState.ask = "accepted";
    if (typeof Notification !== "undefined" && Notification.permission !== "granted")
      void Notification.requestPermission().catch(() => "default");
  }
  noticeState.save();
  sw.classList.toggle("is-on", on);
  sw.setAttribute("aria-checked", String(on));
  keepSettingsMarkup();
  return true;
}
