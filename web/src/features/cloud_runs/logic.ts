// What the cloud-run, runner and exchange views show, as plain functions:
// the start's answers and price lines, the runs sheet's labels and event
// merge, the CI runner checks, chips and failure texts, and the exchange
// audit's rows.
import { errorSentence } from "../../core/errors";

export type Obj = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// ------------------------------------------------------------------ starting a run

export interface Choice {
  agent: "claude" | "codex";
  access: "own" | "balance";
}

export interface Terms {
  billing: string | null;
  usd_per_hour: number | null;
  free_hours_left: number | null;
  balance_usd: number | null;
}

export type StartReading =
  { kind: "started"; run: Obj | null } | { kind: "confirm"; terms: Terms } | { kind: "refused"; title: string; body: string | null };

const REFUSAL_TITLES = new Map<string, string>(
  Object.entries({
    confirmation_required: "Ondrel asked to confirm the price again. Nothing was started.",
    balance_empty: "Your Ondrel balance is empty.",
    computer_busy: "Your computer is busy.",
    no_computer: "You have no Ondrel computer yet.",
    sso_required: "Your team requires single sign-on.",
    forbidden: "You are not allowed to start a run on this computer.",
    rate_limited: "Too many requests. Try again in a minute.",
    computer_provider_unavailable: "Computers are not available right now.",
    unavailable: "Ondrel could not reach your computer.",
    not_connected: "This Ondrel is not signed in.",
    not_found: "Ondrel does not know this run.",
    invalid_argument: "Ondrel refused the request.",
    unsupported: "This Ondrel does not offer runs in the cloud.",
    not_installed: "Ondrel is not installed on this computer.",
  }),
);
export const BILLED_MAYBE = "Your computer may already be running and billed. Check Runs in the cloud or stop the computer.";

export function taskText(number: number, title: string, goal: string, acceptance: string): string {
  const parts = [`Task #${number}: ${title.trim()}`];
  if (goal.trim()) parts.push(`Goal:\n${goal.trim()}`);
  if (acceptance.trim()) parts.push(`Acceptance:\n${acceptance.trim()}`);
  return parts.join("\n\n");
}

function refused(title: string, error: unknown): StartReading {
  const body = str(error).trim();
  return { kind: "refused", title, body: body && body !== title ? body : null };
}

function termsOf(v: unknown): Terms {
  const d = isObj(v) ? v : {};
  return {
    billing: str(d.billing) || null,
    usd_per_hour: num(d.usd_per_hour),
    free_hours_left: num(d.free_hours_left),
    balance_usd: num(d.balance_usd),
  };
}

// The first answer of a start, or (confirmed) the answer of the start with
// yes. A start whose new run cannot be read still started.
export function readStart(a: Obj, confirmed: boolean): StartReading {
  if (a.ok === true && "run" in a) return { kind: "started", run: isObj(a.run) ? a.run : null };
  const code = str(a.code);
  if (!confirmed && a.ok === false && code === "confirmation_required") return { kind: "confirm", terms: termsOf(a.details) };
  if (confirmed && (a.code === undefined || code === "failed")) return refused(BILLED_MAYBE, a.error);
  return refused((typeof a.code === "string" && REFUSAL_TITLES.get(a.code)) || "The run did not start.", a.error);
}

export function money(v: number): string {
  if (v > 0 && v < 0.01) return "less than $0.01";
  return `$${v.toFixed(2)}`;
}

export function priceLines(t: Terms): string[] {
  return [
    "This run is billed from the first minute.",
    `Price: ${t.usd_per_hour === null ? "not given" : `${money(t.usd_per_hour)} per hour`}`,
    `Balance: ${t.balance_usd === null ? "not given" : money(t.balance_usd)}`,
    "Stopping the run does not stop your computer.",
  ];
}

// Runs are offered when the tool has them and the team's computers are there.
export function runsOffered(caps: boolean, computers: Obj | null): boolean {
  return caps && !!computers && computers.ok === true && computers.offered === true && computers.available === true;
}

// ------------------------------------------------------------------ following runs

// Maps, so a value such as "constructor" is an unknown one and shows unchanged.
const STATE = new Map([
  ["starting", "Starting"],
  ["running", "Running"],
  ["finished", "Ended"],
  ["failed", "Failed"],
  ["stopped", "Stopped"],
]);
const REASON = new Map([
  ["user", "stopped by you"],
  ["max_minutes", "its time ran out"],
  ["model_access", "model access failed"],
]);
const AGENT = new Map([
  ["claude", "Claude Code"],
  ["codex", "Codex"],
]);
const ACCESS = new Map([
  ["own", "Own login"],
  ["balance", "Ondrel balance"],
]);

