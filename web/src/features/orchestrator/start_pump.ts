// The working-session budget in the page: the gate a start passes, the
// queue of starts waiting for a free slot with the pump that starts them,
// and the orchestrator log that keeps her starts from running twice and
// survives a restart.
import { persist, ws } from "../../app/state";
import {
  BudgetRefusal,
  OrchestratorLog,
  StartGate,
  StartQueue,
  ageText,
  findStartEffect,
  normaliseSettings,
  resumeRoom,
  type QueuedStart,
  type StartTrace,
} from "./budget";
import * as commands from "./commands";
import type { QueenInbox } from "./conversations";
import type { ToolFn } from "./executor";
import { logbook, toolProject } from "./page_ports";
import { wardConversationOf, wardSessions } from "./page_state";
import { conversations, type Obj, sessionOfConversation, str, titleOf } from "./queen_store";
import type { makeSessionTools } from "./tools";

export interface Starts {
  settings: () => ReturnType<typeof normaliseSettings>;
  gate: StartGate;
  queue: StartQueue;
  saveQueue: () => void;
  log: OrchestratorLog;
  // The stored log, read at boot: calls that write it wait for it, even
  // those that come before the boot reads it.
  loaded: Promise<void>;
  logLoaded: () => void;
  pump: () => Promise<void>;
  // Whether a limited session may go on: one that works for one of her
  // conversations needs a slot of that conversation's budget.
  room: (key: string) => boolean;
  // Made after the budget: the session tools, the start on a task as the
  // log runs it, and the whole tool table the queued starts go through.
  sessionTools: ReturnType<typeof makeSessionTools> | null;
  startOnTask: ToolFn | null;
  tools: Record<string, ToolFn> | null;
}

export function makeStarts(inbox: QueenInbox): Starts {
  const settings = () => normaliseSettings(ws.state.carried.pacemaker);
  const open = () =>
    conversations()
      .filter((c) => !c.archived)
      .map((c) => c.id);
  const gate = new StartGate(wardSessions, settings, open, () => Date.now());
  const queue = new StartQueue(() => Date.now());
  let logLoaded: () => void = () => undefined;
  const loaded = new Promise<void>((done) => (logLoaded = done));
  const s: Starts = {
    settings,
    gate,
    queue,
    saveQueue: () => {
      ws.state.carried.startQueue = queue.entries;
      persist();
    },
    log: null as unknown as OrchestratorLog,
    loaded,
    logLoaded,
    pump: async () => undefined,
    room: (key) => {
      const conv = wardConversationOf(key);
      if (!conv) return true;
      return resumeRoom(conv, titleOf(conv), key, gate.sessions(), settings(), open(), Date.now());
    },
    sessionTools: null,
    startOnTask: null,
    tools: null,
  };
  s.log = makeLog(s);
  let pumping = false;
  let again = false;
  s.pump = async () => {
    if (pumping) {
      again = true;
      return;
    }
    pumping = true;
    try {
      do {
        again = false;
        await pumpPass(s, inbox);
      } while (again);
    } finally {
      pumping = false;
    }
  };
  return s;
}

function makeLog(s: Starts): OrchestratorLog {
  return new OrchestratorLog({
    now: () => Date.now(),
    save: async (json) => {
      await commands.orchestratorSave(json);
    },
    run: (tool, args, lc) => {
      if (tool === "cloud_start_on_task" && s.startOnTask)
        return s.startOnTask(args, { ...(lc.call ?? { fromQueen: false }), ...(lc.queued ? { queued: lc.queued } : {}) });
      return s.sessionTools ? s.sessionTools.run(tool, args, lc) : Promise.reject(new Error("The session tools are not ready yet."));
    },
    reconcile: ({ tool, args, ctx }) => {
      const traces: StartTrace[] = ws.state.sessions
        .filter((x) => x.queen !== true)
        .map((x) => ({
          id: str(x.id),
          name: str(x.name),
          cwd: str(x.cwd),
          ...(str(x.role) ? { role: str(x.role) } : {}),
          ...(str(x.agent) ? { agent: str(x.agent) } : {}),
          ...(str(x.branch) ? { branch: str(x.branch) } : {}),
          ...(typeof x.task === "number" ? { task: x.task } : {}),
          byAgent: x.ward === true || !!x.spawnedBy,
        }));
      return findStartEffect(tool, args, ctx, traces, tool === "cloud_start_on_task" ? (ctx.project ?? taskProjectRoot(args)) : null);
    },
    sessionLives: (key) => ws.state.sessions.some((x) => x.id === key),
  });
}

