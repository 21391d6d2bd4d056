// Agent sessions: the composer, the sidebar's session list and the session
// view's head.
import { onBoot } from "../../app/registry";
import { requestRender } from "../../app/frame";
import { recordClosedSession } from "../access/account-view";
import { setComposeIn } from "../project/view";
import { composeIn, loadClosedConversations, mountSessions, onSessionClosing, reattachKeptSessions } from "./view";

export function install(): void {
  setComposeIn(composeIn);
  // The token ledger records each closed session.
  onSessionClosing(recordClosedSession);
  mountSessions();
  onBoot("restore", () => requestRender());
  onBoot("sessions", () => void reattachKeptSessions());
  onBoot("sessions", () => void loadClosedConversations());
}