export const stateLabel = (s: unknown) => STATE.get(str(s)) ?? str(s);
export const reasonLabel = (s: unknown) => REASON.get(str(s)) ?? str(s);
export const agentLabel = (s: unknown) => AGENT.get(str(s)) ?? str(s);
export const accessLabel = (s: unknown) => ACCESS.get(str(s)) ?? str(s);

export function stateTone(s: unknown): string {
  const v = str(s);
  if (v === "starting" || v === "running") return "accent";
  if (v === "failed") return "stop";
  if (v === "stopped") return "warn";
  return "neutral";
}

export function placeText(run: Obj): string {
  if (run.place !== "computer") return "on this computer";
  return str(run.computer) ? `on ${str(run.computer)}` : "on your computer";
}

// Every member of "commits" counts as a commit; a number shows in decimal.
const commitsOf = (run: Obj): string[] =>
  Array.isArray(run.commits) ? run.commits.map((c: unknown) => (typeof c === "number" ? String(c) : str(c))) : [];

export function runSubtitle(run: Obj): string {
  return [
    placeText(run),
    agentLabel(run.agent),
    plural(num(run.tool_calls) ?? 0, "tool call"),
    plural(commitsOf(run).length, "commit"),
  ].join(" · ");
}

export function commitsText(run: Obj): string {
  const c = commitsOf(run);
  return c.length ? c.map((x) => x.slice(0, 8)).join(", ") : "None yet";
}

export const canStop = (run: Obj) => run.state === "starting" || run.state === "running";
export const canFetch = (run: Obj) => run.place === "computer" && commitsOf(run).length > 0;

// The runs of a list answer; an item that is not an object is no run and gets no row.
export const runsOf = (runs: unknown): Obj[] => (Array.isArray(runs) ? runs.filter(isObj) : []);

export function mergeEvents(kept: Obj[], fresh: unknown): Obj[] {
  const bySeq = new Map<number, Obj>();
  for (const e of [...kept, ...(Array.isArray(fresh) ? fresh : [])]) {
    if (!isObj(e) || typeof e.seq !== "number" || !Number.isFinite(e.seq)) continue;
    bySeq.set(e.seq, e);
  }
  return [...bySeq.values()].sort((a, b) => (a.seq as number) - (b.seq as number));
}

export function eventText(e: Obj): string {
  const type = str(e.type);
  if (type === "started") return `Started ${agentLabel(e.agent)}`.trim();
  if (type === "tool_calls") return plural(num(e.tool_calls) ?? 0, "tool call");
  if (type === "commit") return `Commit ${str(e.sha).slice(0, 8)}`;
  if (type === "finished" || type === "failed" || type === "stopped") {
    const parts = [stateLabel(type)];
    if (str(e.stop_reason)) parts.push(reasonLabel(e.stop_reason));
    if (num(e.commits) !== null) parts.push(plural(num(e.commits)!, "commit"));
    if (num(e.exit_code) !== null) parts.push(`exit ${num(e.exit_code)}`);
    return parts.join(" · ");
  }
  return type;
}

// ------------------------------------------------------------------ CI runners

export interface Runner {
  id: string;
  name: string;
  state: string;
  role: string;
  scope: { kind: string; slug: string; team: string };
  runner: { forge: string; target: string; labels: string[]; registered: boolean; status: string };
}
export type RunnersRead =
  | { ok: true; available: boolean; runners: Runner[]; offer: { list: boolean; add: boolean; remove: boolean } }
  | { ok: false; code: string; error: string };

const UNREADABLE = "Ondrel sent something the app cannot read.";
const shorten = (s: string) => s.replace(/Ondrel Cloud/g, "Ondrel");

export function readRunners(a: unknown): RunnersRead {
  if (!isObj(a)) return { ok: false, code: "unknown", error: UNREADABLE };
  if (a.ok !== true) return { ok: false, code: str(a.code) || "unknown", error: shorten(str(a.error)) };
  if (!Array.isArray(a.runners)) return { ok: false, code: "unknown", error: UNREADABLE };
  const runners: Runner[] = [];
  for (const r of a.runners) {
    if (!isObj(r) || !str(r.id) || !str(r.name)) continue;
    const scope = isObj(r.scope) ? r.scope : {};
    const run = isObj(r.runner) ? r.runner : {};
    runners.push({
      id: str(r.id),
      name: str(r.name),
      state: str(r.state),
      role: str(r.role),
      scope: { kind: str(scope.kind), slug: str(scope.slug), team: str(scope.team) },
      runner: {
        forge: str(run.forge),
        target: str(run.target),
        labels: Array.isArray(run.labels) ? run.labels.filter((l): l is string => typeof l === "string") : [],
        registered: run.registered === true,
        status: str(run.status),
      },
    });
  }
  const o = isObj(a.offer) ? a.offer : {};
  return {
    ok: true,
    available: a.available === true,
    runners,
    offer: { list: o.list === true, add: o.add === true, remove: o.remove === true },
  };
}

