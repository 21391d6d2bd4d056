// Agent sessions on this computer: the composer that starts one (a project
// folder, a first goal, Claude Code, a shell or another agent program that
// the app drives over the Agent Client Protocol), the sidebar's session
// list, and the session view's head with ending, resuming and running the
// project's targets in the session's Shell view. Each part lives in a
// module of its own; what a session's view learns while it lives is kept
// in its SessionView (session_state.ts), disposed when the session closes.
import "./view.css";

import { nav, navigate, requestRender, updateTitle } from "../../app/frame";
import { extendConversation, onBoot, onHostsChanged, onRender, registerView, addSessionTitleSource } from "../../app/registry";
import { persist, scheduler, ws } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { toastContext } from "../../ui/toast";
import { setAccountPresent } from "../account_scope/earlier";
import { currentPane, showAgentPane } from "../agent_pane/view";
import { agentView } from "../agent_view/view";
import { currentTerminal, onTerminalChange, onTerminalClosed, onTerminalClosing, setSplitMode, splitHalves } from "../terminals/view";
import { openSubagent, drawConversations } from "../conversation/view";
import { announceClosing, closeSession } from "./closing";
import { takeSetAside } from "./lifecycle_api";
import { closeWorktree } from "./worktrees";
import { installComposer } from "./composer";
import { drawHead, mountSessionHead } from "./head";
import { loadHosts, pollLinks } from "./hosts";
import { installSessionKeys } from "./keys";
import { drawOverview, drawSidebar, mountOverview, sessionProjectRoot, subagentPlaces, titleTip, wireSidebarGroups } from "./lists";
import { isClaude } from "./logic";
import { conversationPlace, findRecord, loadProfiles, records, shownSession } from "./records";
import { dropEndedRuns, forgetShellView } from "./runs";
import { markBegun, markRestored, showSession } from "./starts";
import { stopAsking } from "./watch";

export { composeIn, composerClone, composerTakeover } from "./composer";
export { dropOnComposer } from "./compose_files";
export { dropOnHeld } from "./head";
export { linkedHosts, probeHost, probes, sessionHostReady } from "./hosts";
export {
  closedConversationList,
  findClosedConversation,
  loadClosedConversations,
  noteResumed,
  onResumedInPlace,
  wasResumed,
} from "./closed";
export { onSessionClosing, restartFailure, restartOnConversation, sessionForRewind, stopTerminalSession } from "./closing";
export { reattachKeptSessions, sessionLifecycle, setQueenBootSessions } from "./lifecycle_api";
export { sessionMoves, sessionTools } from "./moves_api";
export { canPark, parkSession } from "./parking";
export { sessionConversationPlace } from "./records";
export { sessionState } from "./starts";
export { finishedUnseen } from "./looked";
export { shellRuns } from "./runs";
export { fileSession, foldersEditing, newFolder, renameFolder, sideFolders } from "./folders";
export { folderOf } from "./groups";
export { sessionProjectRoot, sessionTip, waitingQuestion } from "./lists";
export { findRecord, records } from "./records";
export { renameSession, sessionRenaming } from "./rename";

// A sub-agent's row: its session is shown in its conversation mode, with the
// sub-agent's conversation in place of the session's own. In a split that is
// the half that shows the session; the other half stays as it is.
function showSubagent(id: string, agentId: string, label: string): void {
  const place = conversationPlace(findRecord(id));
  if (!place) return;
  if (!splitHalves().length) ws.state.paneMode = "chat";
  openSubagent(place, agentId, label || "Sub-agent");
  showSession(id);
  setSplitMode(id, "chat");
  drawConversations();
  persist();
}

