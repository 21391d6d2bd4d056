// Starting a session: in its terminal (Claude Code, a shell or an agent
// program on a host), in Claude Code's stream mode, or driven over the
// Agent Client Protocol, and what each start leaves in the session's view.
import { requestRender, selectSession } from "../../app/frame";
import { type SpawnArgs, type SpawnExtras, spawnSession } from "../../core/commands";
import { persistNow, ws } from "../../app/state";
import { projectOf } from "./groups";
import { errorCode, errorSentence, rawErrorText } from "../../core/errors";
import { toast } from "../../ui/toast";
import { forgetAttachPlan } from "../attach";
import { modelStartGate, roleStartRefusal, startSource } from "../access/models-view";
import { rolesLoad } from "../roles/commands";
import { findRole } from "../roles/editor-logic";
import { agentsAnswer, loadAgents } from "../access/agents-view";
import { startFailureOf } from "../access/signin-logic";
import { showSignInFailure } from "../access/signin-failure";
import { agentStartRefusal } from "../stop_gate/gate";
import { checkBeforeStart } from "../companion/view";
import { agentStop } from "../agent_view/commands";
import { agentFailed } from "../agent_view/view";
import { paneAgentRuns, paneFailed, paneState, resetPane, showAgentPane } from "../agent_pane/view";
import type { Item as PaneItem } from "../agent_pane/logic";
import { watchConversation } from "../conversation/view";
import {
  openTerminal,
  showSplit,
  showTerminal,
  startSettled,
  StartNote,
  startTerminal,
  terminalNeverStarted,
  terminalParked,
  terminalState,
} from "../terminals/view";
import * as commands from "./commands";
import { giveBack } from "./compose_files";
import { hostLabelOf } from "./hosts";
import { keepOwnWorktree, offerHeldClear, type OwnWorktree, ownWorktreeFor, releaseOwnWorktree } from "./own_worktree";
import { buildHostLabel, placeOnThisComputer, startsOnlyOnHosts } from "./pool";
import {
  acpStartRefusal,
  agentStartRequest,
  briefRequest,
  isClaude,
  isDriven,
  keptIds,
  spawnRequest,
  storedPlace,
  unreachableLine,
  type SessionRecord,
  type Size,
} from "./logic";
import {
  agentCanResume,
  conversationPlace,
  findRecord,
  hooks,
  profileName,
  profiles,
  records,
  runsOnHost,
  transcriptFound,
} from "./records";
import { peekView, viewOf } from "./session_state";
import { awayAgain, watchLink, watchShell } from "./watch";

// What a start by the Orchestrator adds to the request (role, branch).
// It belongs to the session's record, not to its view, so a session closed
// and brought back from its record starts with it again; it goes when the
// first start was refused.
export const spawnExtras = new Map<string, SpawnExtras>();

type StartRole = { name: string; source?: "own" | "ondrel" | null; model: string; effort?: string };

// The name of the role a session starts in, if any.
function roleNameOf(r: SessionRecord): string | null {
  const name = spawnExtras.get(r.id)?.role ?? r.role;
  return r.kind === "agent" && name ? name : null;
}

// The role a session starts in, as the registry holds it now, or null.
async function roleOfSession(r: SessionRecord): Promise<StartRole | null> {
  const name = roleNameOf(r);
  if (!name) return null;
  const reg = await rolesLoad().catch(() => null);
  return reg ? findRole(reg.roles, name) : null;
}

// What a Claude Code worker's start adds from outside its record: the
// build computer of a session in this computer's pool, and its role's
// effort.
async function workerFacts(r: SessionRecord, role: StartRole | null | undefined): Promise<{ buildHost?: string; effort?: string }> {
  if (!isClaude(r)) return {};
  const buildHost = r.onMac && !r.host && (await startsOnlyOnHosts()) ? await buildHostLabel() : undefined;
  const effort = role?.effort || undefined;
  return { ...(buildHost ? { buildHost } : {}), ...(effort ? { effort } : {}) };
}

// Whether the session's agent is driven as Claude Code.
function drivenAsClaude(r: SessionRecord): boolean {
  return r.agent === "claude" || profiles.find((p) => p.id === r.agent)?.driver === "claude-pty";
}

