// Keeping the Orchestrator's context in bounds: when her present
// conversation grows large she is asked for her hand-off, and once her
// transcript shows it saved (or she stays silent while the context keeps
// growing) her conversation is compacted. Her usage figures are also drawn
// for the person here.
import { compact as tokens } from "../access/tokens-logic";
import type { UsageFigures, UsageStamps } from "./usage";

// "Shorten long conversations": the context size above which her
// conversation is shortened (0 is never). She is asked for her hand-off at
// three quarters of it, and a conversation she stays silent in is
// compacted anyway at nine tenths; at the default of 200,000 tokens that
// is 150,000 and 180,000.
export const DEFAULT_COMPACT_AT = 200_000;
export const steerLimits = (compactAt: number) => ({ ask: Math.round(compactAt * 0.75), anyway: Math.round(compactAt * 0.9) });
export const HANDOFF_ASK_AT = steerLimits(DEFAULT_COMPACT_AT).ask;
const WAIT_SAVE_MS = 10 * 60_000;
const GIVE_UP_MS = 30 * 60_000;
const WAIT_COMPACT_MS = 10 * 60_000;

export interface SteerInput {
  conv: string;
  context: number | null;
  stamps: UsageStamps | null;
  idle: boolean; // her terminal runs and she waits for input
}

export type SteerAction = { kind: "ask"; conv: string; text: string } | { kind: "compact"; conv: string };

type Phase = { phase: "asked" | "compacting"; at: number; before: string | null };

export function handoffRequest(conv: string, context: number): string {
  return (
    "Update from Ondrel\n\n" +
    `- **Context** This conversation holds about ${tokens(context)} tokens. Write your hand-off now with ctx_knowledge ` +
    `(action remember, category handoff, key handoff-${conv}): what you are working on, what waits for whom, ` +
    "what you promised the person, and your next steps. Then stop: the app compacts this conversation once the hand-off is saved."
  );
}

// A saved hand-off newer than the last compaction (stamps compare as texts).
function savedSinceCompaction(s: UsageStamps | null): boolean {
  return !!s?.handoff_saved_at && (!s.compacted_at || s.handoff_saved_at > s.compacted_at);
}

export class ContextSteer {
  private phases = new Map<string, Phase>();

  constructor(
    private readonly now: () => number,
    private readonly compactAt: () => number = () => DEFAULT_COMPACT_AT,
  ) {}

  // The context size at which she is asked for her hand-off; null when
  // her conversations are never shortened.
  askAt(): number | null {
    const at = this.compactAt();
    return at > 0 ? steerLimits(at).ask : null;
  }

  compacting(conv: string): boolean {
    return this.phases.get(conv)?.phase === "compacting";
  }

  asked(conv: string): boolean {
    return this.phases.get(conv)?.phase === "asked";
  }

  tick(inputs: SteerInput[]): SteerAction[] {
    const now = this.now();
    const out: SteerAction[] = [];
    const limit = this.compactAt();
    const { ask, anyway } = steerLimits(limit);
    for (const i of inputs) {
      const ctx = i.context ?? 0;
      const p = this.phases.get(i.conv);
      const compactNow = (): void => {
        this.phases.set(i.conv, { phase: "compacting", at: now, before: i.stamps?.compacted_at ?? null });
        out.push({ kind: "compact", conv: i.conv });
      };
      if (p?.phase === "compacting") {
        const done = (i.stamps?.compacted_at ?? null) !== p.before || (i.context !== null && ctx === 0);
        if (done || now - p.at > WAIT_COMPACT_MS) this.phases.delete(i.conv);
        continue;
      }
      if (p?.phase === "asked") {
        const askedAt = new Date(p.at).toISOString();
        const saved = !!i.stamps?.handoff_saved_at && i.stamps.handoff_saved_at >= askedAt;
        const silent = now - p.at > WAIT_SAVE_MS;
        if (i.idle && (saved || (silent && ctx >= anyway))) compactNow();
        else if (now - p.at > GIVE_UP_MS || (silent && ctx < ask)) this.phases.delete(i.conv);
        continue;
      }
      if (limit <= 0 || ctx < ask) continue;
      // A hand-off she already saved since the last compaction is not
      // asked for again.
      if (savedSinceCompaction(i.stamps)) {
        if (i.idle) compactNow();
        continue;
      }
      this.phases.set(i.conv, { phase: "asked", at: now, before: i.stamps?.compacted_at ?? null });
      out.push({ kind: "ask", conv: i.conv, text: handoffRequest(i.conv, ctx) });
    }
    return out;
  }
}

const clock = (iso: string | null): string | null => {
  const t = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(t)) return null;
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

