// `cloud_start_on_task` within the working-session budget: a new session
// started for an Orchestrator conversation (or replayed from its start queue) takes
// a slot of that conversation, and so does waking a parked ward of hers to
// give it the task; at the share or the total it is queued, as
// cloud_start_session is, and starts by itself when a slot frees.
import { BudgetRefusal, type StartGate, type StartQueue, queuedStart } from "./budget";
import type { CallContext, ToolFn } from "./executor";

export interface TaskStartDeps {
  start: ToolFn;
  // Throws what the start would refuse before it takes a slot: a call that
  // must fail fails at once instead of waiting in the queue first.
  check(args: Record<string, unknown>, ctx: CallContext): Promise<unknown>;
  // The parked ward of an Orchestrator conversation that `session` names,
  // with that conversation; null for any other session.
  parkedWard?(session: string): { key: string; conv: string } | null;
  gate: Pick<StartGate, "reserve" | "settle" | "release" | "holds">;
  queue: Pick<StartQueue, "pending" | "enqueue">;
  conversationOf(session: string | undefined): string | null;
  title(conv: string): string;
  // Told after a start joined the queue; resolves when its pass is over.
  pump(): void | Promise<void>;
  // The id of a new session.
  uuid(): string;
  // The arguments with the project they name as its folder, as a queued
  // start keeps them.
  resolved?(args: Record<string, unknown>): Record<string, unknown>;
  // Adds a session she started to the worker round of its folder.
  joinRound?(folder: string, member: { key: string; name: string }): void;
}

export function budgetedTaskStart(d: TaskStartDeps): ToolFn {
  const queued = (conv: string, args: Record<string, unknown>, why: string) =>
    queuedStart(d.queue, d.pump, conv, "cloud_start_on_task", d.resolved ? d.resolved(args) : args, why);
  return async (args, ctx: CallContext) => {
    const giving = typeof args.session === "string" && args.session.trim() !== "";
    const slotted = !ctx.worker && (ctx.fromQueen || !!ctx.queued);
    if (!slotted) return d.start(args, ctx);
    await d.check(args, ctx);
    // Giving the task to a parked ward wakes it: that takes a slot of the
    // ward's conversation; any other hand-over takes none.
    const ward = giving ? (d.parkedWard?.(args.session as string) ?? null) : null;
    if (giving && (!ward || d.gate.holds(ward.key))) return d.start(args, ctx);
    const conv = ward?.conv ?? ctx.queued ?? d.conversationOf(ctx.caller) ?? "cloud";
    // Entries a pump would start now do not hold this start back.
    if (!ctx.queued && d.queue.pending(conv) > 0) await d.pump();
    if (!ctx.queued && d.queue.pending(conv) > 0) return queued(conv, args, "Older starts of this conversation wait in its queue.");
    let reservation: string;
    try {
      reservation = d.gate.reserve(conv, d.title(conv));
    } catch (e) {
      if (e instanceof BudgetRefusal && !ctx.queued) return queued(conv, args, e.message);
      throw e;
    }
    // The slot is the new session's (or the woken ward's) from here on, so
    // its record and the reservation are one session while it starts.
    const held = ward ? ward.key : d.uuid();
    d.gate.settle(reservation, held);
    let answer: unknown;
    try {
      answer = await d.start(args, { ...ctx, queued: conv, ...(ward ? {} : { newId: held }) });
    } catch (e) {
      d.gate.release(held);
      throw e;
    }
    if (ward) return answer && typeof answer === "object" ? { ...answer, key: ward.key } : answer;
    const key = answer && typeof answer === "object" ? (answer as { key?: unknown }).key : undefined;
    // Kept only when the start made a session with that id.
    if (key !== held) d.gate.release(held);
    if (typeof key === "string" && key) {
      const name = typeof args.name === "string" ? args.name.trim() : "";
      d.joinRound?.(typeof args.folder === "string" ? args.folder.trim() : "", { key, name: name || key });
    }
    return answer;
  };
}