// Why the session does not start, or null: a team stop, a role on a model
// from Ondrel that cannot serve it here, or a catalog that has not answered.
// A role's sentence says itself that the session did not start. The role
// is read once nothing before it refused, and kept in `seen` for the start.
async function startRefusal(
  r: SessionRecord,
  seen: { role?: StartRole | null } = {},
): Promise<{ text: string; toast: string; ownLine?: boolean; once?: boolean } | null> {
  const plain = (text: string | null) => (text ? { text, toast: `${r.name} did not start: ${text}` } : null);
  // A team stop's reason is written as it stands, and said at every try.
  const stopped = await agentStartRefusal();
  if (stopped) return { ...plain(stopped)!, ownLine: true };
  const role = await roleOfSession(r);
  seen.role = role;
  // The model's refusals are written into the terminal as they are worded,
  // and said at most once a minute.
  if (role) {
    const refused = roleStartRefusal(role, { claude: drivenAsClaude(r), remote: !!r.host });
    if (refused) return { text: refused, toast: `${r.name}: ${refused}`, ownLine: true, once: true };
  }
  const gate = plain(await modelStartGate(role?.source ?? null));
  return gate && { ...gate, ownLine: true };
}

// Started by the Orchestrator or an automation: nobody at the window asked
// for it, so nobody is there to answer a question about it.
function startedUnasked(id: string): boolean {
  const s = ws.state.sessions.find((x) => x.id === id);
  if (!s) return false;
  return s.ward === true || s.byQueen === true || (typeof s.spawnedBy === "string" && s.spawnedBy !== "") || !!s.automation;
}

// A new agent session on this computer first asks about Ondrel when it is
// missing or older than this app needs: null when it may start.
function ondrelRefusal(r: SessionRecord, resume: boolean): Promise<string | null> {
  if (r.kind === "shell" || r.host || resume) return Promise.resolve(null);
  return checkBeforeStart({ background: startedUnasked(r.id) });
}

// Sessions whose first start was placed on this computer's pool with a
// slot held for it: that start does not ask the pool again.
const poolChecked = new Set<string>();

export function markPoolChecked(id: string, on: boolean): void {
  if (on) poolChecked.add(id);
  else poolChecked.delete(id);
}

// An agent session that starts on this computer, whichever view started
// it, passes the pool's checks while a remote computer is the default, the
// other sessions counted. Not so when its keeper still holds its program:
// that start only attaches to what runs. Null when it may run.
async function poolRefusalAgain(r: SessionRecord): Promise<string | null> {
  if (poolChecked.delete(r.id)) return null;
  if (r.kind !== "agent" || r.host) return null;
  if (!isDriven(r)) {
    // A failed question counts as no keeper.
    const kept = await commands.keptSessions([r.id]).catch(() => []);
    if (keptIds([r.id], kept).length) return null;
  }
  const placed = await placeOnThisComputer(r.cwd, r.id);
  return "refusal" in placed ? placed.refusal : null;
}

// A refusal's toast: a model's refusal at most once a minute for the same
// session and words, the others at every refused start.
const toldAt = new Map<string, number>();
function tellRefusal(r: SessionRecord, refusal: { toast: string; once?: boolean }): void {
  if (!refusal.once) return toast(refusal.toast, { error: true });
  const key = `${r.id}\n${refusal.toast}`;
  const now = Date.now();
  if (now - (toldAt.get(key) ?? -Infinity) < 60_000) return;
  toldAt.set(key, now);
  toast(refusal.toast, { error: true });
}

// Before Claude Code starts on a host, the host's copy of its folder comes
// up to origin; the start waits for that at most 4 s and shows no answer.
async function freshenHostCopy(r: SessionRecord): Promise<void> {
  if (!r.host || !r.rcwd || !isClaude(r)) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((done) => (timer = setTimeout(done, 4000)));
  const asked = commands.hostSyncFreshen(r.host, r.rcwd).then(
    () => undefined,
    (e: unknown) => console.error("host freshen", e),
  );
  await Promise.race([asked, late]);
  clearTimeout(timer);
}

