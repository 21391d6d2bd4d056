// What other features ask of the sessions view: the done and snoozed
// sessions, starts for the Orchestrator and hand-overs, and the sessions
// whose keepers kept running while the app was closed.
import { nav, requestRender, selectSession } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { CommandError, type ErrorCode, errorCode, rawErrorText } from "../../core/errors";
import type { SpawnExtras } from "../../core/commands";
import { hasBridge } from "../../core/ipc";
import { paneState, showAgentPane, whenPaneEnded } from "../agent_pane/view";
import { projects } from "../project/view";
import { agentPrompt, agentStop } from "../agent_view/commands";
import { agentView, forgetWait } from "../agent_view/view";
import { stores } from "../../core/stores";
import {
  closeTerminal,
  endSessionProgram,
  forgetShells,
  killTerminal,
  reopenShell,
  restartTerminal,
  shellRecords,
  startSettled,
  startTerminal,
  terminalEnded,
  terminalHoldsTyped,
  terminalParked,
  terminalState,
  typeInto,
} from "../terminals/view";
import * as commands from "./commands";
import { resumedInPlace } from "./closed";
import { announceClosing, closeSession, dropRefused, restartOnConversation } from "./closing";
import { closeWorktree } from "./worktrees";
import { projectAgentOf, projectOf } from "./groups";
import { hostStartRefusal } from "./hosts";
import { bootStartOrder, isClaude, isDriven, keptIds, lifecycleState, withRecent, type SessionRecord } from "./logic";
import { findRecord, profiles, recordOf, records, shownSession, stored } from "./records";
import {
  ensureTerminal,
  hasBegun,
  markBegun,
  markPoolChecked,
  markRestored,
  sessionState,
  setFirstGoal,
  showSession,
  spawnExtras,
  startDriven,
} from "./starts";
import { peekView, viewOf } from "./session_state";
import { submitTo } from "./submit";

// The Orchestrator's restored sessions, which her feature starts (once
// she can): whether each runs on a host, belongs to her default
// conversation, and how it starts.
interface QueenBootSession {
  id: string;
  host: boolean;
  main: boolean;
  start: () => void;
}
let queenBootSessions: () => QueenBootSession[] = () => [];
export function setQueenBootSessions(fn: () => QueenBootSession[]): void {
  queenBootSessions = fn;
}

// After a restart the sessions start again one after another, 350 ms
// apart, in the background: first the Orchestrator's default conversation
// and those that were busy, then every other session on this computer
// whose keeper still runs (hers too), in the stored order, and last the
// Shell view's shells that their keepers still hold. Each attaches to its
// keeper, so its program kept running while the app was closed.
export async function reattachKeptSessions(): Promise<void> {
  if (!hasBridge()) return;
  const local = records();
  const hers = new Map(queenBootSessions().map((q) => [q.id, q]));
  const shells = shellRecords();
  if (!local.length && !hers.size && !shells.length) return;
  const localIds = new Set(local.map((r) => r.id));
  const ids = ws.state.sessions.map((x) => x.id).filter((id): id is string => typeof id === "string" && (localIds.has(id) || hers.has(id)));
  const onHost = (id: string) => (hers.has(id) ? hers.get(id)!.host : !!findRecord(id)?.host);
  // A host session's keeper runs on its host: only this computer's are asked.
  const asked = [...ids.filter((id) => !onHost(id)), ...shells.map((r) => r.id)];
  const shellIds = shells.map((r) => r.id);
  // An error counts as none kept (nothing is forgotten for it); with
  // nothing to ask, nothing is asked.
  const answer = asked.length ? await commands.keptSessions(asked).catch(() => null) : [];
  const kept = new Set(keptIds(asked, answer));
  if (answer) forgetShells(shellIds.filter((id) => !kept.has(id)));
  // A program that did not outlive the restart here starts again (a host's
  // goes on there): what it asked is gone with it. An error counts as none
  // kept here too, and forgets nothing.
  if (answer) for (const r of local) if (!r.host && !kept.has(r.id)) forgetWait(r.id);
  for (const r of local) if (kept.has(r.id)) viewOf(r.id).keeperHolds = true;
  const first = new Set([...stores.lazyBusy(), ...[...hers.values()].filter((q) => q.main).map((q) => q.id)]);
  const order = bootStartOrder(ids, kept, first);
  // Each start answers whether it started anything (the next one waits).
  const starts: Array<() => boolean> = [];
  const logged = (started: Promise<void> | void) => void Promise.resolve(started).catch((e: unknown) => console.error("boot start", e));
  for (const id of order)
    starts.push(() => {
      if (!parked(id)) return false;
      const q = hers.get(id);
      if (q) {
        q.start();
        return true;
      }
      const r = findRecord(id);
      if (!r) return false;
      logged(startAgain(r));
      return true;
    });
  for (const r of shells)
    if (kept.has(r.id))
      starts.push(() => {
        reopenShell(r);
        return true;
      });
  let spaced = false;
  for (const run of starts) {
    if (spaced) await new Promise((done) => setTimeout(done, 350));
    try {
      spaced = run();
    } catch (e) {
      console.error("boot start", e);
      spaced = true;
    }
  }
}

