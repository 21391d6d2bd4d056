// Her updates as episodic wakes ("Start each update fresh"): an update for
// a conversation whose session does not run starts a fresh agent
// conversation with her memory read for the wake (her hand-off first) in
// front of the update. Once she has done what it asked she is asked to
// record its decisions and her hand-off; once that is done her session is
// closed and forgotten, and the next update starts afresh again. A
// conversation the person opens during the episode stays open for them.
// Pure of the page: clock, sessions and actions come in through
// `EpisodeDeps`.

export interface Episode {
  phase: "running" | "recording";
  at: number;
  began: number;
  person?: number;
  open?: true;
  tick?: true;
}

export interface WakeMemory {
  records: Array<{ category: string; key: string; text: string; updated?: string }>;
  withheld?: string;
}

export interface EpisodeDeps {
  now(): number;
  on(): boolean;
  // Her session runs or starts.
  running(conv: string): boolean;
  // She waits for input.
  idle(conv: string): boolean;
  // The next start of her session begins a new agent conversation.
  freshStart(conv: string): void;
  // The wake read of her memory; rejects when it fails.
  memory(conv: string): Promise<WakeMemory>;
  deliver(conv: string, text: string): Promise<void>;
  // Ends her session and forgets its configuration.
  close(conv: string): void;
  save(episodes: Record<string, Episode>): void;
  log(line: string): void;
}

// A start takes this long before her state counts; a request to record
// this long before her idle prompt counts as done with it.
const SETTLE_MS = 45_000;
const RECORD_GIVE_UP_MS = 10 * 60_000;
const RECORDS_SHOWN = 40;
const RECORD_CUT = 400;

export function recordRequest(conv: string): string {
  return (
    "Update from Ondrel\n\n" +
    "- **Wake ends** Record the decisions of this update with ctx_knowledge (category decision), then write your hand-off " +
    `(action remember, category handoff, key handoff-${conv}): what you are working on, what waits for whom, what you promised the person, ` +
    "and your next steps. Then stop: the app closes this session, and the next update starts fresh from your memory."
  );
}

export function wakeText(conv: string, m: WakeMemory, update: string): string {
  const handoff = `handoff-${conv}`;
  const first = [...m.records].sort((a, b) => Number(b.key === handoff) - Number(a.key === handoff));
  const cut = (s: string) => {
    const t = s.replace(/\s+/g, " ").trim();
    return t.length > RECORD_CUT ? `${t.slice(0, RECORD_CUT - 1)}…` : t;
  };
  const lines = [
    "This update starts a fresh conversation. Your memory, read for it (your hand-off first):",
    ...first.slice(0, RECORDS_SHOWN).map((r) => `- [${r.category}/${r.key}] ${cut(r.text)}`),
  ];
  if (first.length > RECORDS_SHOWN) lines.push(`- … ${first.length - RECORDS_SHOWN} more (cloud_memory reads them all).`);
  if (!first.length) lines.push("- Nothing is stored yet.");
  if (m.withheld) lines.push(`Some records were withheld: ${m.withheld}`);
  return `${lines.join("\n")}\n\n${update}`;
}

export function readEpisodes(v: unknown): Record<string, Episode> {
  const out: Record<string, Episode> = {};
  if (!v || typeof v !== "object") return out;
  for (const [conv, raw] of Object.entries(v as Record<string, unknown>)) {
    const e = (raw ?? {}) as Record<string, unknown>;
    if ((e.phase !== "running" && e.phase !== "recording") || typeof e.at !== "number" || !Number.isFinite(e.at)) continue;
    out[conv] = {
      phase: e.phase,
      at: e.at,
      began: typeof e.began === "number" ? e.began : e.at,
      ...(typeof e.person === "number" ? { person: e.person } : {}),
      ...(e.phase === "recording" && e.open === true ? { open: true as const } : {}),
      ...(e.tick === true ? { tick: true as const } : {}),
    };
  }
  return out;
}

export class Episodes {
  episodes: Record<string, Episode> = {};

  constructor(private readonly d: EpisodeDeps) {}

  load(v: unknown): void {
    this.episodes = readEpisodes(v);
  }

  // An update for the conversation.
  async deliver(conv: string, text: string): Promise<void> {
    if (!this.d.on() || this.episodes[conv] || this.d.running(conv)) return this.d.deliver(conv, text);
    let memory: WakeMemory;
    try {
      memory = await this.d.memory(conv);
    } catch (e) {
      // Without her memory a fresh start would lose where she stood: she
      // goes on in the conversation she had.
      this.d.log(
        `her memory could not be read for the wake (${e instanceof Error ? e.message : String(e)}); the update goes to her conversation`,
      );
      return this.d.deliver(conv, text);
    }
    if (this.episodes[conv] || this.d.running(conv)) return this.d.deliver(conv, text);
    const now = this.d.now();
    this.d.freshStart(conv);
    this.episodes[conv] = { phase: "running", at: now, began: now, ...(text.includes("**Plan tick**") ? { tick: true as const } : {}) };
    this.d.save(this.episodes);
    return this.d.deliver(conv, wakeText(conv, memory, text));
  }

  // The person opened the conversation: it stays open for them.
  personOpened(conv: string): void {
    const e = this.episodes[conv];
    if (!e) return;
    e.person = this.d.now();
    if (e.phase === "recording") e.open = true;
    this.d.save(this.episodes);
  }

  // One look at every running episode.
  check(): void {
    const now = this.d.now();
    let changed = false;
    for (const [conv, e] of Object.entries(this.episodes)) {
      if (now - e.at < SETTLE_MS) continue;
      if (!this.d.running(conv)) {
        delete this.episodes[conv];
        changed = true;
        continue;
      }
      const idle = this.d.idle(conv);
      if (e.phase === "running") {
        if (!idle) continue;
        this.episodes[conv] = { ...e, phase: "recording", at: now, ...(e.person !== undefined ? { open: true as const } : {}) };
        changed = true;
        void this.d.deliver(conv, recordRequest(conv)).catch(() => undefined);
        continue;
      }
      if (!idle && now - e.at < RECORD_GIVE_UP_MS) continue;
      delete this.episodes[conv];
      changed = true;
      if (!e.open) this.d.close(conv);
    }
    if (changed) this.d.save(this.episodes);
  }
}