// Told once a session's first message went out with a start that succeeded.
function firstGoalSent(id: string): void {
  const v = peekView(id);
  if (!v) return;
  v.firstGoal = undefined;
  const told = v.firstSent;
  v.firstSent = undefined;
  told?.();
}

// The session's first message, kept for its next start.
export function setFirstGoal(id: string, text: string, sent?: () => void): void {
  const v = viewOf(id);
  v.firstGoal = text;
  if (sent) v.firstSent = sent;
}

export function hasBegun(id: string): boolean {
  return peekView(id)?.begun === true;
}

export function markBegun(id: string): void {
  viewOf(id).begun = true;
}

// A session restored from the stored workspace: its conversation may have
// begun in an earlier run, so a start continues it when its transcript is
// there (a new start under a conversation's id is refused by Claude Code).
export function markRestored(id: string): void {
  viewOf(id).restored = true;
}

function starterOf(first: SessionRecord, resumeWanted: () => boolean) {
  return async (size: Size) => {
    // The record as it is now: a move may have changed where it runs, and
    // going back in the conversation may have given it another one.
    const r = findRecord(first.id) ?? first;
    const extras: SpawnExtras = spawnExtras.get(r.id) ?? {};
    const seen: { role?: StartRole | null } = {};
    if (r.kind !== "shell") {
      const refusal = await startRefusal(r, seen);
      if (refusal) {
        tellRefusal(r, refusal);
        throw refusal.ownLine ? new StartNote(`\x1b[31m${refusal.text}\x1b[0m\r\n`, refusal.text) : new Error(refusal.text);
      }
    }
    const refused = hooks.startGuard(r);
    if (refused) throw new Error(refused);
    const crowded = await poolRefusalAgain(r);
    if (crowded) throw new Error(crowded);
    const v = viewOf(r.id);
    // On a host a shell that started once attaches again to what runs
    // there, and so does Claude Code still running there (before its first
    // message its conversation has no transcript); else Claude Code, there
    // as here, continues its conversation only where its transcript is.
    const resume =
      r.host && !isClaude(r)
        ? v.begun
        : isClaude(r) &&
          (r.host
            ? v.begun && ((await transcriptFound(r)) || (await runsOnHost(r)))
            : (resumeWanted() || v.restored) && (await transcriptFound(r)));
    v.resuming = !!resume;
    const withoutOndrel = await ondrelRefusal(r, !!resume);
    if (withoutOndrel) throw new Error(withoutOndrel);
    forgetAttachPlan(r.id);
    await commands.nameSession(r.id, r.name).catch(() => undefined);
    // The source that Settings says new sessions use.
    const balance = isClaude(r) && !r.host && (await startSource()) === "balance";
    // A Claude Code worker whose role writes works in its own worktree.
    const own = isClaude(r) && drivenAsClaude(r) ? await ownWorktreeFor(r, ownAsk(r, extras, resume, v.firstGoal)) : null;
    const on = own?.moved ? movedRecord(r, own.path, own.moved.claudeSessionId) : r;
    const request: SpawnArgs = {
      ...spawnRequest(on, {
        resume: resume && !own?.moved,
        prompt: own?.moved ? own.moved.prompt : v.firstGoal,
        size,
        balance,
        replay: !v.attachedHere,
        ondrel: projectMode(on.cwd),
        ...(await workerFacts(on, seen.role)),
      }),
      ...extras,
    };
    if (own) request.branch = own.branch;
    await freshenHostCopy(on);
    try {
      await spawnSession(request);
    } catch (e) {
      const text = rawErrorText(e);
      const cancelled = errorCode(e) === "cancelled";
      if (own && !(r.host && errorCode(e) === "not_connected")) await releaseAfterRefusal(r, own);
      offerHeldClear(r, e);
      // The restart's message stays for the next attempt.
      if (own?.moved?.prompt && !v.firstGoal) v.firstGoal = own.moved.prompt;
      // The core says not_connected when the host was not reached: the agent
      // may still run there.
      if (!r.host || errorCode(e) !== "not_connected") {
        if (!cancelled) giveBack(r.id);
        const failure = startFailureOf(text, r.agent ?? "claude", profileName(r.agent ?? "claude"), false);
        if (failure) showSignInFailure(r.id, failure);
        // Reached, but refused: no longer waiting for the host.
        v.reachTries = undefined;
        v.offline = false;
        throw e;
      }
      throw new StartNote(unreachableLine(hostLabelOf(r.host), awayAgain(r.id)), text, "not_connected");
    }
    if (own) keepOwnWorktree(r, own);
    v.composerBack = undefined;
    v.reachTries = undefined;
    v.offline = false;
    v.attachedHere = true;
    // The conversation exists from here on: every later start continues it.
    firstGoalSent(r.id);
    if (isClaude(r) || r.host) v.begun = true;
    const place = conversationPlace(findRecord(r.id) ?? r);
    if (place) watchConversation(place);
  };
}