export function runnerChip(r: Runner): { label: string; dot: string } {
  const s = r.runner.status;
  const st = r.state;
  if (s === "failed") return { label: "Registration failed", dot: "error" };
  if (s === "removed") return { label: "Removed", dot: "idle" };
  if (s === "pending") return { label: "Registering", dot: "working" };
  if (st === "running")
    return r.runner.registered || s === "registered" ? { label: "Running", dot: "live" } : { label: "Not registered", dot: "warn" };
  if (st === "provisioning" || st === "starting") return { label: "Computer starting", dot: "working" };
  if (st === "stopping" || st === "stopped" || st === "suspended_balance") return { label: "Computer stopped", dot: "idle" };
  if (st === "deleting") return { label: "Computer being removed", dot: "working" };
  if (st === "error" || st === "failed") return { label: "Computer failed", dot: "error" };
  if (st) return { label: (st.charAt(0).toUpperCase() + st.slice(1)).replace(/_/g, " "), dot: "idle" };
  return { label: "Unknown", dot: "idle" };
}

export function computerPhrase(role: string, personal: boolean, team: string): string {
  if (role === "tamber_host") return "the team's shared computer";
  if (personal) return "your personal computer";
  if (team) return `the ${team} team computer`;
  return "the team computer";
}

export const forgeName = (f: string) => (f === "gitlab" ? "GitLab" : f === "github" ? "GitHub" : f);

export function runnerText(r: Runner): string {
  const parts: string[] = [];
  const forge = forgeName(r.runner.forge);
  parts.push(forge ? `${forge} ${r.runner.target}` : r.runner.target);
  parts.push(`on ${computerPhrase(r.role, r.scope.kind === "personal", r.scope.slug || r.scope.team)}`);
  if (r.runner.labels.length) parts.push(`labels ${r.runner.labels.join(", ")}`);
  return parts.join(" · ");
}

export interface ChosenComputer {
  id: string;
  name: string;
  personal: boolean;
  team: string;
  role: string;
}

// The one computer a new runner goes on, or the sentence why there is none.
export function chooseComputer(scope: "team" | "personal" | null, computers: Obj[] | null, runnerIds: string[]): ChosenComputer | string {
  if (!scope) return "This computer is not connected to a Ondrel account. Connect it under Ondrel on this computer.";
  if (!computers) return "The list of computers is not loaded yet. Open Computers, then add the runner.";
  const personal = scope === "personal";
  const kept = computers.filter((c) => {
    const kind = isObj(c.scope) ? str(c.scope.kind) : "";
    return str(c.id) && !["deleted", "deleting", "error", "failed"].includes(str(c.state)) && (kind === "personal") === personal;
  });
  if (!kept.length)
    return "A runner runs on an existing Ondrel computer, one runner per computer. Create or start a computer under Computers first.";
  if (kept.length > 1)
    return "Your account has more than one Ondrel computer, so the app cannot tell which one the runner would run on. Nothing was added.";
  const c = kept[0]!;
  if (runnerIds.includes(str(c.id))) return "Your Ondrel computer already runs a runner. A computer runs one runner.";
  return {
    id: str(c.id),
    name: str(c.name) || str(c.id),
    personal,
    team: personal ? "" : isObj(c.scope) ? str(c.scope.team) : "",
    role: str(c.role),
  };
}

export interface RunnerValues {
  forge: string;
  target: string;
  name: string;
  labels: string;
  token: string;
  computer: ChosenComputer | null;
}
export type RunnerField = "target" | "name" | "labels" | "computer" | "token";

const GH_OWNER = /^[A-Za-z0-9][A-Za-z0-9-]{0,38}$/;
const GH_REPO = /^[A-Za-z0-9._][A-Za-z0-9._-]{0,99}$/;
const GL_HOST = /^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$/;
const NAME = /^[a-z0-9][a-z0-9-]{0,31}$/;
const LABEL = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$/;