// Her usage as the person reads it: the short line and its longer title.
export function usageLine(
  f: UsageFigures,
  s: UsageStamps | null,
  state: "asked" | "compacting" | null,
  askAt: number | null = HANDOFF_ASK_AT,
): { text: string; title: string; high: boolean } | null {
  if (f.context_tokens === null && f.tokens_today === null) return null;
  const ctx = f.context_tokens ?? 0;
  const parts = [`Context ${tokens(ctx)}`];
  if (f.tokens_today !== null) parts.push(`today ${tokens(f.tokens_today)}`);
  if (state === "asked") parts.push("hand-off asked");
  if (state === "compacting") parts.push("compacting");
  const title: string[] = [`Context: ${ctx.toLocaleString("en-US")} tokens`];
  if (f.tokens_today !== null)
    title.push(`Today: ${f.tokens_today.toLocaleString("en-US")} tokens, ${(f.fresh_today ?? 0).toLocaleString("en-US")} of them new`);
  if (f.wakes_today !== null) title.push(`Woken today: ${f.wakes_today} (${f.tick_wakes_today ?? 0} by the plan timer)`);
  const handoff = clock(s?.handoff_at ?? null);
  const saved = clock(s?.handoff_saved_at ?? null);
  if (handoff) title.push(`Hand-off written ${handoff}${saved ? `, saved ${saved}` : ", not saved yet"}`);
  const compacted = clock(s?.compacted_at ?? null);
  if (compacted) title.push(`Last compacted ${compacted}`);
  return { text: parts.join(" · "), title: title.join("\n"), high: askAt !== null && ctx >= askAt };
}

// How her conversation is compacted: Claude Code in a terminal takes
// "/compact" typed in; an ACP agent has no compaction request, so the
// command goes as a prompt only when the agent lists it among its
// commands. Otherwise the reason is shown to the person.
export type CompactRoad = { terminal: true } | { terminal: false; name: string; commands: readonly string[] | null };
export type CompactStep = { kind: "type" } | { kind: "prompt"; text: string } | { kind: "cannot"; why: string };

export function compactStep(road: CompactRoad): CompactStep {
  if (road.terminal) return { kind: "type" };
  if (road.commands === null) return { kind: "cannot", why: `Not compacted: ${road.name} has not listed the commands it takes.` };
  if (road.commands.some((c) => c.replace(/^\//, "").toLowerCase() === "compact")) return { kind: "prompt", text: "/compact" };
  return { kind: "cannot", why: `Not compacted: ${road.name} offers no /compact command.` };
}

// What an ACP agent's events tell of her conversation, in place of the
// transcript stamps Claude Code leaves: the commands it offers, when she
// wrote and saved her hand-off, and when a "/compact" sent to her ended.
export class AcpMarks {
  private commands = new Map<string, string[]>();
  private stampsOf = new Map<string, UsageStamps>();
  private handoffCalls = new Map<string, Set<string>>();
  private compactSent = new Set<string>();

  event(conv: string, ev: { type: string } & Record<string, unknown>, now: string): void {
    // A conversation her agent replays on a resume happened before.
    if (ev.replay === true) return;
    const s = this.stampsOf.get(conv) ?? { compacted_at: null, handoff_at: null, handoff_saved_at: null, asks_at: null };
    this.stampsOf.set(conv, s);
    const calls = this.handoffCalls.get(conv) ?? new Set<string>();
    this.handoffCalls.set(conv, calls);
    if (ev.type === "notice" && ev.kind === "commands") {
      this.commands.set(
        conv,
        String(ev.message ?? "")
          .split(/\s+/)
          .filter(Boolean),
      );
    } else if (ev.type === "tool_start" && typeof ev.id === "string" && isHandoffSave(ev.input, conv)) {
      calls.add(ev.id);
      s.handoff_at = now;
    } else if (ev.type === "tool_end" && typeof ev.id === "string" && calls.delete(ev.id)) {
      if (ev.ok !== false) s.handoff_saved_at = now;
    } else if (ev.type === "turn_end" && this.compactSent.delete(conv)) {
      s.compacted_at = now;
    }
  }

  compacting(conv: string): void {
    this.compactSent.add(conv);
  }

  // null until the agent has listed its commands.
  commandsOf(conv: string): string[] | null {
    return this.commands.get(conv) ?? null;
  }

  stamps(conv: string): UsageStamps | null {
    return this.stampsOf.get(conv) ?? null;
  }

  forget(conv: string): void {
    this.commands.delete(conv);
    this.compactSent.delete(conv);
    this.handoffCalls.delete(conv);
  }
}

// A knowledge call that remembers her hand-off (category handoff, or her
// hand-off key).
function isHandoffSave(input: unknown, conv: string): boolean {
  if (!input || typeof input !== "object") return false;
  const i = input as Record<string, unknown>;
  if (typeof i.action === "string" && i.action !== "remember") return false;
  return i.category === "handoff" || i.key === `handoff-${conv}`;
}
