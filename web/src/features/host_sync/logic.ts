// Host sync in the page: which projects the tick keeps in step, how a
// project's differences with its host read, and the vault-sync banner of
// the sidebar with the pace of its reads. Plain logic; the clock is handed in.

import type { AnswerOf } from "../../core/ipc";
import type { ButtonOpts } from "../../ui/components";

// ------------------------------------------------------------------ host sync

export interface Target {
  alias: string;
  label: string;
  root: string;
  remote_root: string;
}

export type SyncAnswer = AnswerOf<"host_sync_tick">;
export type Drift = SyncAnswer["drift"][number];

export interface HostEntry {
  alias: string;
  label?: string;
}

export interface ProjectRecord {
  root?: unknown;
  runsOn?: unknown;
  remoteRoot?: unknown;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The host a project runs on: its own choice, else the registry's default;
// "" for this computer.
function hostOf(p: ProjectRecord, def: string | null | undefined): string {
  const alias = str(p.runsOn) || str(def);
  return alias === "local" ? "" : alias;
}

// One target per project that has a host folder and runs on a registered
// host.
export function syncTargets(projects: readonly ProjectRecord[], hosts: readonly HostEntry[], def: string | null | undefined): Target[] {
  const out: Target[] = [];
  for (const p of projects) {
    const root = str(p.root);
    const folder = str(p.remoteRoot);
    const alias = hostOf(p, def);
    if (!root || !folder || !alias) continue;
    const host = hosts.find((h) => h.alias === alias);
    if (!host) continue;
    out.push({ alias, label: host.label || alias, root, remote_root: folder });
  }
  return out;
}

// Whether the project of one of these targets runs on this computer now.
export function targetMovedHere(targets: readonly Target[], projects: readonly ProjectRecord[], def: string | null | undefined): boolean {
  return targets.some((t) => {
    const p = projects.find((x) => str(x.root) === t.root);
    return !!p && !hostOf(p, def);
  });
}

// What a redraw depends on.
export const driftKey = (drift: readonly Drift[]): string =>
  JSON.stringify(drift.map((d) => [d.path, d.kind, d.commits, d.text, d.blocked]));

// The kinds whose row offers "Bring together".
export const bringable = (kind: string): boolean => !["push_failed", "fetch_failed", "mac_blocked"].includes(kind);

// "In step with <host>" or "<n> difference(s) with <host>".
export function stepLine(count: number, label: string): string {
  if (!count) return `In step with ${label}`;
  return `${count} difference${count === 1 ? "" : "s"} with ${label}`;
}

// The first letter in upper case and exactly one final period.
export function sentence(text: string): string {
  const t = text.trim().replace(/\.+$/, "");
  return t ? t[0]!.toUpperCase() + t.slice(1) + "." : "";
}

// The project's tooltip lines in the sessions list; with more than one
// drift each line leads with its branch, empty for a project-wide one.
export function driftTooltip(drift: readonly Drift[]): string[] {
  return drift.map((d) => {
    const t = sentence(d.text).replace(/\.$/, "");
    const lead = drift.length > 1 ? `${d.branch}: ` : "";
    return lead + t + (d.blocked ? ` — ${d.blocked}` : "");
  });
}

// A row's "Bring together" button: disabled, with the note as its tooltip,
// while something blocks the difference.
export const bringButton = (d: Drift): ButtonOpts => ({
  label: "Bring together",
  size: "sm",
  ...(d.blocked ? { disabled: true, title: d.blocked } : {}),
  data: { bring: d.path },
});

// What a click on "Bring together" does before asking the core: the blocked
// note (a button drawn before the difference became blocked), the missing
// host worktree, or the call itself.
export function bringStep(
  d: Drift,
  label: string,
): { say: string } | { bring: { alias: string; label: string; path: string; hostPath: string } } {
  if (d.blocked) return { say: d.blocked };
  if (!d.host_path) return { say: `${label} has no worktree on ${d.branch || "this branch"}.` };
  return { bring: { alias: d.alias, label, path: d.path, hostPath: d.host_path } };
}

// The editor's refusal: the folder is a target's root or one of its mirror
// paths, or lies inside one.
export function hostOwner(folder: string, targets: readonly Target[], mirrors: ReadonlyArray<readonly [string, string]>): Target | null {
  const inside = (p: string) => {
    const base = p.replace(/\/+$/, "");
    return folder === base || folder.startsWith(base + "/");
  };
  for (const t of targets) {
    if (inside(t.root)) return t;
    for (const [root, path] of mirrors) if (root === t.root && inside(path)) return t;
  }
  return null;
}

// ------------------------------------------------------------------ vault sync

export type SyncState = AnswerOf<"cloud_sync_state">;
export type Vault = Extract<SyncState, { available: true }>["vaults"][number];
export type Problem = NonNullable<Vault["problem"]>;

export type VaultState = "login" | "reconnect" | "stopped" | "wait";

export function vaultState(v: Vault): VaultState {
  const cloud = v.problem?.cloud_code ?? null;
  if (v.needs_login || cloud === "needs_login") return "login";
  if (cloud === "not_found") return v.parked ? "reconnect" : "wait";
  if (cloud === "policy_denied") return "stopped";
  if (v.problem?.code === "other" && /\b403\b|forbidden/i.test(v.error ?? "")) return "stopped";
  if (v.parked) return "stopped";
  return "wait";
}

// The vaults a banner may speak of, with their states.
export function shownVaults(s: SyncState | null): Array<{ v: Vault; state: VaultState }> {
  if (!s || !s.ok || !s.available) return [];
  return s.vaults.filter((v) => v.error !== null || v.needs_login).map((v) => ({ v, state: vaultState(v) }));
}

export function duration(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.floor(seconds))} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
  return `${Math.floor(seconds / 3600)} h`;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function timeText(at: number, now: number): string {
  if (at <= now) return "now";
  if (at - now < 86_400_000) return `in ${duration((at - now) / 1000)}`;
  const d = new Date(at);
  return `on ${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
}

const gib = (bytes: number): string => {
  const g = bytes / 1024 ** 3;
  return `${g < 10 ? g.toFixed(1) : Math.round(g).toString()} GiB`;
};
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const digits = (n: number): string => n.toLocaleString("en-US");

function resourceWord(r: string | null): string {
  if (r === "messages" || r === "bus_messages" || r === "monthly_bus_messages") return "messages";
  if (r === "transfer" || r === "transfer_bytes") return "transfer";
  if (r === "storage") return "storage";
  return "usage";
}

// The project's name: the last path segment of the vault, "@" removed.
export function projectName(vault: string): string {
  return (vault.split("/").pop() ?? "").replace(/^@/, "");
}

// The figures of a problem's code, and the code's title.
function codeParts(p: Problem | null, now: number): { title: string; figures: string } {
  switch (p?.code) {
    case "rate_limited":
      return { title: "Your team's Ondrel asked this computer to wait", figures: "" };
    case "upload_rate_limited":
      return { title: "Your team's Ondrel asked to slow down", figures: "" };
    case "storage_quota_exceeded": {
      const figures =
        isNum(p.used) && isNum(p.limit) ? `${gib(p.used)} of ${gib(p.limit)} used` : isNum(p.limit) ? `Limit ${gib(p.limit)}` : "";
      return { title: "Storage limit reached", figures };
    }
    case "quota_exceeded": {
      const word = resourceWord(p.resource);
      const parts: string[] = [];
      if (isNum(p.used) && isNum(p.limit))
        parts.push(word === "transfer" ? `${gib(p.used)} of ${gib(p.limit)} this month` : `${p.used} of ${p.limit} ${word} this month`);
      const reset = p.reset_at ? Date.parse(p.reset_at) : NaN;
      if (Number.isFinite(reset)) parts.push(`resets ${timeText(reset, now)}`);
      return { title: `Monthly ${word} limit reached`, figures: parts.join(" · ") };
    }
    default:
      return { title: "Vault sync failed", figures: "" };
  }
}

// The error text of code "other", worded for the person.
function otherText(error: string, vault: string, name: string): string {
  let t = error.trim();
  t = t.replace(new RegExp(`^vault sync failed\\s*(for\\s+)?${escapeRe(vault)}\\s*[:,-]?\\s*`, "i"), "");
  t = t.split(vault).join(`“${name}”`);
  t = t.replace(/(^|[.!?]\s+)Ondrel Cloud/g, "$1The cloud").replace(/Ondrel Cloud/g, "the cloud");
  if (!t) return "";
  t = t[0]!.toUpperCase() + t.slice(1);
  return t.endsWith(".") ? t : t + ".";
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export interface Account {
  slug: string | null; // the connected team's slug
  personal: boolean;
}

// Whether the vault's name belongs to another account than the one connected.
export function otherAccount(vault: string, a: Account): boolean {
  if (!vault.includes("/") || a.personal || !a.slug) return false;
  if (/^p-[0-9a-f]{16}$/.test(a.slug)) return false;
  const owner = vault.slice(0, vault.indexOf("/")).replace(/^@/, "").toLowerCase();
  return owner !== a.slug;
}

export type BannerAct = "signin" | "connect" | "share" | "contact";

export interface Banner {
  title: string;
  body: string;
  button: { label: string; act: BannerAct } | null;
}

// The one banner for an answer: the first vault to sign in again, else the
// first to connect again, else the first shown.
export function vaultBanner(s: SyncState | null, a: Account, now: number): Banner | null {
  const shown = shownVaults(s);
  if (!shown.length) return null;
  const pick = shown.find((x) => x.state === "login") ?? shown.find((x) => x.state === "reconnect") ?? shown[0]!;
  const { v, state } = pick;
  const p = v.problem;
  const name = projectName(v.vault);
  const { title: codeTitle, figures } = codeParts(p, now);
  let body = name ? `Project “${name}”` : "A project";
  if (figures) body += ` · ${figures}`;
  body += ".";
  let title: string;
  let button: Banner["button"] = null;
  const more: string[] = [];
  if (state === "login") {
    title = "Vault sync stopped: sign in again";
    more.push(
      "The cloud no longer accepts this computer's sign-in.",
      "It checks again on its own after 6 hours, then once a day.",
      "Sign in again to sync now.",
    );
    button = { label: "Sign in again", act: "signin" };
  } else if (state === "reconnect") {
    title = "Vault sync stopped: connect this computer again";
    more.push("The cloud no longer knows this computer.", "Sync stays stopped until you connect this computer again.");
    button = { label: "Connect again", act: "connect" };
  } else if (otherAccount(v.vault, a)) {
    return {
      title: "Project shared from another account",
      body: tail(body, v, shown.length),
      button: { label: "Share with this account", act: "share" },
    };
  } else {
    const stopped = state === "stopped";
    if (stopped && p?.code === "other") title = "Vault sync stopped: the cloud refused it";
    else title = `Vault sync ${stopped ? "stopped" : "paused"}` + (/^vault sync\b/i.test(codeTitle) ? "" : `: ${codeTitle}`);
    if ((p?.code ?? "other") === "other" && v.error) {
      const t = otherText(v.error, v.vault, name);
      if (t) more.push(t);
    }
    if (state === "wait") {
      const next = v.next_attempt_at ? Date.parse(v.next_attempt_at) : NaN;
      const retry = p && isNum(p.retry_after_s) && p.retry_after_s > 0 ? p.retry_after_s : null;
      if (Number.isFinite(next) && next > now) more.push(`Next attempt ${timeText(next, now)}.`);
      else if (!Number.isFinite(next) && retry) more.push(`Next attempt in ${duration(retry)}.`);
    }
    if (p?.next_step === "contact") button = { label: "Contact us", act: "contact" };
  }
  return { title, body: tail([body, ...more].join(" "), v, shown.length), button };
}

function tail(body: string, v: Vault, shownCount: number): string {
  let out = body;
  if (v.failures > 1) {
    const since = v.last_ok_at && Number.isFinite(Date.parse(v.last_ok_at)) ? ` since ${shortDate(Date.parse(v.last_ok_at))}` : "";
    out += ` ${digits(v.failures)} tries failed${since}.`;
  }
  if (shownCount > 1) {
    const n = shownCount - 1;
    out += ` ${n} more ${n === 1 ? "vault" : "vaults"} stopped too.`;
  }
  return out;
}

const shortDate = (at: number): string => {
  const d = new Date(at);
  return `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
};