export function targetOk(forge: string, t: string): boolean {
  if (forge === "github") {
    const i = t.indexOf("/");
    if (i < 0) return false;
    const owner = t.slice(0, i);
    const repo = t.slice(i + 1);
    return GH_OWNER.test(owner) && GH_REPO.test(repo) && repo !== "." && repo !== "..";
  }
  if (!t.startsWith("https://") || t.length < 8) return false;
  let rest = t.slice(8);
  if (t.endsWith("/")) rest = rest.slice(0, -1);
  const colon = rest.indexOf(":");
  const host = colon < 0 ? rest : rest.slice(0, colon);
  if (colon >= 0 && !/^\d{1,5}$/.test(rest.slice(colon + 1))) return false;
  return GL_HOST.test(host);
}

export const labelPieces = (s: string) => [...new Set(s.split(/[\s,]+/).filter(Boolean))];

// Each field's message; an empty map when everything passes.
export function checkRunner(v: RunnerValues): Partial<Record<RunnerField, string>> {
  const out: Partial<Record<RunnerField, string>> = {};
  const target = v.target.trim();
  if (v.forge === "github" && !targetOk("github", target)) out.target = "Enter the GitHub repository as owner/repo.";
  else if (v.forge === "gitlab" && !targetOk("gitlab", target)) out.target = "Enter the GitLab address as https://host, without a path.";
  else if (v.forge !== "github" && v.forge !== "gitlab") out.target = "Choose GitHub or GitLab.";
  const name = v.name.trim();
  if (name && !NAME.test(name)) out.name = "Up to 32 lowercase letters, digits and dashes, starting with a letter or digit.";
  const labels = labelPieces(v.labels);
  if (labels.length > 16) out.labels = "At most 16 labels.";
  else if (labels.some((l) => !LABEL.test(l)))
    out.labels = "Labels are letters, digits, dots, dashes and underscores, and do not start with a dot or dash.";
  if (!v.computer) out.computer = "Choose the computer the runner runs on.";
  const t = v.token;
  if (!t) out.token = "Paste the runner registration token.";
  else if (v.forge === "gitlab" && !(t.length >= 20 && t.length <= 255 && /^glrt-[A-Za-z0-9_-]+$/.test(t)))
    out.token = "A GitLab runner token starts with glrt- and is 20 to 255 letters, digits, dashes and underscores.";
  else if (v.forge !== "gitlab" && !(t.length >= 20 && t.length <= 255 && /^[A-Za-z0-9]+$/.test(t)))
    out.token = "A GitHub registration token is 20 to 255 letters and digits.";
  return out;
}

export type ChangeOutcome = { ok: true; ack: Obj } | { ok: false; code: string; error: string };

export function readChange(a: unknown): ChangeOutcome {
  if (!isObj(a)) return { ok: false, code: "unknown", error: "" };
  if (a.ok === true && isObj(a.ack)) return { ok: true, ack: a.ack };
  return { ok: false, code: str(a.code) || "unknown", error: shorten(str(a.error)) };
}

export function runnerFailureText(
  o: { code: string; error: string },
  lead: string,
  unknownLead: string,
  kind: "list" | "add" | "remove",
  personal: boolean | null,
): string {
  switch (o.code) {
    case "unknown":
      return errorSentence(unknownLead, o.error);
    case "not_connected":
      return "This computer is not connected to Ondrel. Connect it under Ondrel on this computer.";
    case "not_installed":
      return "Ondrel was not found on this computer.";
    case "not_offered":
      return "Ondrel on this computer cannot manage CI runners.";
    case "forbidden":
      return "Only a team Owner or Admin can change CI runners.";
    case "step_up_required":
      return "Turn on two-step sign-in for your Ondrel account first.";
    case "computer_exists":
      return "That computer already runs a runner, or a runner with that name exists.";
    case "no_computer":
      return kind === "remove"
        ? "That runner was already removed."
        : "There is no Ondrel computer to attach the runner to. Create or start one under Computers.";
    case "invalid_state":
      return personal ? "Your account has as many runners as it can have." : "Your team has as many runners as it can have.";
    case "invalid_field":
      return "The forge did not accept the registration token or a field. Check them and try again.";
    case "confirmation_required":
      return `${lead}. Ondrel asked for a confirmation again.`;
    case "rate_limited":
      return "Too many requests. Try again in a minute.";
    case "computer_provider_unavailable":
    case "unavailable":
      return "Computers are not available right now. Try again later.";
    default:
      return errorSentence(lead, o.error);
  }
}

// ------------------------------------------------------------------ the exchange audit

