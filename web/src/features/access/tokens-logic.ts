// The token account as the settings page shows it: compact numbers, the
// "Tokens" rows and the "Usage by provider" groups.
import type { AnswerOf } from "../../core/ipc";
import type { ModelSpend } from "./spend-logic";

export type TokenAccount = AnswerOf<"token_account">;
export type SessionTokens = TokenAccount["sessions"][number];
export type Totals = TokenAccount["counted"];
export type Tokens = Totals["tokens"];
export type NotCounted = TokenAccount["not_counted"];
export type MergeTokens = TokenAccount["merges"][number];

function scaled(v: number, unit: number, mark: string): string {
  const x = v / unit;
  if (x < 10) return `${Math.round(x * 10) / 10}${mark}`;
  return `${Math.round(x)}${mark}`;
}

export function compact(n: number): string {
  if (n >= 1e9) return scaled(n, 1e9, "B");
  if (n >= 1e6) return scaled(n, 1e6, "M");
  if (n >= 1e3) return `${Math.round(n / 1e3)}k`;
  return String(n);
}

export function countText(n: number, unit: string): string {
  return `${n.toLocaleString("en-US")} ${unit}${n === 1 ? "" : "s"}`;
}

export function tokensText(t: Tokens, total: number): string {
  return `${compact(total)} tokens · ${compact(t.input)} in · ${compact(t.cache_read)} cache read · ${compact(t.cache_write)} cache write · ${compact(t.output)} out`;
}

const REASONS: Record<string, string> = {
  not_via_proxy: "not via the Ondrel proxy",
  not_attributed: "not attributed to this session",
  unknown: "not started by this app run",
};

export function sessionText(s: SessionTokens): string {
  if (!s.transcript) return "No transcript yet";
  if (s.attribution !== "proxy") return `${compact(s.total)} tokens, not counted: ${REASONS[s.attribution] ?? s.attribution}`;
  return tokensText(s.tokens, s.total);
}

export function notCountedText(n: NotCounted): string {
  if (!n.sessions) return "";
  const parts: string[] = [];
  if (n.not_via_proxy > 0) parts.push(`${n.not_via_proxy} not via the Ondrel proxy`);
  if (n.not_attributed > 0) parts.push(`${n.not_attributed} not attributed`);
  if (n.unknown > 0) parts.push(`${n.unknown} not started by this app run`);
  return `${countText(n.sessions, "session")}, ${compact(n.total)} tokens: ${parts.join(", ")}`;
}

export function mergeText(m: MergeTokens): string {
  const head = `${m.mr ? "MR " + m.mr : "Task #" + m.task} · ${countText(m.sessions.length, "session")}`;
  if (m.verified) return `${head} · ${compact(m.counted.total)} tokens`;
  let out = `${head} · ${compact(m.counted.total)} tokens counted, ${compact(m.not_counted.total)} not counted`;
  if (m.missing > 0) out += `, ${countText(m.missing, "session")} without tokens`;
  return out;
}

export function roleTitle(label: string, display: (id: string) => string | undefined): string {
  if (label === "session") return "No role";
  if (label === "queen") return "Orchestrator";
  return display(label) ?? label.charAt(0).toUpperCase() + label.slice(1);
}

export function roleText(r: Totals): string {
  return `${countText(r.sessions, "session")} · ${tokensText(r.tokens, r.total)}`;
}

export interface TokenRow {
  title: string;
  sub: string;
  chip: number;
  child?: boolean;
}

export function tokenRows(a: TokenAccount | null, display: (id: string) => string | undefined = () => undefined): TokenRow[] {
  if (!a || (!a.sessions.length && !a.merges.length)) return [];
  const rows: TokenRow[] = [{ title: "Counted", sub: roleText(a.counted), chip: a.counted.total }];
  for (const r of a.by_role) if (r.sessions > 0) rows.push({ title: roleTitle(r.role, display), sub: roleText(r), chip: r.total });
  if (a.not_counted.sessions > 0)
    rows.push({
      title: "Not counted",
      sub: `${notCountedText(a.not_counted)}. ${a.not_counted.names.join(", ")}`,
      chip: a.not_counted.total,
    });
  for (const m of a.merges) {
    const word = m.verified ? "Per merge" : "Partial";
    rows.push({
      title: `Task #${m.task}` + (m.sha ? ` · ${m.sha.slice(0, 7)}` : ""),
      sub: `${word} · ${mergeText(m).replace(/^Task #\d+ · /, "")}`,
      chip: m.counted.total,
      child: true,
    });
  }
  return rows;
}

