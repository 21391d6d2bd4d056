// What other features ask of the sessions view: moving a session between
// computers, and the replay, time report and metrics' view of sessions.
import { nav, requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { agentStop } from "../agent_view/commands";
import { currentTerminal, killTerminal, restartTerminal, setTerminalWhere, showTerminal, terminalState } from "../terminals/view";
import { hostLabelOf } from "./hosts";
import { isClaude, isDriven, type SessionRecord } from "./logic";
import { findRecord, hooks, records, shownSession } from "./records";
import { peekView } from "./session_state";
import { ensureTerminal, markBegun, showSession, startDriven, streamState } from "./starts";
import { watchLink } from "./watch";

// What moving a session to a host and back needs of this view: the
// sessions, where each runs, stopping and starting one, and a control of
// its own in the session head.
export const sessionMoves = {
  records(): SessionRecord[] {
    return records();
  },
  // "starting", "running", "ended", or null without a terminal or pane.
  state(id: string): "starting" | "running" | "ended" | null {
    const r = findRecord(id);
    if (!r) return null;
    return isDriven(r) ? streamState(r) : terminalState(id);
  },
  // Lets go of the session's terminal here (or ends it on this computer);
  // it starts again where it moves to.
  stop(id: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return Promise.resolve();
    void agentStop(id).catch(() => undefined);
    return isDriven(r) ? Promise.resolve() : killTerminal(id, !!r.host, true);
  },
  // Ends the session's agent and terminal where it runs, on its host too.
  end(id: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return Promise.resolve();
    void agentStop(id).catch(() => undefined);
    return isDriven(r) ? Promise.resolve() : killTerminal(id, false, true);
  },
  // Starts the session where its record says, continuing its conversation.
  async start(id: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return;
    if (isClaude(r)) markBegun(id);
    if (isDriven(r)) return startDriven(r, true);
    if (!terminalState(id)) {
      const shown = currentTerminal();
      ensureTerminal(r, true);
      if (shown && shown !== id) showTerminal(shown);
      return;
    }
    if (terminalState(id) === "ended") await restartTerminal(id);
  },
  setPlace(id: string, host: string | null, rcwd: string | null): void {
    const rec = ws.state.sessions.find((s) => s.id === id);
    if (!rec) return;
    // A terminal kept from where it ran before names the new place, and
    // on a host it follows the link.
    setTerminalWhere(id, host ? hostLabelOf(host) : null);
    if (host && terminalState(id)) watchLink(id);
    if (!host) {
      const v = peekView(id);
      if (v) v.offline = false;
    }
    if (host) {
      rec.host = host;
      if (rcwd) rec.rcwd = rcwd;
      else delete rec.rcwd;
    } else {
      delete rec.host;
      delete rec.rcwd;
    }
    persist();
    requestRender();
  },
  open(id: string): void {
    showSession(id);
  },
  setStartGuard(guard: (r: SessionRecord) => string | null): void {
    hooks.startGuard = guard;
  },
  setHeadControl(markup: (id: string) => string): void {
    hooks.headMove = markup;
  },
  setHerPlace(place: typeof hooks.herPlace): void {
    hooks.herPlace = place;
  },
};

// What the replay, the time report and the metrics need of this view: the
// sessions, where each one's recorded activity is asked, whether it lives,
// and controls of their own in the session head and the Sessions page.
export const sessionTools = {
  ids(): string[] {
    return records().map((r) => r.id);
  },
  name(id: string): string | null {
    return findRecord(id)?.name ?? null;
  },
  // The session's own id names its record with the companion tool.
  activityPlace(id: string): { cwd: string; id: string; host?: string } | null {
    const r = findRecord(id);
    if (!r) return null;
    return r.host ? { cwd: r.rcwd ?? r.cwd, id: r.id, host: r.host } : { cwd: r.cwd, id: r.id };
  },
  // Where a closed session's activity is asked: on its host when it ran on
  // one (as kept among the closed host conversations), else in the folder
  // the logbook gave it; none when neither is known.
  closedPlace(id: string, folder: string | null): { cwd: string; id: string; host?: string } | null {
    const e = ws.state.closedRemote.find((c) => c.key === id);
    if (e && typeof e.host === "string" && e.host) {
      const cwd = typeof e.rcwd === "string" && e.rcwd ? e.rcwd : typeof e.cwd === "string" ? e.cwd : "";
      return cwd ? { cwd, id, host: e.host } : null;
    }
    return folder ? { cwd: folder, id } : null;
  },
  live(id: string): boolean {
    const r = findRecord(id);
    if (!r) return false;
    // A session lives while it starts or runs, whatever drives it.
    const state = isDriven(r) ? streamState(r) : terminalState(id);
    return state === "running" || state === "starting";
  },
  current(): string | null {
    return nav.view === "session" ? shownSession() : null;
  },
  addHeadControl(markup: (id: string) => string): void {
    hooks.headTools.push(markup);
  },
  addRowBadge(markup: (id: string) => string): void {
    hooks.rowBadges.push(markup);
  },
  // Before the page is mounted (at install).
  addOverviewAction(markup: string): void {
    hooks.overviewActions.push(markup);
  },
};