export interface AuditEntry {
  at: string;
  time: number;
  direction: "out" | "in";
  outcome: "queued" | "refused" | "delivered" | "dropped";
  kind: string;
  address?: string;
  agent?: string;
  peer?: string;
  rule?: string;
}
export type AuditRead = { ok: true; entries: AuditEntry[]; total: number } | { ok: false; code: string; error: string; policy?: Obj };

const AT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;
const KIND = /^[a-z0-9_.-]{1,64}$/;

function optText(v: unknown, max: number): string | undefined {
  const t = str(v).trim();
  // Cut by characters, so a cut never splits a character in two.
  return t ? Array.from(t).slice(0, max).join("") : undefined;
}

export function readAudit(a: unknown): AuditRead {
  if (!isObj(a)) return { ok: false, code: "unreadable", error: "" };
  if (a.ok === false) {
    const out: AuditRead = { ok: false, code: typeof a.code === "string" ? a.code : "refused", error: str(a.error) };
    if (isObj(a.policy)) out.policy = a.policy;
    return out;
  }
  if (!Array.isArray(a.entries)) return { ok: false, code: "unreadable", error: "" };
  const entries: AuditEntry[] = [];
  for (const e of a.entries) {
    if (!isObj(e) || !AT.test(str(e.at))) continue;
    // A time of the right form that is no real date is kept and shown as it
    // came, after the dated ones.
    const time = Date.parse(str(e.at));
    if (e.direction !== "out" && e.direction !== "in") continue;
    if (!["queued", "refused", "delivered", "dropped"].includes(str(e.outcome))) continue;
    const entry: AuditEntry = {
      at: str(e.at),
      time,
      direction: e.direction,
      outcome: e.outcome as AuditEntry["outcome"],
      kind: KIND.test(str(e.kind)) ? str(e.kind) : "message",
    };
    const address = optText(e.address, 200);
    const agent = optText(e.agent, 120);
    const peer = optText(e.peer, 120);
    if (address) entry.address = address;
    if (agent) entry.agent = agent;
    if (peer) entry.peer = peer;
    // A rule is read like a kind: present but of another form, it reads as "message".
    if ((entry.outcome === "refused" || entry.outcome === "dropped") && str(e.rule).trim())
      entry.rule = KIND.test(str(e.rule)) ? str(e.rule) : "message";
    entries.push(entry);
  }
  const when = (x: AuditEntry) => (Number.isFinite(x.time) ? x.time : -Infinity);
  entries.sort((x, y) => (when(y) === when(x) ? 0 : when(y) > when(x) ? 1 : -1));
  const kept = entries.slice(0, 500);
  const total = typeof a.total === "number" && Number.isInteger(a.total) && a.total >= 0 ? a.total : kept.length;
  return { ok: true, entries: kept, total };
}

const RULES = new Map([
  ["account", "Stopped: this computer is connected to a personal account, and agents exchange only within a team."],
  ["policy", "Stopped by a policy that applies to this exchange."],
  ["content", "Stopped: it looked like something that must not be shared, such as a secret."],
  ["person_rules", "Stopped by the personal rules set on this computer."],
  ["message", "Stopped: the message was not in a form that can be exchanged."],
  ["queue", "Stopped while it waited to be sent."],
]);
export const ruleSentence = (rule: string | undefined) =>
  (rule !== undefined && RULES.get(rule)) || "Stopped by a rule this version of the app does not describe.";

export function auditNote(entries: number, total: number): string {
  const count = `${entries} ${entries === 1 ? "record" : "records"}${total > entries ? ` of ${total}` : ""}`;
  return `What agents on this computer sent to your team and received from it, newest first. Read-only. ${count}.`;
}

function utcText(e: AuditEntry): string {
  const d = new Date(e.time);
  if (Number.isNaN(d.getTime())) return e.at;
  const p = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getUTCFullYear()).padStart(4, "0")}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())} UTC`;
}

export function auditRow(e: AuditEntry): { title: string; text: string; badge: string; dot: string | null } {
  const parts: string[] = [];
  if (e.outcome === "refused" || e.outcome === "dropped") parts.push(ruleSentence(e.rule));
  if (e.address) parts.push(e.address);
  parts.push(utcText(e));
  if (e.direction === "out" && e.agent) parts.push(`by ${e.agent}`);
  if (e.direction === "in" && e.peer) parts.push(`from ${e.peer}`);
  return {
    title: `${e.direction === "out" ? "Sent" : "Received"} ${e.kind.replace(/_/g, " ")}`,
    text: parts.join(" · "),
    badge: e.outcome.charAt(0).toUpperCase() + e.outcome.slice(1),
    dot: e.outcome === "refused" ? "error" : e.outcome === "dropped" ? "warn" : null,
  };
}