// ------------------------------------------------------------------ the pace of vault reads

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

export interface ReadPace {
  holdUntil: number; // after a login/reconnect answer, reads wait
  holdConnection: string | null; // the connection that hold was for
  backoff: number; // ms, 0 when none
  nextAt: number; // the back-off's next read
  attempts: string[]; // next_attempt_at times that led to a read (last 32)
}

export const freshPace = (): ReadPace => ({ holdUntil: 0, holdConnection: null, backoff: 0, nextAt: 0, attempts: [] });

// After an answer: the hold and the back-off it sets.
export function afterAnswer(pace: ReadPace, s: SyncState | null, forced: boolean, connection: string, now: number): ReadPace {
  const states = shownVaults(s).map((x) => x.state);
  const gone = states.includes("login") || states.includes("reconnect");
  const waits = gone || states.includes("wait");
  const next = { ...pace };
  if (gone && !forced) {
    next.holdUntil = now + HOUR;
    next.holdConnection = connection;
  } else if (!gone) {
    next.holdUntil = 0;
    next.holdConnection = null;
  }
  if (!waits) {
    next.backoff = 0;
    next.nextAt = 0;
  } else if (!(gone && !forced)) {
    next.backoff = gone ? MINUTE : Math.min(HOUR, pace.backoff ? pace.backoff * 2 : MINUTE);
    next.nextAt = now + next.backoff;
  }
  return next;
}

