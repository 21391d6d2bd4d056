// Agent sessions: the composer, the sidebar's session list and the session
// view's head.
import { onBoot } from "../../app/registry";
import { requestRender } from "../../app/frame";
import { loadClosedConversations, mountSessions, reattachKeptSessions } from "./view";

export function install(): void {
  mountSessions();
  onBoot("restore", () => requestRender());
  onBoot("sessions", () => void reattachKeptSessions());
  onBoot("sessions", () => void loadClosedConversations());
}
