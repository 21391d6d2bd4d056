// A session's Ondrel card in its details, and the overlap check's clash
// cards: the page's half of the check before an agent edits a file.
import { requestRender } from "../../app/frame";
import { extendConversation, onRender } from "../../app/registry";
import { ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { badge } from "../../ui/components";
import { noticeOverlap } from "../desktop/notices";
import { onUsageChange } from "../ondrel_usage/view";
import { sessionTools } from "../sessions/view";
import { terminalParked } from "../terminals/view";
import { ClashTracker, clashBadgeTitle, OVERLAP_KEY, type Me, type OverlapQuestion, type TrackedSession } from "./clash";
import * as commands from "./commands";
import { drawClashCards, drawContextCard, fileMenu, sessionLive } from "./view";

type Obj = Record<string, unknown>;

function agentIdOf(s: Obj): string | null {
  return typeof s.claudeSessionId === "string" ? s.claudeSessionId : null;
}

function sessionName(id: string): string | undefined {
  const s = (ws.state.sessions as Obj[]).find((x) => String(x.id) === id);
  return typeof s?.name === "string" && s.name ? s.name : undefined;
}

function isQueen(s: Obj): boolean {
  return s.queen === true || s.role === "queen";
}

// The editing session: by its id, else by its agent conversation; none for
// an unknown session, the Orchestrator or a parked one.
function editingSession(q: OverlapQuestion): Me | null {
  const all = ws.state.sessions as Obj[];
  const s =
    all.find((x) => x.id === q.ws_session) ??
    (typeof q.agent_session_id === "string" ? all.find((x) => agentIdOf(x) === q.agent_session_id) : undefined);
  if (!s || isQueen(s) || terminalParked(String(s.id))) return null;
  return { id: String(s.id), agentId: agentIdOf(s) };
}

export function install(): void {
  const tracker = new ClashTracker({
    send: (id, result) => void commands.overlapReply(id, result).catch(() => undefined),
    storage: {
      read: () => localStorage.getItem(OVERLAP_KEY),
      write: (text) => localStorage.setItem(OVERLAP_KEY, text),
    },
    newId: () => crypto.randomUUID(),
    now: () => Date.now(),
  });
  onEvent("overlap-check", (q) => {
    const sessions: TrackedSession[] = (ws.state.sessions as Obj[]).map((s) => ({
      id: String(s.id),
      agentId: agentIdOf(s),
      live: sessionLive(String(s.id)),
      queen: isQueen(s),
    }));
    const raised = tracker.check(q, editingSession(q), sessions, Date.now());
    if (!raised.length) return;
    requestRender();
    const first = raised[0]!;
    noticeOverlap({ name: sessionName(first.key), file: (first.path || first.file).split("/").pop(), other: sessionName(first.other) });
  });
  sessionTools.addRowBadge((id) => {
    const title = clashBadgeTitle(tracker.clashes, id, sessionLive, Date.now());
    return title ? badge({ label: "Clash", tone: "warn", title }) : "";
  });
  extendConversation("fileMenu", fileMenu);
  onRender(drawContextCard);
  // The card shows the conversation's usage figures as they come.
  onUsageChange(drawContextCard);
  onRender(() => drawClashCards(tracker));
}