// A refused start lets go of the worktree it asked for. The first start of
// a worker placed by the Orchestrator's tools in the worktree they had just
// made leaves it to them: they give it back.
function releaseAfterRefusal(r: SessionRecord, own: OwnWorktree): Promise<void> {
  if (!own.created && !own.moved && !hasBegun(r.id) && startedUnasked(r.id)) return Promise.resolve();
  return releaseOwnWorktree(r, own);
}

// What the worktree ask needs of a start: the role and branch the start
// carries, whether it continues the conversation, and its message.
function ownAsk(r: SessionRecord, extras: SpawnExtras, resume: boolean, prompt: string | undefined) {
  const role = typeof extras.role === "string" ? extras.role : r.role;
  const branch = extras.branch || undefined;
  return { role, branch, resume, prompt };
}

// The record as it starts in another folder on another conversation.
function movedRecord(r: SessionRecord, folder: string, claudeSessionId: string): SessionRecord {
  return r.host ? { ...r, rcwd: folder, claudeSessionId } : { ...r, cwd: folder, claudeSessionId };
}

// The session's terminal, made when first needed; a restored session waits
// for Enter (or Resume) instead of starting by itself. `firstStart` hears
// how the first start went once the terminal has shown it: null, or why
// it did not start. `behind`: the terminal shown now stays shown and keeps
// the keys (the session's terminal is made once it is shown).
export function ensureTerminal(r: SessionRecord, start: boolean, firstStart?: (refusal: unknown) => void, behind = false): void {
  if (terminalState(r.id)) {
    if (!behind) showTerminal(r.id);
    // A parked session starts again once it is opened, with its hook
    // settings written anew.
    if (terminalParked(r.id)) void resumeParked(r.id);
    return;
  }
  const note = start ? undefined : "\x1b[2m[press Enter to start this session again]\x1b[0m\r\n";
  const where = r.host ? hostLabelOf(r.host) : undefined;
  let starter = starterOf(r, () => hasBegun(r.id));
  if (firstStart) {
    const plain = starter;
    let tell: typeof firstStart | null = firstStart;
    starter = async (size) => {
      const told = tell;
      tell = null;
      try {
        await plain(size);
      } catch (e) {
        if (told) void startSettled(r.id).then(() => told(e ?? "it did not start"));
        throw e;
      }
      if (told) void startSettled(r.id).then(() => told(null));
    };
  }
  // A session with a conversation shows it beside its terminal.
  const layout = conversationPlace(r) ? "conversation" : undefined;
  const agent = r.kind !== "shell";
  openTerminal({ id: r.id, name: r.name, folder: r.host ? (r.rcwd ?? r.cwd) : r.cwd, starter, start, note, where, layout, agent, behind });
  if (r.kind === "shell") watchShell(r.id);
  if (r.host) watchLink(r.id);
}

async function resumeParked(id: string): Promise<void> {
  await commands.refreshSessionSettings().catch(() => undefined);
  if (terminalParked(id)) startTerminal(id);
}

