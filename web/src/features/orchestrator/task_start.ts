// `cloud_start_on_task` within the working-session budget: a new session
// started for an Orchestrator conversation (or replayed from its start queue) takes
// a slot of that conversation; at the share or the total it is queued, as
// cloud_start_session is, and starts by itself when a slot frees.
import { BudgetRefusal, type StartGate, type StartQueue, queuedStart } from "./budget";
import type { CallContext, ToolFn } from "./executor";

export interface TaskStartDeps {
  start: ToolFn;
  gate: Pick<StartGate, "reserve" | "settle" | "release">;
  queue: Pick<StartQueue, "pending" | "enqueue">;
  conversationOf(session: string | undefined): string | null;
  title(conv: string): string;
  // Told after a start joined the queue.
  pump(): void;
}

export function budgetedTaskStart(d: TaskStartDeps): ToolFn {
  const queued = (conv: string, args: Record<string, unknown>, why: string) =>
    queuedStart(d.queue, d.pump, conv, "cloud_start_on_task", args, why);
  return async (args, ctx: CallContext) => {
    const giving = typeof args.session === "string" && args.session.trim() !== "";
    const counted = !giving && !ctx.worker && (ctx.fromQueen || !!ctx.queued);
    if (!counted) return d.start(args, ctx);
    const conv = ctx.queued ?? d.conversationOf(ctx.caller) ?? "cloud";
    if (!ctx.queued && d.queue.pending(conv) > 0) return queued(conv, args, "Older starts of this conversation wait in its queue.");
    let reservation: string;
    try {
      reservation = d.gate.reserve(conv, d.title(conv));
    } catch (e) {
      if (e instanceof BudgetRefusal && !ctx.queued) return queued(conv, args, e.message);
      throw e;
    }
    let answer: unknown;
    try {
      answer = await d.start(args, { ...ctx, queued: conv });
    } catch (e) {
      d.gate.release(reservation);
      throw e;
    }
    const key = answer && typeof answer === "object" ? (answer as { key?: unknown }).key : undefined;
    if (typeof key === "string") d.gate.settle(reservation, key);
    else d.gate.release(reservation);
    return answer;
  };
}
