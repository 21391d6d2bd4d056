// Desktop notice settings: on, permission, the ask state and the one-time
// offer in this run.
import { readAskState, type AskState, type NoticeGate } from "./lib/notify";
import { ask } from "./ui/toast";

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