// After a restart: the split, the focused session or the first one, as
// stored; false when there is no session to show. Nothing starts here: the
// person has opened nothing yet, so a restored session waits for Enter, or
// for the boot's starts.
export function showStoredPlace(): boolean {
  const split = ws.state.split;
  const ids = records().map((r) => r.id);
  const place = storedPlace(split, ws.state.focused, ids, (id) => {
    const r = findRecord(id);
    return !!r && !isDriven(r);
  });
  if (!place) return false;
  if ("session" in place) {
    showSession(place.session, false);
    return true;
  }
  const [a, b] = place.split.map((id) => findRecord(id)!);
  ensureTerminal(a, false);
  ensureTerminal(b, false);
  if (!showSplit(a.id, b.id, place.focus, split?.ratio)) return false;
  selectSession(place.split[place.focus]);
  return true;
}

// `opened`: the person opens it, which starts a restored session that has
// not started since the restart (shown at start-up, it waited for Enter).
export function showSession(id: string, opened = true): void {
  const r = findRecord(id);
  if (!r) return;
  if (isDriven(r)) {
    showAgentPane(r.id, r.acp ? { agent: r.agent ?? "", driver: "acp" } : undefined);
  } else {
    showAgentPane(null);
    ensureTerminal(r, opened && !terminalState(r.id));
    if (opened && terminalNeverStarted(r.id)) startTerminal(r.id);
  }
  selectSession(id);
}

// ------------------------------------------------------------------ driven sessions

// Claude Code in its stream mode: started without a terminal; its pane
// shows the conversation.
export async function startStream(r: SessionRecord, resume: boolean, shownBefore: PaneItem[] = []): Promise<void> {
  const v = viewOf(r.id);
  if (v.starting) return;
  const refused = hooks.startGuard(r);
  if (refused) return toast(refused, { error: true });
  v.starting = true;
  v.startError = undefined;
  resetPane(r.id, "claude", "claude-stream", shownBefore);
  requestRender();
  try {
    const seen: { role?: StartRole | null } = {};
    const refusal = await startRefusal(r, seen);
    // A refused start is the session's error, written in its pane as worded.
    if (refusal) {
      tellRefusal(r, refusal);
      v.startError = refusal.text;
      v.startErrorCode = "";
      agentFailed(r.id, refusal.text);
      paneFailed(r.id, refusal.text);
      return;
    }
    const notHere = (await ondrelRefusal(r, resume)) ?? (await poolRefusalAgain(r));
    if (notHere) {
      giveBack(r.id);
      paneFailed(r.id, notHere);
      return;
    }
    forgetAttachPlan(r.id);
    await commands.nameSession(r.id, r.name).catch(() => undefined);
    // The source that Settings says new sessions use.
    const balance = !r.host && (await startSource()) === "balance";
    const own = drivenAsClaude(r) ? await ownWorktreeFor(r, ownAsk(r, {}, resume, v.firstGoal)) : null;
    const on = own?.moved ? movedRecord(r, own.path, own.moved.claudeSessionId) : r;
    await freshenHostCopy(on);
    const request = spawnRequest(on, {
      resume: resume && !own?.moved,
      prompt: own?.moved ? own.moved.prompt : v.firstGoal,
      size: { cols: 80, rows: 24 },
      balance,
      ondrel: projectMode(on.cwd),
      ...(await workerFacts(on, seen.role)),
    });
    if (own) request.branch = own.branch;
    try {
      await spawnSession(request);
    } catch (e) {
      // A host that cannot be reached keeps what it holds.
      if (own && !(r.host && errorCode(e) === "not_connected")) await releaseAfterRefusal(r, own);
      offerHeldClear(r, e);
      throw e;
    }
    if (own) keepOwnWorktree(r, own);
    firstGoalSent(r.id);
    v.composerBack = undefined;
    v.begun = true;
  } catch (e) {
    toast(errorSentence("The session was not started", e), { error: true });
    giveBack(r.id);
    const failure = startFailureOf(rawErrorText(e), "claude", profileName("claude"), false);
    if (failure) showSignInFailure(r.id, failure);
    const p = paneState(r.id);
    if (p) p.ended = true;
  } finally {
    v.starting = false;
    requestRender();
  }
}

// The role's brief that opens an agent's first message; a brief that
// cannot be had is none.
async function acpBrief(r: SessionRecord, role: string, person: boolean): Promise<string> {
  const buildHost = r.onMac && !r.host && (await startsOnlyOnHosts()) ? await buildHostLabel() : undefined;
  return commands.roleBrief(briefRequest(r, role, { person, buildHost })).catch(() => "");
}