export function mountSessions(): void {
  installComposer();
  registerView("session", mountSessionHead);
  registerView("overview", mountOverview);
  installSessionKeys();
  wireSidebarGroups();
  addSessionTitleSource((id) => {
    const r = findRecord(id);
    return r ? { title: r.name, project: sessionProjectRoot(r), tip: titleTip(r) } : null;
  });
  // The title's tooltip counts the running turn's time every second.
  scheduler.every("work-words", 1000, updateTitle, {
    hidden: "pause",
    when: () => nav.view === "session" && agentView(nav.selected ?? "")?.state === "working",
  });
  let synced: string | null = null;
  let placed = false;
  onRender(() => {
    // A selection made elsewhere (keys, the frame) shows that session.
    if (nav.view === "session" && nav.selected !== synced) {
      synced = nav.selected;
      if (nav.selected && findRecord(nav.selected) && shownSession() !== nav.selected) showSession(nav.selected);
    }
    // The session that has the focus, kept for the next start; none while
    // another view or a helper shell is shown. Followed once the boot has
    // shown the stored place.
    if (placed) {
      const shown = nav.view === "session" ? shownSession() : null;
      const focused = shown && findRecord(shown) ? shown : null;
      if (ws.state.focused !== focused) {
        ws.state.focused = focused;
        persist();
      }
    }
    drawSidebar();
    drawHead();
    drawOverview();
  });
  onBoot("sessions", () => {
    placed = true;
  });
  onTerminalChange(() => {
    dropEndedRuns();
    const cur = currentTerminal();
    if (cur && currentPane() && findRecord(currentPane())?.id !== cur && nav.selected === cur) showAgentPane(null);
    // The terminal shown is the session selected. While a chat shows, a
    // change in a terminal behind it (its start, output or end) leaves the
    // chat selected, with what belongs to it (its turn's diff beside it).
    if (cur && findRecord(cur) && nav.selected !== cur && !currentPane()) {
      nav.selected = cur;
      synced = cur;
    }
    requestRender();
  });
  onTerminalClosing((id) => {
    if (findRecord(id)) announceClosing(id);
  });
  onTerminalClosed((id, ended) => {
    const rec = ws.state.sessions.find((s) => s.id === id);
    if (findRecord(id)) closeSession(id);
    if (rec && !takeSetAside(id)) void closeWorktree(rec, ended);
    forgetShellView(id);
    stopAsking(id);
  });
  extendConversation("subagentPlaces", subagentPlaces);
  document.addEventListener("click", (ev) => {
    const agent = (ev.target as Element).closest<HTMLElement>("#side-sessions [data-subagent], #side-needs [data-subagent]");
    if (agent)
      return void showSubagent(agent.dataset.subagentOf!, agent.dataset.subagent!, agent.querySelector(".ui-row-t")?.textContent ?? "");
    const item = (ev.target as Element).closest<HTMLElement>("#side-sessions [data-session], #side-needs [data-session]");
    if (item) showSession(item.dataset.session!);
    else if ((ev.target as Element).closest("#side-compose")) navigate("compose");
  });
  if (!hasBridge()) return;
  // The names of restored sessions of other agents.
  void loadProfiles().then(requestRender);
  // Restored host sessions attach again to what still runs there (once the
  // workspace is restored: before, the records are not there yet, and a
  // start began anew, ending the agent that ran there). Restored Claude Code
  // sessions here continue their conversations once started.
  onBoot("restore", () => {
    setAccountPresent(() => ({
      sessions: ws.state.sessions.filter((s) => s.queen !== true && typeof s.id === "string").map((s) => s.id as string),
      projects: ws.state.projects.map((p) => (typeof p.root === "string" ? p.root : "")).filter(Boolean),
    }));
    for (const r of records()) {
      if (r.host) markBegun(r.id);
      if (isClaude(r)) markRestored(r.id);
    }
  });
  void loadHosts().then(requestRender);
  onHostsChanged(() => void loadHosts().then(requestRender));
  scheduler.every("ssh-links", 4_000, () => pollLinks(), { hidden: 20_000 });
  // A text that says a host is not reached is not toasted: the link state
  // of every host in use is read again instead, and the rows show it.
  toastContext.onOffline = () => pollLinks(true);
}