// ------------------------------------------------------------------ usage by provider

export function modelProvider(model: string): string {
  const m = model.toLowerCase();
  const slash = m.indexOf("/");
  if (slash > 0) return m.slice(0, slash);
  if (m.startsWith("claude")) return "anthropic";
  if (/^(gpt|o\d|codex|chatgpt)/.test(m)) return "openai";
  if (m.startsWith("gemini")) return "google";
  if (m.startsWith("grok")) return "xai";
  return "custom";
}

const AGENT_PROVIDER: Record<string, string> = { claude: "anthropic", codex: "openai", gemini: "google", copilot: "github" };
const PROVIDER_NAMES: Record<string, string> = {
  anthropic: "Anthropic",
  openai: "OpenAI",
  google: "Google",
  github: "GitHub",
  xai: "xAI",
  openrouter: "OpenRouter",
  cursor: "Cursor",
  opencode: "OpenCode",
  custom: "Custom",
};

export function providerName(id: string): string {
  if (!id) return "Unknown";
  return PROVIDER_NAMES[id] ?? id.charAt(0).toUpperCase() + id.slice(1);
}

export interface ProviderGroup {
  provider: string;
  sessions: number;
  tokens: Tokens;
  total: number;
  cost: number | null;
  limitedUntil?: number;
}

export function providerGroups(
  a: TokenAccount | null,
  sessionOf: (key: string) => { agent?: string; model?: string } | undefined,
  spend: ModelSpend[] | null,
  limited: ReadonlyMap<string, number> = new Map(),
): ProviderGroup[] {
  const groups = new Map<string, ProviderGroup>();
  const group = (p: string) => {
    let g = groups.get(p);
    if (!g)
      groups.set(
        p,
        (g = { provider: p, sessions: 0, tokens: { input: 0, cache_read: 0, cache_write: 0, output: 0 }, total: 0, cost: null }),
      );
    return g;
  };
  for (const s of a?.sessions ?? []) {
    if (!s.transcript) continue;
    const info = sessionOf(s.key);
    const agent = info?.agent ?? "claude";
    let p = info?.model ? modelProvider(info.model) : "custom";
    if (p === "custom") p = AGENT_PROVIDER[agent] ?? agent;
    const g = group(p);
    g.sessions++;
    g.total += s.total;
    for (const k of ["input", "cache_read", "cache_write", "output"] as const) g.tokens[k] += s.tokens[k];
  }
  for (const m of spend ?? []) {
    const g = group(modelProvider(m.model));
    g.cost = (g.cost ?? 0) + (m.cost_usd ?? 0);
  }
  for (const [p, until] of limited) group(p).limitedUntil = until;
  return [...groups.values()].sort((x, y) => y.total - x.total || providerName(x.provider).localeCompare(providerName(y.provider)));
}

export function providerText(g: ProviderGroup): string {
  if (!g.sessions) return "No session tokens yet";
  const cache = g.tokens.cache_read + g.tokens.cache_write;
  let out = `${compact(g.total)} tokens`;
  if (cache < 10 * g.tokens.input) out += ` · ${compact(g.tokens.input)} in`;
  return `${out} · ${compact(cache)} cache · ${compact(g.tokens.output)} out`;
}

// ------------------------------------------------------------------ requests

// A session as the token ledger and account take it.
export interface SessionIn {
  key: string;
  name: string;
  role: string | null;
  spawned_by: string | null;
  cwd: string;
  id: string;
  host: string | null;
}

