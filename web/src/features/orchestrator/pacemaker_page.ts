// The plan pacemaker in the page: a minute loop over the Orchestrator's
// conversations, reading their sessions and the working-session budget.
// The plan items are the shared tasks of the app's projects as the task
// views last read them.
import { persist, scheduler, ws } from "../../app/state";
import { dueAt } from "../agent_view/limits";
import { agentLimit, agentView } from "../agent_view/view";
import { remoteInterruptIfFrozen } from "../sessions/commands";
import { peekView } from "../sessions/session_state";
import { sessionLifecycle } from "../sessions/view";
import { terminalLastOutput, terminalState } from "../terminals/view";
import { agentCancel } from "../agent_view/commands";
import type { StartGate, StartQueue } from "./budget";
import type { QueenInbox } from "./conversations";
import {
  type PaceSession,
  type PlanTask,
  Pacemaker,
  holdText,
  interruptHung,
  normaliseConwip,
  paceMemoryDoc,
  planScopeMatches,
} from "./pacemaker";
import { holdInForce, isMasterplan, readHold, readPlanScope } from "./budget_tool";
import { wardConversationOf } from "./page_state";

type Obj = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");

export interface PacemakerPageDeps {
  // The app's projects: name, root, whether each is shared (null while
  // its cloud status is unknown) and whether its task list is known.
  projects(): Array<{ name: string; root: string; shared: boolean | null; tasksKnown: boolean }>;
  // The shared tasks of the projects whose lists are known; null when none is.
  tasks(): PlanTask[] | null;
  // The kept conversation record (for Masterplan).
  conversation(conv: string): { title: string; named: "person" | "queen" } | undefined;
  // The providers of the agents that are set up.
  providers(): string[];
  // Reads the cloud state of these projects (all when none is named) again.
  refresh(projects: string[]): void;
  // Her conversation is being compacted (busy, not hung).
  compacting?(conv: string): boolean;
  conversations(): Array<{ id: string; title: string }>;
  queenSession(conv: string): Obj | null;
  gate: StartGate;
  queue: StartQueue;
  total(): number;
  inbox: QueenInbox;
  logbook(kind: string, fields: Obj): void;
}

