// The team stop's pure rules: the cloud view read from a status record, the
// membership, the merge of the cloud's, the live and this computer's stop
// into one view, who may stop and release, and the texts of the banner.

export const STOP_ROLES = ["contributor", "maintainer", "admin", "owner"];
export const RELEASE_ROLES = ["admin", "owner"];
export const STALE_MS = 15 * 60_000;
export const REFRESH_STOPPED_MS = 10_000;
export const CLOUD_RETRY_MS = 30_000;
export const TEXT_LIMIT = 500;
export const LIVE_OK_MS = 15_000;
export const LIVE_BACKOFF_MS = [2_000, 5_000, 15_000, 60_000];
export const LIVE_RUNNING_FRESH_MS = 2 * 60_000;
export const FRESH_BEFORE_START_MS = 10_000;
export const START_WAIT_MS = 8_000;
export const REMINDER_MS = 24 * 3_600_000;

export interface Stop {
  since?: string;
  by?: string;
  reason?: string;
  generation?: number;
}

export interface CloudView {
  read: boolean;
  connected: boolean;
  stop: Stop | null;
  role?: string;
  companyAdmin: boolean;
  slug?: string;
  team?: string;
  released?: number;
  mayStop?: boolean;
  mayRelease?: boolean;
  stopKnown: boolean;
  stopWaiting: boolean;
  offered: boolean;
  account?: string;
}

export interface Known {
  connected: boolean;
  role?: string;
  companyAdmin: boolean;
  slug?: string;
  team?: string;
  mayStop?: boolean;
  mayRelease?: boolean;
  account?: string;
}

export type Membership = "unknown" | "team" | "personal";

export interface TeamStopView {
  state: "running" | "stopped" | "unknown";
  source: "cloud" | "local" | null;
  since?: string;
  by?: string;
  reason?: string;
  pending: boolean;
  checking: boolean;
}

type Rec = Record<string, unknown>;

function text(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  return t ? t : undefined;
}

export function wholeNumber(v: unknown): number | undefined {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : undefined;
}

function bool(v: unknown): boolean | undefined {
  return typeof v === "boolean" ? v : undefined;
}

export function readStop(v: unknown): Stop | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Rec;
  return { since: text(o.since), by: text(o.by), reason: text(o.reason), generation: wholeNumber(o.generation) };
}

export function cloudView(status: unknown): CloudView {
  const s: Rec = status && typeof status === "object" ? (status as Rec) : {};
  // Without the companion tool this computer cannot belong to a team: it
  // counts as a computer of its own, so agents are not held for an answer
  // that can never come.
  const read = s.ok === true || s.code === "not_installed";
  const webUrl = text(s.web_url);
  const instance = text(s.instance_id);
  return {
    read,
    connected: read && s.connected === true,
    stop: readStop(s.team_stop),
    role: text(s.role)?.toLowerCase(),
    companyAdmin: s.company_admin === true,
    slug: text(s.org_slug),
    team: text(s.org) ?? text(s.workspace),
    released: read ? wholeNumber(s.team_stop_released) : undefined,
    mayStop: bool(s.may_stop),
    mayRelease: bool(s.may_release),
    stopKnown: s.team_stop_unknown !== true,
    stopWaiting: s.team_stop_unknown === true && s.team_stop_waiting === true,
    offered: s.team_stop_offered !== false,
    account: webUrl === undefined && instance === undefined ? undefined : `${webUrl ?? ""}|${instance ?? ""}`,
  };
}

export function knownOf(v: CloudView): Known {
  // Stored in this key order; absent keys are left out.
  return {
    connected: v.connected,
    ...(v.role !== undefined ? { role: v.role } : {}),
    companyAdmin: v.companyAdmin,
    ...(v.slug !== undefined ? { slug: v.slug } : {}),
    ...(v.team !== undefined ? { team: v.team } : {}),
    ...(v.mayStop !== undefined ? { mayStop: v.mayStop } : {}),
    ...(v.mayRelease !== undefined ? { mayRelease: v.mayRelease } : {}),
    ...(v.account !== undefined ? { account: v.account } : {}),
  };
}

export function readKnown(raw: string | null): Known | null {
  if (!raw) return null;
  try {
    const o = JSON.parse(raw) as Rec;
    if (!o || typeof o !== "object") return null;
    return {
      connected: o.connected === true,
      role: text(o.role),
      companyAdmin: o.companyAdmin === true,
      slug: text(o.slug),
      team: text(o.team),
      mayStop: bool(o.mayStop),
      mayRelease: bool(o.mayRelease),
      account: text(o.account),
    };
  } catch {
    return null;
  }
}

export function sameAccount(a: { account?: string; team?: string }, b: { account?: string; team?: string }): boolean {
  return a.account === b.account && (a.team === b.team || a.team === undefined || b.team === undefined);
}

export function membership(view: CloudView, known: Known | null): Membership {
  if (!view.read && !known) return "unknown";
  return (view.read ? view.connected : known?.connected) ? "team" : "personal";
}

export type Live = { running: true } | { running: false; stop: Stop };

export interface MergeInput {
  view: CloudView;
  member: Membership;
  local: { since?: string; reason?: string } | null;
  lastCloudStop: Stop | null;
  live: Live | null;
  liveAt: number;
  clearedGeneration: number;
  pendingReason: string | null;
  lastHeard: number | null;
  now: number;
}

function cleared(stop: Stop, clearedGen: number): boolean {
  return stop.generation !== undefined && stop.generation <= clearedGen;
}