// Not started in this page yet, or ended.
function parked(id: string): boolean {
  const state = terminalState(id);
  return !state || state === "ended";
}

// Starts a restored session once; a start error is only logged.
async function startAgain(r: SessionRecord): Promise<void> {
  // Opened meanwhile, it waits for Enter: it starts all the same.
  if (terminalState(r.id)) startTerminal(r.id);
  // It opens behind the terminal the person may be typing in: that one
  // stays shown and keeps the keys.
  else ensureTerminal(r, true, undefined, true);
  await startSettled(r.id);
  viewOf(r.id).keeperHolds = false;
  requestRender();
}

// What the done and snoozed sessions need of this view: the live sessions,
// a session's stored record, ending one and bringing one back from its
// record, and a control of their own in the session head.
// Sessions closed to come back later: their worktree is not given back.
const setAside = new Set<string>();

// Whether a closed session was set aside; asked once, as it closes.
export function takeSetAside(id: string): boolean {
  return setAside.delete(id);
}

export const sessionLifecycle = {
  // Why a Claude Code session cannot start on the host now (its probe, as
  // the composer asks it before a start there), or null.
  hostRefusal(alias: string): Promise<string | null> {
    return hostStartRefusal(alias, "claude");
  },
  // `state` is the terminal's; `activity` what its agent is doing while it
  // runs (working, waiting for an answer or an approval, idle, done). With
  // the branch of a session that works on one of its own, and whether its
  // agent left work going on in the background.
  live(): Array<{
    id: string;
    name: string;
    cwd: string;
    state: string;
    activity: string;
    branch?: string;
    busy: boolean;
    parked: boolean;
    said: string;
  }> {
    return records().map((r) => {
      const agent = agentView(r.id);
      const pane = isDriven(r) ? paneState(r.id) : undefined;
      const activity = lifecycleState(
        sessionState(r) ?? "ended",
        agent?.state ?? null,
        pane ? { working: pane.working === true, asks: pane.ask?.kind ?? null } : null,
      );
      const branch = ws.state.sessions.find((s) => s.id === r.id)?.branch;
      return {
        id: r.id,
        name: r.name,
        cwd: r.cwd,
        state: terminalState(r.id) ?? "ended",
        activity,
        ...(typeof branch === "string" && branch ? { branch } : {}),
        busy: !!agent && (agent.background || agent.subagents > 0),
        parked: terminalParked(r.id),
        // Its agent's last words.
        said: agent?.said ?? "",
      };
    });
  },
  // The project a folder lies in, its worktrees included: its root and the
  // label the sessions view shows; null outside every project.
  project(folder: string): { root: string; label: string } | null {
    const all = projects();
    const root = projectOf(folder, all);
    const p = root === null ? undefined : all.find((x) => x.root === root);
    return p ? { root: p.root, label: p.name } : null;
  },
  record(id: string): Record<string, unknown> | null {
    return ws.state.sessions.find((s) => s.id === id) ?? null;
  },
  // A driven session is parked: an agent that is still starting is stopped
  // again once its start is over.
  markParked(id: string): void {
    const v = peekView(id);
    if (v?.starting) v.parkedWhileStarting = true;
  },
  // The session on screen: its pane, else its terminal.
  current(): string | null {
    return nav.view === "session" ? shownSession() : null;
  },
  close(id: string): void {
    if (terminalState(id)) return closeTerminal(id);
    const rec = ws.state.sessions.find((s) => s.id === id);
    const aside = setAside.delete(id);
    if (!rec || aside || typeof rec.branch !== "string" || !rec.branch) return closeSession(id);
    // A worker without a terminal (a chat, or a restored session never
    // opened) has its program ended here, and its worktree given back once
    // it has, as its window's Close does.
    const r = findRecord(id);
    announceClosing(id);
    const ended = Promise.all([r && isDriven(r) ? agentStop(id).catch(() => null) : null, endSessionProgram(id)]);
    closeSession(id);
    void closeWorktree(rec, ended);
  },
  // Closed to come back later (done or snoozed): its worktree stays for it.
  setAside(id: string): void {
    setAside.add(id);
    this.close(id);
  },
  // Settles once the program of a closed session has ended.
  ended(id: string): Promise<void> {
    return terminalEnded(id);
  },
  refusal(rec: Record<string, unknown>): string | null {
    if (!recordOf(rec)) return "Its record cannot be read.";
    if (findRecord(rec.id as string)) return "It is in the list already.";
    return null;
  },
  // Back in the list and started again on its conversation, behind the
  // view the person is on: the selection and the keyboard focus stay where
  // they are. The answer is null, or why it cannot start again (its folder
  // on this computer is gone).
  async restore(rec: Record<string, unknown>): Promise<string | null> {
    const r = recordOf(rec);
    if (!r) return "Its record cannot be read.";
    if (!r.host && !(await commands.isFolderHere(r.cwd))) return `${r.cwd} is not a folder on this computer any more.`;
    // Set aside a moment ago, its program may still be ending.
    await terminalEnded(r.id);
    if (findRecord(r.id)) return "It is in the list already.";
    ws.state.sessions.push(stored(r));
    resumedInPlace(r.id);
    persist();
    // Its conversation began before it was set aside: the start continues it.
    if (r.host) markBegun(r.id);
    else markRestored(r.id);
    if (isDriven(r)) void startDriven(r, true);
    else ensureTerminal(r, true, undefined, true);
    requestRender();
    return null;
  },
  open(id: string): void {
    showSession(id);
  },
  // A session started for someone else (the Orchestrator): stored with the
  // record's own fields, started with its goal, behind the shown view.
  // With `told`, a first start that is refused takes the session off the
  // list again, and `told` hears null once it runs, else why it did not.
  // A session of the project's agent program in a folder, named and
  // started with its first message, then opened; `told` hears null once it
  // runs, else why not.
  startAgent(folder: string, name: string, prompt: string, told: (refusal: string | null) => void): boolean {
    const id = crypto.randomUUID();
    const agent = projectAgentOf(folder, ws.state.projects, ws.state.defaultAgent);
    // An agent over ACP starts in the app's chat; the others in a terminal.
    const rec = {
      id,
      name,
      kind: "agent",
      agent,
      cwd: folder,
      ...(profiles.find((p) => p.id === agent)?.driver === "acp" ? { acp: true } : { claudeSessionId: crypto.randomUUID() }),
    };
    if (!this.startInBackground(rec, prompt, {}, told)) return false;
    this.open(id);
    return true;
  },
  // `poolChecked`: its place on this computer's pool was checked and a slot
  // is held for it, so its first start does not check the pool again.
  // `files`: the paths of the files attached to its first message, which a
  // session over ACP gets beside the prompt.
  startInBackground(
    rec: Record<string, unknown>,
    prompt: string,
    extras: SpawnExtras,
    told?: (refusal: string | null, code?: ErrorCode | "") => void,
    opts: { poolChecked?: boolean; files?: string[] } = {},
  ): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id)) return false;
    ws.state.sessions.push(rec);
    if (prompt.trim()) setFirstGoal(r.id, prompt);
    if (r.acp && opts.files?.length) viewOf(r.id).firstFiles = opts.files;
    spawnExtras.set(r.id, extras);
    markPoolChecked(r.id, opts.poolChecked === true);
    persist();
    const firstStart = told
      ? (e: unknown) => {
          markPoolChecked(r.id, false);
          if (e === null) return told(null);
          dropRefused(r.id);
          told(rawErrorText(e) || "it did not start", errorCode(e));
        }
      : undefined;
    // An agent over ACP (or Claude Code's stream) runs in its chat, with
    // no terminal to open behind the shown one.
    if (isDriven(r)) {
      void startDriven(r, false).then(() => {
        const v = peekView(r.id);
        const why = v?.startError;
        firstStart?.(why === undefined ? null : new CommandError(why, v?.startErrorCode ?? ""));
      });
      requestRender();
      return true;
    }
    // Behind the shown view: the selection stays where the person had it.
    const selected = nav.selected;
    const focused = ws.state.focused;
    try {
      ensureTerminal(r, true, firstStart, true);
    } finally {
      nav.selected = selected;
      if (ws.state.focused !== focused) {
        ws.state.focused = focused;
        persist();
      }
      requestRender();
    }
    return true;
  },
  // A session the person asked for elsewhere (a hand-over, a team-chat
  // message): stored and started with its first message, in a terminal or
  // in its pane, and shown when `show` holds (the caller waited on answers
  // and the person may have moved on meanwhile: then it starts behind the
  // shown view); `sent` is told once a start took the message, `refused`
  // with the error when its first start failed.
  startShown(rec: Record<string, unknown>, prompt: string, show: boolean, sent?: () => void, refused?: (e: unknown) => void): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id)) return false;
    ws.state.sessions.push(rec);
    if (prompt.trim()) setFirstGoal(r.id, prompt, sent);
    if (!r.host) ws.state.recentCwds = withRecent(ws.state.recentCwds, r.cwd);
    persist();
    if (isDriven(r)) {
      if (show) showAgentPane(r.id);
      void startDriven(r, false).then(() => {
        const v = peekView(r.id);
        if (v?.startError !== undefined) refused?.(new CommandError(v.startError, v.startErrorCode ?? ""));
      });
    } else {
      if (show) showAgentPane(null);
      ensureTerminal(r, true, refused && ((e) => void (e !== null && refused(e))), !show);
    }
    if (show) selectSession(r.id);
    else requestRender();
    return true;
  },
  // The first message of a stored session that has not started in this
  // page (one restored after a reload), for its next start; false when it
  // is not there or has started.
  giveFirstMessage(id: string, text: string, sent: () => void): boolean {
    if (!findRecord(id) || hasBegun(id) || (terminalState(id) && terminalState(id) !== "ended") || paneState(id)) return false;
    setFirstGoal(id, text, sent);
    return true;
  },
  // Stops the session and starts it again; a Claude Code session resumes
  // its conversation, in a terminal or its chat, and an agent over ACP
  // loads its own. False when it did not start.
  async restart(id: string): Promise<boolean> {
    const r = findRecord(id);
    if (!r) return false;
    const started = await (async () => {
      if (isClaude(r) && r.claudeSessionId) return restartOnConversation(id, r.claudeSessionId);
      if (isDriven(r)) {
        await agentStop(id).catch(() => undefined);
        await whenPaneEnded(id, 15_000);
        await startDriven(r, r.acp === true || hasBegun(id));
        return paneState(id)?.ended === false;
      }
      await killTerminal(id, false, true);
      requestRender();
      return restartTerminal(id);
    })();
    if (started) resumedInPlace(id);
    return started;
  },
  // A closed conversation resumed for someone else, behind the shown view.
  resumeInBackground(rec: Record<string, unknown>): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id) || !r.claudeSessionId) return false;
    ws.state.sessions.push(rec);
    ws.state.recentCwds = withRecent(ws.state.recentCwds, r.cwd);
    persist();
    markBegun(r.id);
    ensureTerminal(r, true, undefined, true);
    requestRender();
    return true;
  },
  // A parked session started again behind the shown view (its hook
  // settings written anew), waited for up to 30 s while it starts; true
  // once it runs.
  async wake(id: string): Promise<boolean> {
    const r = findRecord(id);
    if (!r) return false;
    if (isDriven(r)) {
      if (sessionState(r) === "ended") await startDriven(r, true);
      return sessionState(r) !== "ended";
    }
    if (terminalParked(id)) {
      await commands.refreshSessionSettings().catch(() => undefined);
      startTerminal(id);
    }
    await Promise.race([startSettled(id), new Promise((done) => setTimeout(done, 30_000))]);
    return terminalState(id) === "running";
  },
  // A message as the session's next turn: a prompt to an agent in its
  // chat (the Orchestrator's too), else one bracketed paste into its
  // terminal and Enter after it.
  async sendMessage(id: string, text: string): Promise<void> {
    const r = this.record(id);
    if (r && isDriven(r)) return agentPrompt(id, text);
    await typeInto(id, `\x1b[200~${text}\x1b[201~`);
    await new Promise((done) => setTimeout(done, 120));
    await typeInto(id, "\r");
  },
  // A message sent as the person sends one: a prompt to an agent in its
  // chat, else pasted into its terminal and submitted (on a host through
  // tmux), then followed until the agent takes it; the person is told when
  // it stays in the input.
  sendAsTyped(id: string, text: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return Promise.reject(new Error("no such session"));
    return isDriven(r) ? agentPrompt(id, text) : submitTo(r, text);
  },
  // Types into a session's terminal (a message is pasted, then submitted).
  type(id: string, data: string): Promise<void> {
    return typeInto(id, data);
  },
  // Whether words typed into the session's terminal may wait at its prompt.
  holdsTyped(id: string): boolean {
    return terminalHoldsTyped(id);
  },
  // Sends a message to the session as the person would type it: through
  // tmux for a session on a host.
  submit(id: string, text: string): Promise<void> {
    const r = findRecord(id);
    return r ? submitTo(r, text) : Promise.reject(new Error("no such session"));
  },
};