export const held = (pace: ReadPace, connection: string, now: number): boolean =>
  pace.holdUntil > 0 && pace.holdConnection === connection && now < pace.holdUntil;

// The 30-second tick: whether it reads (as an attempt when a vault's next
// attempt has come, or once a hold is over or its connection changed), or
// only redraws.
export function tickRead(pace: ReadPace, s: SyncState | null, connection: string, now: number): { read: boolean; attempt: string | null } {
  if (held(pace, connection, now)) return { read: false, attempt: null };
  for (const v of s?.ok && s.available ? s.vaults : []) {
    const at = v.next_attempt_at;
    if (at && Date.parse(at) <= now && !pace.attempts.includes(at)) return { read: true, attempt: at };
  }
  return { read: pace.holdUntil > 0, attempt: null };
}

// A forced read always goes; any other waits for the hold, and one that is
// not an attempt for the back-off too.
export function mayRead(pace: ReadPace, forced: boolean, attempt: boolean, connection: string, now: number): boolean {
  if (forced) return true;
  if (held(pace, connection, now)) return false;
  return attempt || !pace.backoff || now >= pace.nextAt;
}

export function rememberAttempt(pace: ReadPace, at: string): ReadPace {
  return { ...pace, attempts: [...pace.attempts, at].slice(-32) };
}