// The project folder a task start names, or null when it names none.
function taskProjectRoot(args: Record<string, unknown>): string | null {
  try {
    return toolProject(args.project ?? args.vault).root;
  } catch {
    return null;
  }
}

// One pass over the queue: starts that waited a day are dropped, and each
// conversation's starts go in order while the budget lets them.
async function pumpPass(s: Starts, inbox: QueenInbox): Promise<void> {
  const { queue, gate, saveQueue } = s;
  const now = Date.now();
  // The workspace is saved only when the queue changes: a pass that finds
  // nothing to do writes nothing.
  for (const e of [...queue.entries])
    if (now - e.at > 24 * 3600_000) {
      queue.remove(e.id);
      saveQueue();
      // An automation's entry reports to the automations, not to her.
      if (e.tool === "automation") continue;
      tell(
        inbox,
        e.conv,
        `Queued start “${e.label}” (${e.id}) was dropped: it waited ${ageText(now - e.at, false)} for a free slot. Start it again if it is still wanted.`,
        "message",
        "queen.queued_dropped",
        e.label,
      );
    }
  const blocked = new Set<string>();
  for (;;) {
    const e: QueuedStart | undefined = queue.nextToStart(blocked);
    if (!e) break;
    if (!gate.check(e.conv, titleOf(e.conv)).ok) {
      blocked.add(e.conv);
      continue;
    }
    queue.remove(e.id);
    saveQueue();
    try {
      const session = sessionOfConversation(e.conv);
      const start = e.tool === "cloud_start_on_task" ? s.tools!.cloud_start_on_task! : s.sessionTools!.tools.cloud_start_session!;
      const answer = (await start(e.args, { fromQueen: true, caller: session ? str(session.id) : undefined, queued: e.conv })) as Obj;
      // A start answers the new session's key; a hand-over to a running
      // session names it (with its key only when a slot was involved).
      const name = str(answer?.started) || str(answer?.given_to);
      const key =
        str(answer?.key) || (answer?.given_to ? str(ws.state.sessions.find((x) => x.name === answer.given_to && !x.queen)?.id) : "");
      if (!key) throw new Error(answer?.queued ? "it was queued again" : "the start gave no session");
      tell(
        inbox,
        e.conv,
        `Queued start “${e.label}” (${e.id}) started as session “${name}” (${key}); queued ${ageText(Date.now() - e.at)}.`,
        "note",
        "queen.queued_started",
        name,
      );
    } catch (err) {
      if (err instanceof BudgetRefusal) {
        queue.putBack(e);
        saveQueue();
        blocked.add(e.conv);
        continue;
      }
      tell(
        inbox,
        e.conv,
        `Queued start “${e.label}” (${e.id}) did not start: ${err instanceof Error ? err.message : String(err)}`,
        "message",
        "queen.queued_dropped",
        e.label,
      );
    }
  }
}

function tell(inbox: QueenInbox, conv: string, text: string, kind: "note" | "message", entry: string, session: string): void {
  inbox.wake(conv, text, kind);
  logbook(entry, {
    conv,
    by: "Sessions waiting to start",
    summary: `${conversations().find((c) => c.id === conv)?.title ?? "An Orchestrator conversation"}: ${text}`,
    session,
  });
}