export function installPacemaker(d: PacemakerPageDeps): { start(): void; dueAt(conv: string): number | null } {
  // When each ward entered its present state, as the loop saw it.
  const since = new Map<string, { state: string; at: number }>();
  const settings = () => (ws.state.carried.pacemaker ?? {}) as Obj;
  const pace = new Pacemaker({
    now: () => Date.now(),
    tickMin: () => {
      const v = settings().tickMin;
      return typeof v === "number" && Number.isFinite(v) ? Math.min(240, Math.max(5, Math.round(v))) : 20;
    },
    conwip: () => normaliseConwip(settings().conwip),
    conversations: d.conversations,
    queen: (conv) => {
      const s = d.queenSession(conv);
      if (!s) return null;
      const id = str(s.id);
      const term = terminalState(id);
      const state = term === "starting" ? "starting" : (agentView(id)?.state ?? "idle");
      const waiting = d.inbox.waiting(conv);
      // Her turn's start and her last output keep a long turn from counting as hung.
      const v = agentView(id);
      const turnStart = v && v.state === "working" && v.since > 0 ? v.since : undefined;
      const lastOutput = Math.max(terminalLastOutput(id), peekView(id)?.lastOutput ?? 0) || undefined;
      return {
        state,
        ...(turnStart ? { turnStart } : {}),
        ...(lastOutput ? { lastOutput } : {}),
        ...(d.compacting?.(conv) ? { compacting: true } : {}),
        ...(waiting ? { inboxWaiting: waiting } : {}),
      };
    },
    sessions: (conv) => {
      const now = Date.now();
      const out: PaceSession[] = [];
      for (const s of ws.state.sessions) {
        // Her wards and the helpers they started.
        if (s.queen === true || wardConversationOf(str(s.id)) !== conv) continue;
        const id = str(s.id);
        const limit = agentLimit(id);
        const limitUntil = limit && !limit.ended ? dueAt(limit) : undefined;
        const term = terminalState(id);
        const state = term === "ended" || !term ? "exited" : (agentView(id)?.state ?? "starting");
        if (state === "exited") continue;
        const held = since.get(id);
        if (!held || held.state !== state) since.set(id, { state, at: now });
        // Since when it is in its state, as its conversation view knows it.
        const v = agentView(id);
        out.push({
          key: id,
          name: str(s.name) || id,
          state,
          since: v && v.state === state && v.since > 0 ? v.since : since.get(id)!.at,
          ...(s.role ? { role: str(s.role) } : {}),
          ...(state === "limited" || (limitUntil !== undefined && limitUntil > now)
            ? {
                limited: true,
                ...(limitUntil !== undefined ? { limitUntil } : {}),
                ...(limit?.provider ? { limitProvider: limit.provider } : {}),
              }
            : {}),
        });
      }
      // And the starts the gate holds a slot for, not yet sessions.
      for (const g of d.gate.sessions())
        if (g.conv === conv && g.name === "(starting)" && !out.some((x) => x.key === g.key))
          out.push({ key: g.key, name: "(starting)", state: "starting", since: g.since ?? now });
      return out;
    },
    // Free slots leave room for the starts already queued: this
    // conversation's own, and the others' as far as their shares reach.
    slots: (conv) => {
      const v = d.gate.check(conv, conv);
      const total = d.total();
      let others = 0;
      for (const c of d.conversations()) {
        const waiting = c.id === conv ? 0 : d.queue.pending(c.id);
        if (!waiting) continue;
        const o = d.gate.check(c.id, c.title);
        others += Math.min(waiting, Math.max(0, o.share - o.usage));
      }
      const free = Math.max(0, Math.min(v.share - v.usage, total - v.global - others) - d.queue.pending(conv));
      return { usage: v.usage, share: v.share, free, global: v.global, total };
    },
    tasks: d.tasks,
    inScope: (conv, t) => {
      const scope = readPlanScope(((settings().scopes ?? {}) as Obj)[conv]);
      return !!scope && planScopeMatches(scope as Parameters<typeof planScopeMatches>[0], t);
    },
    scope: (conv) => {
      const scope = readPlanScope(((settings().scopes ?? {}) as Obj)[conv]);
      if (!scope) return null;
      return { projects: Array.isArray(scope.projects) ? (scope.projects as string[]) : [], json: JSON.stringify(scope) };
    },
    projects: d.projects,
    masterplan: (conv) => isMasterplan(d.conversation(conv) ? { id: conv, ...d.conversation(conv)! } : undefined),
    otherProvider: (limited) => d.providers().some((p) => !limited.includes(p)),
    refresh: d.refresh,
    hold: (conv) => {
      const raw = ((settings().holds ?? {}) as Obj)[conv];
      let hold: { reason?: string; until?: string } | null = null;
      try {
        hold = holdInForce(raw === true ? {} : raw, Date.now()) ? readHold(raw) : null;
      } catch {
        hold = null;
      }
      const on = settings().allOn === true || ((settings().ticking ?? {}) as Obj)[conv] === true;
      return holdText({ hold, on });
    },
    // A task already waiting in this conversation's start queue.
    queued: (conv, t) =>
      d.queue.entries.some((e) => {
        if (e.conv !== conv || e.tool !== "cloud_start_on_task") return false;
        const n = /^(?:task\s*)?#?\s*(\d+)$/i.exec(String(e.args.task ?? "").trim());
        const project = String(e.args.project ?? e.args.vault ?? "")
          .trim()
          .toLowerCase();
        return !!n && Number(n[1]) === t.number && (project === t.root.toLowerCase() || project === t.project.toLowerCase());
      }),
    wake: (conv, text) => void d.inbox.wake(conv, text, "note"),
    interrupt: (conv) =>
      interruptHung(d.queenSession(conv), () => d.inbox.flush(conv), {
        cancel: agentCancel,
        type: (id, text) => sessionLifecycle.type(id, text),
        frozen: remoteInterruptIfFrozen,
        later: (fn, ms) => void setTimeout(fn, ms),
      }),
    logbook: d.logbook,
    save: (memory) => {
      ws.state.carried.queenPace = paceMemoryDoc(memory);
      persist();
    },
  });
  return {
    dueAt: (conv) => pace.dueAt(conv),
    start: () => {
      pace.load(ws.state.carried.queenPace);
      scheduler.every("pacemaker", 60_000, () => pace.loop(), { hidden: "run" });
    },
  };
}