export function mergeView(m: MergeInput): TeamStopView {
  const { view } = m;
  const checking = view.read && !view.stopKnown && view.stopWaiting;
  const liveCounts = m.live !== null && (checking || !m.live.running || m.now - m.liveAt <= LIVE_RUNNING_FRESH_MS);
  const cloudStop = view.read && view.stopKnown ? view.stop : m.lastCloudStop;
  const liveRunning = liveCounts && m.live?.running === true;
  const liveStop = liveCounts && m.live && !m.live.running ? m.live.stop : null;
  const base = { pending: false, checking: false };
  if (liveStop) return { ...base, state: "stopped", source: "cloud", since: liveStop.since, by: liveStop.by, reason: liveStop.reason };
  if (cloudStop && !(liveRunning && cleared(cloudStop, m.clearedGeneration)))
    return { ...base, state: "stopped", source: "cloud", since: cloudStop.since, by: cloudStop.by, reason: cloudStop.reason };
  if (m.local)
    return {
      state: "stopped",
      source: "local",
      since: m.local.since,
      reason: m.local.reason,
      pending: m.pendingReason !== null,
      checking: false,
    };
  if (liveRunning) return { ...base, state: "running", source: null };
  if (view.read && !view.stopKnown) return { ...base, state: "unknown", source: null, checking };
  if (!view.read) {
    if (m.lastHeard !== null && m.now - m.lastHeard > STALE_MS) return { ...base, state: "unknown", source: null };
    if (m.lastHeard === null && m.member !== "personal") return { ...base, state: "unknown", source: null };
  }
  return { ...base, state: "running", source: null };
}

export function mayStop(member: Membership, view: CloudView, known: Known | null): boolean {
  if (member === "unknown") return false;
  if (member === "personal") return true;
  if (!view.offered) return false;
  const mayStopSaid = view.mayStop ?? known?.mayStop;
  if (mayStopSaid !== undefined) return mayStopSaid;
  const role = view.role ?? known?.role;
  return (role !== undefined && STOP_ROLES.includes(role)) || view.companyAdmin || known?.companyAdmin === true;
}

export function mayRelease(v: TeamStopView, member: Membership, view: CloudView, known: Known | null): boolean {
  if (v.state !== "stopped" || member === "unknown") return false;
  if (member === "personal") return v.source !== "cloud";
  const said = view.mayRelease ?? known?.mayRelease;
  if (said !== undefined) return said;
  const role = view.role ?? known?.role;
  return (role !== undefined && RELEASE_ROLES.includes(role)) || view.companyAdmin || known?.companyAdmin === true;
}

export function livePeriod(failures: number): number {
  if (failures <= 0) return LIVE_OK_MS;
  return LIVE_BACKOFF_MS[Math.min(failures, LIVE_BACKOFF_MS.length) - 1];
}

// The cloud's page for the team's stop, or none.
export function stopPage(web: string | null | undefined, slug: string | undefined): string | null {
  if (!web || !slug || !/^https:\/\/[^\s/]/.test(web)) return null;
  return `${web.replace(/\/+$/, "")}/o/${encodeURIComponent(slug)}/stop`;
}

// Characters below U+0020 and U+007F removed, then trimmed.
export function cleanField(s: string): string {
  // eslint-disable-next-line no-control-regex
  return s.replace(/[\u0000-\u001f\u007f]/g, "").trim();
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function validTime(s: string | undefined): Date | null {
  if (!s) return null;
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function hhmm(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function bannerTitle(v: TeamStopView, member: Membership): string {
  if (v.state === "unknown") return v.checking ? "Checking team status…" : "Team stop: state unknown";
  let t = v.source === "local" && member === "personal" ? "Stopped on this computer" : "Team stopped";
  const since = validTime(v.since);
  if (since) t += ` since ${hhmm(since)}`;
  if (v.by) t += ` by ${v.by}`;
  if (v.reason) t += `: ${v.reason}`;
  return t;
}

export function reminderText(v: TeamStopView, member: Membership): string {
  let t = v.source === "local" && member !== "team" ? "This computer is still stopped" : "The team is still stopped";
  const since = validTime(v.since);
  if (since) t += ` (since ${since.getDate()}.${since.getMonth() + 1}. ${hhmm(since)})`;
  if (v.reason) t += `: ${v.reason}`;
  return `${t}. Only a release lifts it.`;
}

export function heldText(title: string, n: number): string {
  return `${title.replace(/[.!?]+$/, "")}. ${n} agent session${n === 1 ? "" : "s"} held. No new agents start until it is released.`;
}

export function startRefusal(v: TeamStopView): string {
  if (v.state === "unknown")
    return v.checking
      ? "Checking team status: new agents start once the cloud answers."
      : "Team stop state unknown: no new agents until the cloud answers.";
  return "Team stopped: an admin must release it.";
}

export function sessionsSuffix(n: number): string {
  return n > 0 ? ` ${n} session${n === 1 ? "" : "s"} stopped.` : "";
}

// Hosts whose answer is neither "frozen", "none" nor "thawed", sorted.
export function failedHosts(hosts: unknown): string[] {
  if (!hosts || typeof hosts !== "object") return [];
  return Object.entries(hosts as Rec)
    .filter(([, v]) => v !== "frozen" && v !== "none" && v !== "thawed")
    .map(([k]) => k)
    .sort();
}

export function viewKey(v: TeamStopView): string {
  return JSON.stringify(v);
}