// Another agent program, driven over the Agent Client Protocol: at most one
// start in flight per session; its conversation shows in the pane.
async function startAcp(r: SessionRecord, resume: boolean): Promise<void> {
  const v = viewOf(r.id);
  if (v.starting) return;
  const refused = hooks.startGuard(r);
  if (refused) return toast(refused, { error: true });
  v.starting = true;
  v.parkedWhileStarting = false;
  v.startError = undefined;
  // Started again, it goes on under the conversation its pane shows.
  requestRender();
  const name = profileName(r.agent);
  const gone = () => !findRecord(r.id) || v.parkedWhileStarting;
  // A refusal of this page's own (a team stop, the role's model, the model
  // source's gate), which says itself that the session did not start: the
  // pane shows it as it stands.
  let refusedAs: string | null = null;
  try {
    const refusal = await startRefusal(r);
    if (refusal) {
      tellRefusal(r, refusal);
      refusedAs = refusal.text;
      throw new Error(refusal.text);
    }
    const notHere = (await ondrelRefusal(r, resume)) ?? (await poolRefusalAgain(r));
    if (notHere) throw new Error(notHere);
    await loadAgents();
    const notReady = acpStartRefusal(
      name,
      agentsAnswer()?.agents.find((a) => a.id === r.agent),
      r.host,
    );
    if (notReady) throw new Error(notReady);
    const canResume = agentCanResume(r.agent);
    const person = !startedUnasked(r.id);
    const brief = r.role && !resume ? await acpBrief(r, r.role, person) : undefined;
    const request = agentStartRequest(r, {
      resume,
      canResume,
      prompt: v.firstGoal,
      files: v.firstFiles ?? [],
      askAgents: ws.state.askAgents === true,
      person,
      brief,
    });
    forgetAttachPlan(r.id);
    await commands.nameSession(r.id, r.name).catch(() => undefined);
    const started = await commands.agentStart(request);
    firstGoalSent(r.id);
    v.composerBack = undefined;
    v.firstFiles = undefined;
    // Closed or parked while it started: it ends again.
    if (gone()) return void agentStop(r.id).catch(() => undefined);
    const rec = ws.state.sessions.find((s) => s.id === r.id);
    if (rec && started.agent_session_id && started.agent_session_id !== rec.claudeSessionId) {
      rec.claudeSessionId = started.agent_session_id;
      persistNow();
    }
  } catch (e) {
    const text = rawErrorText(e);
    if (gone() || errorCode(e) === "cancelled") return;
    // Its first message may fail after its agent started: the agent runs on,
    // and only one that does not keeps the error as why it did not start.
    if (!paneAgentRuns(r.id)) {
      v.startError = text;
      v.startErrorCode = errorCode(e);
    }
    agentFailed(r.id, text);
    giveBack(r.id);
    paneFailed(r.id, text === refusedAs ? text : `Could not start ${name}: ${text}`);
    const signIn = startFailureOf(text, r.agent ?? "", name, false);
    if (signIn) showSignInFailure(r.id, signIn);
  } finally {
    v.starting = false;
    requestRender();
  }
}

export function startDriven(r: SessionRecord, resume: boolean): Promise<void> {
  return r.acp ? startAcp(r, resume) : startStream(r, resume);
}

export function streamState(r: SessionRecord): "starting" | "running" | "ended" {
  if (peekView(r.id)?.starting) return "starting";
  const p = paneState(r.id);
  return !p || p.ended ? "ended" : "running";
}

export function sessionState(r: SessionRecord) {
  return isDriven(r) ? streamState(r) : terminalState(r.id);
}

// The Ondrel mode the person chose for the project of a folder, if any.
function projectMode(cwd: string): "hybrid" | "replace" | null {
  const ps = ws.state.projects.filter((p): p is Record<string, unknown> & { root: string } => typeof p.root === "string");
  const root = projectOf(
    cwd,
    ps.map((p) => ({ root: p.root, name: p.root })),
  );
  const mode = ps.find((p) => p.root === root)?.ondrel;
  return mode === "hybrid" || mode === "replace" ? mode : null;
}