export interface MergeReq {
  task: number;
  mr: string | null;
  sha: null;
  cwd: string;
}

function text(v: unknown): string | null {
  return typeof v === "string" && v ? v : null;
}

// The record of an interface session; none without an agent session id.
export function sessionInOf(s: Record<string, unknown>): SessionIn | null {
  const key = text(s.id);
  const id = text(s.claudeSessionId);
  if (!key || !id) return null;
  return {
    key,
    name: text(s.name) ?? key,
    role: s.queen === true ? "queen" : text(s.role),
    spawned_by: text(s.spawnedBy),
    // A session on a host works in its folder there.
    cwd: (text(s.host) ? text(s.rcwd) : null) ?? text(s.cwd) ?? "",
    id,
    host: text(s.host),
  };
}

// The open sessions with an agent session id, one per id (the first wins).
export function openSessionList(sessions: ReadonlyArray<Record<string, unknown>>): SessionIn[] {
  const seen = new Set<string>();
  const out: SessionIn[] = [];
  for (const s of sessions) {
    const r = sessionInOf(s);
    if (!r || seen.has(r.id)) continue;
    seen.add(r.id);
    out.push(r);
  }
  return out;
}

// "#12 Fix the login" names task 12; "#12a" and "#12é" name none.
export function taskInName(name: string): number | null {
  const m = /^#(\d+)(?![\p{Alphabetic}\p{N}])/u.exec(name.trim());
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

// The merge reference ("!17") in a task's result and update summaries.
export function mergeRefIn(summaries: string[]): string | null {
  const m = /MR\s*(!\d+)/.exec(summaries.join(" "));
  return m ? m[1]! : null;
}

// The tasks whose merges to look for, one per task, the first occurrence
// winning: the tasks the open sessions' names name, then the first 12 tasks
// of the ledger. Each goes with its project folder on this computer, where
// git is asked: `hereOf` gives an open session's, also for one on a host.
export function mergeTasks(
  list: SessionIn[],
  ledgerTasks: ReadonlyArray<[number, string]>,
  hereOf: (key: string) => string,
): Array<{ task: number; cwd: string }> {
  const out: Array<{ task: number; cwd: string }> = [];
  const seen = new Set<number>();
  const add = (task: number | null, cwd: string) => {
    if (task === null || seen.has(task)) return;
    seen.add(task);
    out.push({ task, cwd });
  };
  for (const s of list) add(taskInName(s.name), hereOf(s.key));
  for (const [task, cwd] of ledgerTasks.slice(0, 12)) add(task, cwd);
  return out;
}

export function mergeRequests(
  list: SessionIn[],
  ledgerTasks: ReadonlyArray<[number, string]>,
  mrOf: (task: number, cwd: string) => string | null,
  hereOf: (key: string) => string,
): MergeReq[] {
  return mergeTasks(list, ledgerTasks, hereOf).map(({ task, cwd }) => ({ task, mr: mrOf(task, cwd), sha: null, cwd }));
}

// ------------------------------------------------------------------ the Orchestrator's overview

// The account as short texts for the Orchestrator; null with nothing to say.
export function overviewTokens(a: TokenAccount | null): Record<string, unknown> | null {
  if (!a || (!a.sessions.length && !a.merges.length)) return null;
  const perMerge: Record<string, string> = {};
  const commits: Record<string, string> = {};
  for (const m of a.merges) {
    perMerge[`#${m.task}`] = mergeText(m) + (m.verified ? ", verified" : "");
    if (m.sha) commits[`#${m.task}`] = m.sha;
  }
  return {
    counted: roleText(a.counted),
    by_role: Object.fromEntries(a.by_role.map((r) => [r.role, roleText(r)])),
    not_counted: notCountedText(a.not_counted),
    per_merge: perMerge,
    merge_commit: commits,
  };
}

// A session's text by its key, when the account has a row for it.
export function sessionTokensText(a: TokenAccount | null, key: string): string | undefined {
  const row = a?.sessions.find((s) => s.key === key);
  return row ? sessionText(row) : undefined;
}
