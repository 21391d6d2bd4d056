// The session-side listener of agent events: each session's state, detail
// and activity, its pending permission or question, and its usage-limit
// record with the wait and the resume after the reset.
import { requestRender } from "../../app/frame";
import { persist, persistNow, ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { onEvent } from "../../core/events";
import type { PayloadOf } from "../../core/ipc";
import * as commands from "./commands";
import { LimitStore, RESUME_MESSAGE, dueAt, limitCard, limitStartRefusal, providerOf, type LimitRecord } from "./limits";
import { applyEvent, newSessionView, type AgentEnvelope, type AgentSessionView } from "./logic";

const views = new Map<string, AgentSessionView>();
let store: LimitStore | null = null;
const changeListeners = new Set<(id: string) => void>();
const inputListeners = new Set<(id: string) => void>();

function limits(): LimitStore {
  if (!store) {
    let storage: Storage | null = null;
    try {
      storage = window.localStorage;
    } catch {
      storage = null;
    }
    store = new LimitStore(storage, Date.now());
  }
  return store;
}

interface KnownSession {
  id: string;
  agent: string;
  model?: string;
  claudeSessionId?: string;
  // Its agent reports through hooks or is driven over ACP, as its profile
  // says, also when it runs in a terminal.
  rich: boolean;
  queen: boolean;
  // Its program runs in a terminal its keeper holds across a restart.
  kept: boolean;
}

function sessions(): KnownSession[] {
  return ws.state.sessions
    .filter((s) => typeof s.id === "string")
    .map((s) => {
      const agent = typeof s.agent === "string" ? s.agent : "claude";
      return {
        id: s.id as string,
        agent,
        model: typeof s.model === "string" ? s.model : undefined,
        claudeSessionId: typeof s.claudeSessionId === "string" ? s.claudeSessionId : undefined,
        rich: s.kind === "agent" && (s.acp === true || s.stream === true || traitsOf(agent).events),
        queen: s.queen === true,
        kept: s.kind === "agent" && s.acp !== true && s.stream !== true,
      };
    });
}

function findSession(env: AgentEnvelope): KnownSession | undefined {
  const all = sessions();
  const byId = env.ws_session ? all.find((s) => s.id === env.ws_session) : undefined;
  return byId ?? (env.agent_session_id ? all.find((s) => s.claudeSessionId === env.agent_session_id) : undefined);
}

export function agentView(id: string): AgentSessionView | undefined {
  return views.get(id) ?? waitedBefore(id);
}

// What a kept terminal session asks (a permission, a question) is kept in
// its record until it is answered: after a restart of the application its
// program still asks in the terminal, and no event tells it again. The
// record is written at once: a quit or a crash a moment after the ask would
// otherwise lose it, and after the restart the program only reminds of it,
// seconds later and without naming its tool.
interface Wait {
  state: "permission" | "input";
  detail: string;
  q: AgentSessionView["q"];
}

function recordOf(id: string): Record<string, unknown> | undefined {
  return ws.state.sessions.find((s) => s.id === id);
}

function keepWait(session: KnownSession, v: AgentSessionView): void {
  const rec = recordOf(session.id);
  if (!rec || !session.kept) return;
  const wait: Wait | undefined = v.state === "permission" || v.state === "input" ? { state: v.state, detail: v.detail, q: v.q } : undefined;
  if (JSON.stringify(rec.waits) === JSON.stringify(wait)) return;
  if (wait) rec.waits = wait;
  else delete rec.waits;
  persistNow();
}

// When a session's state last changed is kept in its record, so that after
// a restart its time in that state goes on from there.
function keepLastAt(id: string, v: AgentSessionView): void {
  const rec = recordOf(id);
  if (!rec || v.since <= 0 || rec.lastAt === v.since) return;
  rec.lastAt = v.since;
  persist();
}

// The stored time a restored session has been in its state since: a
// positive time not in the future.
function storedLastAt(id: string, now: number): number | null {
  const at = recordOf(id)?.lastAt;
  return typeof at === "number" && Number.isFinite(at) && at > 0 && at <= now ? at : null;
}

// Views made from a record, while no event came for them.
const fromRecord = new Set<string>();

// A restored session whose program did not outlive the restart starts
// again: what it asked is gone with it.
export function forgetWait(id: string): void {
  const rec = recordOf(id);
  if (rec && "waits" in rec) {
    delete rec.waits;
    persist();
  }
  if (fromRecord.delete(id)) {
    views.delete(id);
    changed(id);
  }
}

// The view of a session restored while it asked, made from its record.
function waitedBefore(id: string): AgentSessionView | undefined {
  const w = recordOf(id)?.waits as Partial<Wait> | undefined;
  if (!w || (w.state !== "permission" && w.state !== "input")) return undefined;
  const v = newSessionView();
  v.state = w.state;
  v.detail = typeof w.detail === "string" ? w.detail : "";
  v.q = w.q && typeof w.q === "object" ? w.q : null;
  v.rich = true;
  const now = Date.now();
  v.since = storedLastAt(id, now) ?? now;
  views.set(id, v);
  fromRecord.add(id);
  return v;
}

export function agentLimit(id: string): LimitRecord | undefined {
  return limits().get(id);
}

// Each provider whose sessions wait on its usage limit, with the latest
// time one of them continues.
export function limitedProviders(now = Date.now()): Map<string, number> {
  const out = new Map<string, number>();
  for (const p of limits().providers()) {
    const until = limits().until(p, now);
    if (until !== undefined) out.set(p, until);
  }
  return out;
}

// The start gate of sessions an agent starts: a provider at its limit
// takes none until it resets. The provider is the model's, else the agent's.
export function limitRefusalFor(agent: string, model: string | undefined, now = Date.now()): string | null {
  const provider = providerOf(model, agent);
  const until = limits().until(provider, now);
  return until === undefined ? null : limitStartRefusal(provider, until);
}

// Whether a limited session may go on now; the Orchestrator's features
// hold her workers to her conversations' budget.
let resumeRoom: (id: string) => boolean = () => true;
export function setResumeRoom(fn: (id: string) => boolean): void {
  resumeRoom = fn;
}

export function onAgentChange(fn: (id: string) => void): void {
  changeListeners.add(fn);
}

// Told when a session's agent starts a turn on new input (the Orchestrator's
// report queue drops what it still holds about the session).
export function onSessionInput(fn: (id: string) => void): void {
  inputListeners.add(fn);
}

function changed(id: string): void {
  for (const fn of changeListeners) fn(id);
  requestRender();
}

// What the agent table says of an agent: its name, whether it takes answers
// to its questions, whether it asks before its tools run and whether it
// tells its state by events rather than by the terminal's status line.
export interface AgentTraits {
  name: string;
  chat: boolean;
  approvals: boolean;
  events: boolean;
}
let traitsOf: (agent: string) => AgentTraits = (agent) => ({
  name: agent,
  chat: true,
  approvals: true,
  events: agent === "claude",
});
export function setAgentTraits(fn: (agent: string) => AgentTraits): void {
  traitsOf = fn;
}

// Whether a session is parked (set aside while it rests): its events are
// what its ended program still sent, not its state.
let parkedNow: (id: string) => boolean = () => false;
export function setParkedCheck(fn: (id: string) => boolean): void {
  parkedNow = fn;
}

// A session whose agent goes on in a new conversation (after /clear, say)
// is resumed, read and looked up by that one from now on, whichever program
// drives it. The link is written at once: a quit a moment later would
// otherwise lose it, and the start that hears the same id afterwards finds
// nothing to write.
function followConversation(session: KnownSession, env: PayloadOf<"agent-event">): void {
  const id = env.agent_session_id;
  if (env.event.type !== "session_start" || !id) return;
  const rec = recordOf(session.id);
  if (!rec || rec.claudeSessionId === id) return;
  rec.claudeSessionId = id;
  persistNow();
}

// The Orchestrator's workers (and the sessions they start) go on by
// themselves after a reset: nobody at the window waits to press for it.
function armedFromStart(id: string): boolean {
  const rec = recordOf(id);
  if (!rec) return false;
  if (rec.ward === true) return true;
  const parent = typeof rec.spawnedBy === "string" ? recordOf(rec.spawnedBy) : undefined;
  return parent?.ward === true;
}

// The session an envelope is about, when it is known and not parked.
export function eventSessionId(env: AgentEnvelope): string | null {
  const session = findSession(env);
  return session && !parkedNow(session.id) ? session.id : null;
}

export function handleAgentEvent(env: PayloadOf<"agent-event">): void {
  const session = findSession(env);
  if (!session || parkedNow(session.id)) return;
  followConversation(session, env);
  const known = agentView(session.id);
  const v = known ?? newSessionView();
  views.set(session.id, v);
  fromRecord.delete(session.id);
  const now = Date.now();
  // A session restored idle has been idle since its stored time.
  const restored = known ? null : storedLastAt(session.id, now);
  const traits = traitsOf(session.agent);
  applyEvent(v, env, {
    now,
    canChat: traits.chat,
    canApprove: traits.approvals,
    agentName: session.agent === "claude" ? "Claude" : traits.name,
    richAgent: session.rich,
    queen: session.queen,
  });
  if (env.event.type === "turn_start" && env.event.replay !== true) {
    limits().clear(session.id, now);
    for (const fn of inputListeners) fn(session.id);
  }
  if (env.event.type === "limit") {
    const provider = session.model ? providerOf(session.model, session.agent) : String(env.event.provider ?? "");
    const record = limits().hit(session.id, provider, String(env.event.message ?? ""), now, armedFromStart(session.id));
    v.detail = limitCard(record, now).title;
  }
  if (restored !== null && v.state === "idle") v.since = restored;
  keepWait(session, v);
  keepLastAt(session.id, v);
  changed(session.id);
}

const answerListeners = new Set<(id: string) => void>();
// Told when the person answers what a session asked, before the answer
// changes its state.
export function onCardAnswered(fn: (id: string) => void): void {
  answerListeners.add(fn);
}

// The person answered what the session asked (or accepted an agent's
// answers, `by` "agent"): it works on with that answer until its agent
// tells more.
export function markAnswered(id: string, ok: boolean, text: string, by: "person" | "agent" = "person"): void {
  const v = agentView(id);
  if (!v) return;
  for (const fn of answerListeners) fn(id);
  fromRecord.delete(id);
  v.answered = { ok, text, at: Date.now(), ...(by === "agent" ? { by } : {}) };
  v.q = null;
  if (v.state !== "working") v.since = Date.now();
  v.state = "working";
  v.detail = text;
  const session = sessions().find((s) => s.id === id);
  if (session) keepWait(session, v);
  changed(id);
}

// A terminal session's program ended: plainly ("exited"), or because its
// start failed ("error", with the sentence the terminal showed).
export function terminalEnded(id: string, failure: string | null): void {
  const v = agentView(id) ?? newSessionView();
  views.set(id, v);
  fromRecord.delete(id);
  v.state = failure ? "error" : "exited";
  v.detail = failure ?? "Process ended";
  v.q = null;
  v.since = Date.now();
  const session = sessions().find((s) => s.id === id);
  if (session) keepWait(session, v);
  keepLastAt(id, v);
  changed(id);
}

// Its terminal starts the program again: what the last end said is over.
export function terminalStarting(id: string): void {
  const v = views.get(id);
  if (!v || (v.state !== "exited" && v.state !== "error")) return;
  v.state = "starting";
  v.detail = "";
  changed(id);
}

// A question a shell session's program shows on its terminal screen and no
// event told of: the session waits for permission with that text. Null
// gives it back what it was before, unless its events changed it since.
type Was = Pick<AgentSessionView, "state" | "detail" | "q" | "since">;
const beforeScreen = new Map<string, { was: Was | undefined; text: string }>();
export function setScreenQuestion(id: string, text: string | null): void {
  const raised = beforeScreen.get(id);
  const v = views.get(id);
  if (text === null) {
    if (!raised) return;
    beforeScreen.delete(id);
    if (!v || v.state !== "permission" || v.detail !== raised.text) return;
    if (raised.was) Object.assign(v, raised.was);
    else views.delete(id);
    return changed(id);
  }
  if (!raised) beforeScreen.set(id, { was: v && { state: v.state, detail: v.detail, q: v.q, since: v.since }, text });
  else raised.text = text;
  const shown = v ?? newSessionView();
  views.set(id, shown);
  fromRecord.delete(id);
  shown.state = "permission";
  shown.detail = text;
  shown.q = null;
  shown.since = Date.now();
  changed(id);
}

// The limit card's actions.
export function armLimit(id: string, on: boolean): void {
  limits().arm(id, on);
  changed(id);
}

// How a message reaches a session: the prompt command for a driven one,
// the terminal for one that runs in a terminal (the sessions set it).
let sendMessage: (id: string, text: string) => Promise<void> = (id, text) => commands.agentPrompt(id, text);
export function setMessageSender(fn: (id: string, text: string) => Promise<void>): void {
  sendMessage = fn;
}

export async function continueNow(id: string): Promise<void> {
  if (!limits().clear(id, Date.now())) return;
  changed(id);
  try {
    await sendMessage(id, RESUME_MESSAGE);
  } catch (e) {
    agentFailed(id, errorSentence("Could not continue", e));
  }
}

// What the session's agent was asked failed while the agent runs on: the
// session shows the error until its agent's next event says otherwise.
export function agentFailed(id: string, detail: string): void {
  const v = views.get(id) ?? newSessionView();
  views.set(id, v);
  v.state = "error";
  v.detail = detail;
  changed(id);
}

let lastDue = "";

// Every 30 s and when the window gains focus: forgets records of sessions
// that are gone, resumes the earliest due one when it may go on (a later one
// waits its turn behind it), redraws when what is due changed.
export function checkLimits(now = Date.now()): void {
  const known = new Set(sessions().map((s) => s.id));
  for (const r of limits().due(now)) if (!known.has(r.key)) limits().forget(r.key);
  const next = limits()
    .due(now)
    .find((r) => known.has(r.key));
  if (next && resumeRoom(next.key)) void continueNow(next.key);
  const due = limits()
    .all()
    .filter((r) => dueAt(r) <= now)
    .map((r) => r.key)
    .sort()
    .join(",");
  if (due !== lastDue) {
    lastDue = due;
    requestRender();
  }
}

export function mountAgentView(): void {
  // Read at start, so that only a record due while the app was closed
  // counts as one that passed unseen.
  limits();
  onEvent("agent-event", handleAgentEvent);
  setInterval(() => checkLimits(), 30_000);
  window.addEventListener("focus", () => checkLimits());
}
