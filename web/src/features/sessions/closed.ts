// Closed conversations: read from the core, listed on the Sessions page
// and found by name, and resumed as new sessions.
import { requestRender, selectSession } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { button, list, row, sectionHeading } from "../../ui/components";
import { showAgentPane } from "../agent_pane/view";
import * as commands from "./commands";
import {
  closedConversations,
  finderRequest,
  resumedName,
  takenConversations,
  withFound,
  withHidden,
  withoutHidden,
  withRecent,
  type ClosedConversation,
  type ClosedEntry,
  type RecentSession,
  type SessionRecord,
} from "./logic";
import { stored } from "./records";
import { ensureTerminal, markBegun } from "./starts";

let closed: { state: "idle" | "loading" | "failed" | "ok"; list: RecentSession[]; error: string } = { state: "idle", list: [], error: "" };
let closedSerial = 0;

export async function loadClosed(): Promise<void> {
  if (!hasBridge()) return;
  const serial = ++closedSerial;
  closed = { ...closed, state: "loading" };
  requestRender();
  try {
    const list = await commands.recentSessions();
    if (serial === closedSerial) closed = { state: "ok", list: Array.isArray(list) ? list : [], error: "" };
  } catch (e) {
    if (serial === closedSerial) closed = { state: "failed", list: closed.list, error: rawErrorText(e) };
  }
  requestRender();
}

function personNames(): Record<string, string> {
  const names = (ws.state as { names?: unknown }).names;
  return names && typeof names === "object" ? (names as Record<string, string>) : {};
}

// This computer's closed conversations merged with those of sessions on
// hosts that were closed here, without the open, the Orchestrator's and the
// hidden ones.
export function closedList(): ClosedConversation[] {
  const taken = takenConversations(ws.state.sessions, ws.state.queenConvs ?? []);
  const remote = ws.state.closedRemote as unknown as ClosedEntry[];
  return closedConversations([closed.list, remote], taken, personNames(), ws.state.hidden);
}

// The person leaves a conversation out of the list; it comes back when a
// session starts on it again.
export function hideClosed(id: string): void {
  ws.state.hidden = withHidden(ws.state.hidden, id);
  persist();
  requestRender();
}

export function unhideConversation(id: string): void {
  if (!ws.state.hidden.some((h) => h.toLowerCase() === id.toLowerCase())) return;
  ws.state.hidden = withoutHidden(ws.state.hidden, id);
}

// While a read runs, and after one failed, the list held so far stays
// under the note.
export function closedMarkup(): string {
  if (closed.state === "idle") return "";
  const note =
    closed.state === "loading"
      ? `<p class="muted">Loading sessions…</p>`
      : closed.state === "failed"
        ? `<p class="conv-err" role="alert">Sessions could not be loaded. ${esc(closed.error)}</p>` +
          button({ id: "overview-closed-retry", label: "Try again", size: "sm" })
        : "";
  const cs = closedList();
  if (!cs.length) return note;
  return (
    sectionHeading({ label: "Recent conversations", count: cs.length }) +
    note +
    list({
      label: "Recent conversations",
      rows: cs.map((c) =>
        row({
          title: c.name,
          icon: "agent",
          sub: c.host ? `Closed · ${c.host}: ${c.rcwd ?? c.cwd}` : `Closed · ${c.cwd}`,
          meta: c.updated || undefined,
          kind: "page",
          data: { conversation: c.id },
          act: { label: "Hide", icon: "close", id: `hide-conv-${c.id}` },
        }),
      ),
    })
  );
}

// Sessions started in this run on a closed conversation: the logbook says
// they resumed rather than started.
const resumedIds = new Set<string>();
export function noteResumed(id: string): void {
  resumedIds.add(id);
}
export function wasResumed(id: string): boolean {
  return resumedIds.has(id);
}

// A session started again on its own record (its head's Resume, a restart
// asked for by the Orchestrator, a set-aside session brought back): the
// logbook hears of it here, as the id is not new.
const inPlace: Array<(id: string) => void> = [];
export function onResumedInPlace(fn: (id: string) => void): void {
  inPlace.push(fn);
}
export function resumedInPlace(id: string): void {
  for (const fn of inPlace) fn(id);
}

// Resuming a closed conversation starts Claude Code in its folder on it.
export function resumeClosed(id: string): void {
  const c = closedList().find((x) => x.id === id);
  if (!c) return;
  const r: SessionRecord = {
    id: crypto.randomUUID(),
    name: resumedName(c.name),
    kind: "agent",
    agent: "claude",
    cwd: c.cwd,
    claudeSessionId: c.id,
    ...(c.host ? { host: c.host, ...(c.rcwd ? { rcwd: c.rcwd } : {}) } : {}),
  };
  unhideConversation(c.id);
  noteResumed(r.id);
  ws.state.sessions.push(stored(r));
  ws.state.recentCwds = withRecent(ws.state.recentCwds, c.cwd);
  persist();
  markBegun(r.id);
  showAgentPane(null);
  ensureTerminal(r, true);
  selectSession(r.id);
}

// The folders of this computer's recent conversations, newest first.
export function recentConversationFolders(): string[] {
  return closed.list.filter((c) => typeof c.cwd === "string").map((c) => c.cwd);
}

// The closed conversations as listed now, newest first, without those open
// as sessions.
export function closedConversationList(): ClosedConversation[] {
  return closedList();
}

// The closed conversations are read at start-up, after a session closes
// and when the person retries a failed read.
export function loadClosedConversations(): Promise<void> {
  return loadClosed();
}

// The closed conversation that `text` (a title, a name the person gave it,
// an id or an id prefix) names: looked up in the list, else asked of the
// core and added to the list. A failed ask finds nothing.
export async function findClosedConversation(text: string): Promise<ClosedConversation | null> {
  const wanted = text.trim().toLowerCase();
  const match = (cs: ClosedConversation[]) =>
    cs.find((c) => c.id.toLowerCase() === wanted || c.name.toLowerCase() === wanted) ??
    (wanted.length >= 6 ? cs.find((c) => c.id.toLowerCase().startsWith(wanted)) : undefined) ??
    null;
  const listed = match(closedList());
  if (listed) return listed;
  const ask = finderRequest(text, personNames());
  if (!ask) return null;
  const found = await commands.findConversations(ask.ids, ask.prefix).catch(() => []);
  closed = { ...closed, list: withFound(closed.list, Array.isArray(found) ? found : []) };
  requestRender();
  const ids = new Set((Array.isArray(found) ? found : []).map((c) => c.session_id));
  return closedList().find((c) => ids.has(c.id)) ?? null;
}
