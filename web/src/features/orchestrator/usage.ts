// The Orchestrator's usage per conversation: today's tokens, wakes and
// timer wakes summed over the conversation's present and earlier Claude
// conversations since local midnight, and the present one's context size.
// An earlier conversation's answer is kept until the day changes; a
// conversation on another agent program, or one no call answered for,
// keeps its last values.
import { wsInfo } from "../../core/commands";
import * as commands from "./commands";

// Her own folder (where her transcripts are named from), from the boot's
// facts.
let folder: Promise<string> | null = null;
export function queenFolder(): Promise<string> {
  folder ??= wsInfo()
    .then((i) => String(i?.value?.queen_dir ?? ""))
    .catch(() => "");
  return folder;
}

export interface UsageFigures {
  context_tokens: number | null;
  tokens_today: number | null;
  fresh_today: number | null;
  wakes_today: number | null;
  tick_wakes_today: number | null;
}

export interface UsagePlace {
  conv: string;
  agent: string; // the agent program; only "claude" has transcripts read here
  acp?: boolean; // on an ACP agent: `present` is her session id, and only her context is known
  cwd: string; // her folder there; empty: her folder on this computer
  host?: string;
  present?: string; // Claude conversation id
  earlier: string[];
}

// When her present conversation last compacted, wrote and saved her
// hand-off, and asked the person (transcript stamps, compared as texts).
export interface UsageStamps {
  compacted_at: string | null;
  handoff_at: string | null;
  handoff_saved_at: string | null;
  asks_at: string | null;
}

const stamp = (v: unknown) => (typeof v === "string" ? v : null);

export const NO_USAGE: UsageFigures = {
  context_tokens: null,
  tokens_today: null,
  fresh_today: null,
  wakes_today: null,
  tick_wakes_today: null,
};

export function localMidnight(now: number): string {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).toISOString();
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

// The figures of one conversation from its answers (null: that call gave none).
export function sumUsage(present: Record<string, unknown> | null, earlier: Array<Record<string, unknown> | null>): UsageFigures | null {
  const answered = [present, ...earlier].filter((a): a is Record<string, unknown> => !!a && typeof a === "object");
  if (!answered.length) return null;
  const total = (k: string) => answered.reduce((n, a) => n + num(a[k]), 0);
  return {
    context_tokens: present ? num(present.context_tokens) : 0,
    tokens_today: total("tokens_today"),
    fresh_today: total("fresh_today"),
    wakes_today: total("wakes_today"),
    tick_wakes_today: total("tick_wakes_today"),
  };
}

type Ask = (a: commands.QueenUsageArgs) => Promise<Record<string, unknown> | null>;

export class QueenUsage {
  private last = new Map<string, UsageFigures>();
  private earlierAnswers = new Map<string, Record<string, unknown> | null>(); // conv|id|since
  private stampsOf = new Map<string, UsageStamps>();

  constructor(
    private ask: Ask = commands.queenUsage,
    private ownFolder: () => Promise<string> = queenFolder,
  ) {}

  of(conv: string): UsageFigures {
    return this.last.get(conv) ?? NO_USAGE;
  }

  // The present conversation's stamps, as last answered.
  stamps(conv: string): UsageStamps | null {
    return this.stampsOf.get(conv) ?? null;
  }

  async refresh(places: UsagePlace[], now: number): Promise<void> {
    const since = localMidnight(now);
    const own = places.some((p) => !p.cwd) ? await this.ownFolder() : "";
    for (const k of [...this.earlierAnswers.keys()]) if (!k.endsWith(`|${since}`)) this.earlierAnswers.delete(k);
    await Promise.all(
      places
        .filter((p) => p.agent === "claude" || p.acp)
        .map(async (p) => {
          const call = (id: string) =>
            this.ask({ cwd: p.cwd || own, id, ...(p.host ? { host: p.host } : {}), since, conv: p.conv }).catch(() => null);
          if (p.acp) {
            // Her agent reports the context it holds, nothing of today.
            const got = p.present ? await call(p.present) : null;
            if (got) this.last.set(p.conv, { ...NO_USAGE, context_tokens: num(got.context_tokens) });
            return;
          }
          const present = p.present ? await call(p.present) : null;
          if (present)
            this.stampsOf.set(p.conv, {
              compacted_at: stamp(present.compacted_at),
              handoff_at: stamp(present.handoff_at),
              handoff_saved_at: stamp(present.handoff_saved_at),
              asks_at: stamp(present.asks_at),
            });
          let answered = !!present;
          const earlier = await Promise.all(
            p.earlier.map(async (id) => {
              const key = `${p.conv}|${id}|${since}`;
              if (!this.earlierAnswers.get(key)) {
                const got = await call(id);
                this.earlierAnswers.set(key, got);
                answered ||= !!got;
              }
              return this.earlierAnswers.get(key) ?? null;
            }),
          );
          const figures = answered ? sumUsage(present, earlier) : null;
          if (figures) this.last.set(p.conv, figures);
        }),
    );
  }
}

// The overview with her usage filled in: refreshed for each answer once
// the rest is gathered, one entry per open conversation, matched by its id
// (two may share a title); the id itself is not part of the answer.
export function withQueenUsage<A extends { overview(): Promise<{ queens: Array<Record<string, unknown>> }> }>(
  adapter: A,
  usage: QueenUsage,
  places: () => Array<UsagePlace & { title: string }>,
): A {
  const overview = adapter.overview.bind(adapter);
  return {
    ...adapter,
    overview: async () => {
      const data = await overview();
      const list = places();
      await usage.refresh(list, Date.now()).catch(() => undefined);
      data.queens = data.queens.map(({ conv, ...q }) => {
        const p = list.find((x) => x.conv === conv);
        if (!p) return q;
        const { context_tokens, wakes_today, tick_wakes_today, tokens_today } = usage.of(p.conv);
        return { ...q, context_tokens, wakes_today, tick_wakes_today, tokens_today };
      });
      return data;
    },
  };
}
