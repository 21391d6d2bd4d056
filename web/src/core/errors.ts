// The one place where a failure becomes a sentence for the person.

export class CopyError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CopyError";
  }
}

export const GENERIC = "Something unexpected went wrong.";

// The codes a command's refusal may carry beside its sentence (the core's
// ErrorCode names); the page branches on these, never on a sentence's words.
export type ErrorCode =
  | "invalid_argument"
  | "not_installed"
  | "unsupported"
  | "unavailable"
  | "needs_login"
  | "rate_limited"
  | "instance_limit"
  | "not_connected"
  | "signature_required"
  | "no_folder"
  | "cancelled"
  | "no_remote"
  | "rejected"
  | "already_exists"
  | "nothing_to_do"
  | "upstream_differs"
  | "identity_unknown"
  | "helper_busy"
  | "helper_silent"
  | "insecure_remote"
  | "no_base"
  | "bad_base"
  | "permission_denied"
  | "refused"
  | "timed_out"
  | "unreachable"
  | "not_answering"
  | "missing"
  | "unknown_command"
  | "session_gone"
  | "busy"
  | "changed"
  | "damaged"
  | "held"
  | "slow"
  | "not_a_file"
  | "too_large"
  | "stale";

// What the person reads for a failure whose own text is technical, by its
// words. A refusal's code is for the page to branch on; the sentence comes
// from the words alone. The words are those of the core's refusals and of
// what outside programs write, which reaches the page as it stands:
// - ssh's and tmux's messages about a host ("Connection refused", "No route
//   to host", "Broken pipe"), and the host file service's "offline:" lead
//   around them;
// - the forge and companion programs' stderr (gh, glab, tea, curl, the
//   ondrel tool's "os error 13"), and HTTP services' status words (401, 403);
// - the browser's own errors (fetch, WebSocket) and an agent's answer;
// - the system's words (strerror) that core refusals quote.
const PERMISSION = "The system did not allow this. Check what the app may access.";
const REFUSED = "Ondrel is not running or refused the connection.";
const TOO_LONG = "It took too long to answer.";
const NO_NETWORK = "The network could not be reached.";
const NOT_ANSWERING = "Ondrel is not answering right now.";
const MISSING = "A file or folder it needs is missing.";

const CATEGORIES: Array<[RegExp, string]> = [
  [
    /permission denied|\beacces\b|\beperm\b|not permitted|forbidden|unauthori[sz]ed|(?<![\w/.#:-])40[13](?![\w/.-])|os error 13\b|access (?:is )?denied/,
    PERMISSION,
  ],
  [/connection refused|econnrefused|os error (?:61|111)\b/, REFUSED],
  [/timed? ?out\b|\btimeout\b|deadline exceeded|no answer (?:after|in)\b/, TOO_LONG],
  [/network (?:is )?unreachable|could ?n[o']t resolve|no route to host|getaddrinfo|enotfound|\boffline\b/, NO_NETWORK],
  [
    /did ?n[o']t answer|not answering|broken pipe|connection reset|econnreset|channel closed|closed the connection|unexpected eof/,
    NOT_ANSWERING,
  ],
  [/no such file|\benoent\b|os error 2\b|does not exist/, MISSING],
];

// A refusal as the bridge gives it: an Error whose message is the sentence
// and whose code is what to branch on. Stand-ins and tests build one with
// this; String() of it is the sentence alone, as the bridge's own.
export class CommandError extends Error {
  readonly code: ErrorCode | "";
  constructor(message: string, code: ErrorCode | "" = "") {
    super(message);
    this.name = "CommandError";
    this.code = code;
  }
  override toString(): string {
    return this.message;
  }
}

// The code of a command's refusal; "" for a refusal without one and for
// anything else thrown.
export function errorCode(e: unknown): ErrorCode | "" {
  if (e === null || typeof e !== "object" || !("message" in e)) return "";
  const code = (e as { code?: unknown }).code;
  return typeof code === "string" ? (code as ErrorCode | "") : "";
}

// The raw text of any thrown value.
export function rawErrorText(e: unknown): string {
  if (e === null || e === undefined) return "";
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (typeof e !== "object") return String(e);
  const o = e as Record<string, unknown>;
  if (typeof o.message === "string") return o.message;
  const picked: Record<string, unknown> = {};
  for (const k of ["name", "message", "code", "kind", "status"]) {
    const v = o[k];
    if (typeof v === "string" || typeof v === "number" || typeof v === "boolean") picked[k] = v;
  }
  return Object.keys(picked).length ? JSON.stringify(picked) : Object.prototype.toString.call(e);
}

const CODE_FILE = /(?:^|[^\w.-])([\w.-]+)\.(tsx?|jsx?|mjs|cjs|rs|py|json|toml|ya?ml|sh|go|md|lock)(?![\w])/gi;
const FILE_OK = new Set([
  "node.js",
  "next.js",
  "nuxt.js",
  "vue.js",
  "deno.js",
  "react.js",
  "express.js",
  "three.js",
  "readme.md",
  "changelog.md",
  "license.md",
  "contributing.md",
  "agents.md",
  "claude.md",
]);

const TECHNICAL: RegExp[] = [
  /[{}<>=`\\]/,
  /:\s/,
  /\w::\w/,
  /[A-Za-z0-9]_[A-Za-z0-9]/,
  /\bmock\b/i,
  /\bos error\b/i,
  /\b\d{1,3}(?:\.\d{1,3}){3}\b/,
  /:\/\//,
  /[\w.~-]\/|\/[\w.~-]/,
  /\b[A-Za-z]:\//,
  /\w:\d{2,5}\b/,
  /\w@\w/,
  /\b[0-9a-f]{8}-[0-9a-f]{4}-/i,
  /[A-Za-z0-9]{16,}-|-[A-Za-z0-9]{16,}/,
  /[A-Za-z]{24,}/,
  /[A-Z0-9]{20,}/,
  /\d{12,}/,
];

// A line of at most 160 characters that reads as a sentence for a person.
export function isPlainSentence(line: string): boolean {
  if (line.length > 160 || !/^[A-Z]/.test(line)) return false;
  if (line.split(/\s+/).filter(Boolean).length < 3) return false;
  if (TECHNICAL.some((r) => r.test(line))) return false;
  for (const run of line.match(/[A-Za-z0-9]{16,}/g) ?? []) if (/[A-Za-z]/.test(run) && /\d/.test(run)) return false;
  for (const run of line.match(/[A-Za-z0-9+/=]{16,}/g) ?? []) if (/[+/]/.test(run)) return false;
  for (const m of line.matchAll(CODE_FILE)) {
    if (!FILE_OK.has(`${m[1]}.${m[2]}`.toLowerCase())) return false;
  }
  return true;
}

export function withStop(s: string): string {
  return /[.!?…]$/.test(s) ? s : s + ".";
}

const PREFIX = /^(?:\s*(?:Uncaught\s+)?(?:[A-Z][A-Za-z]*)?Error:\s*)+/;

interface Wording {
  sentence: string;
  raw: string;
  replaced: boolean; // the raw text was not shown as it stands
}

function wording(e: unknown): Wording {
  const raw = rawErrorText(e);
  const first = raw.split(/\r?\n/).find((l) => l !== "") ?? "";
  const line = first.replace(PREFIX, "").trim();
  if (line && isPlainSentence(line)) return { sentence: withStop(line), raw, replaced: false };
  const lower = raw.toLowerCase();
  const hit = CATEGORIES.find(([re]) => re.test(lower));
  return { sentence: hit ? hit[1] : GENERIC, raw, replaced: raw !== "" };
}

// Each (lead, raw text) pair is written to the console once.
const warned = new Set<string>();
export let warn: (lead: string, raw: string) => void = (lead, raw) => console.warn(lead, raw);
// The tests watch the warnings written to the console.
export function setWarnForTests(fn: (lead: string, raw: string) => void): void {
  warn = fn;
}
function warnOnce(lead: string, raw: string): void {
  const key = lead + "\u0000" + raw;
  if (warned.has(key)) return;
  if (warned.size > 200) warned.clear();
  warned.add(key);
  warn(lead, raw);
}

export function errorText(e: unknown): string {
  if (e instanceof CopyError) return e.message;
  const w = wording(e);
  if (w.replaced) warnOnce("Failure:", w.raw);
  return w.sentence;
}

// The lead alone stands for an error it cannot read, unless `keepGeneric`
// asks for the generic sentence after it.
export function errorSentence(lead: string, e: unknown, opts: { keepGeneric?: boolean } = {}): string {
  if (e instanceof CopyError) return e.message;
  const w = wording(e);
  if (w.replaced) warnOnce(lead + ":", w.raw);
  const head = withStop(lead);
  return w.sentence === GENERIC && !opts.keepGeneric ? head : `${head} ${w.sentence}`;
}

// A command's own refusal after the lead, its text as the command wrote it
// (these name the file and the reason in their own words): only the lead
// gets a full stop. Anything else thrown (the bridge failing, a call that
// never reached the command) is worded as `errorSentence` does.
export function refusalSentence(lead: string, e: unknown): string {
  if (e instanceof Error && e.name === "CommandError" && errorCode(e) !== "unknown_command" && e.message.trim() !== "")
    return `${withStop(lead)} ${e.message}`;
  return errorSentence(lead, e);
}

// A command's own refusal as the command wrote it, with no lead; anything
// else thrown is worded as `errorText` does.
export function refusalText(e: unknown): string {
  if (e instanceof Error && e.name === "CommandError" && errorCode(e) !== "unknown_command" && e.message.trim() !== "") return e.message;
  return errorText(e);
}

// A call that names a command this build does not have.
export function isMissingCommand(e: unknown): boolean {
  return errorCode(e) === "unknown_command";
}

// Page-wide capture of uncaught errors: each kind and message is reported
// once, at most five per page load, and only while reports are switched on.
export interface CrashIn {
  kind: "error" | "rejection";
  message: string;
  stack: string;
}

export function crashReporter(enabled: () => boolean, send: (r: CrashIn) => void): (r: CrashIn) => void {
  const seen = new Set<string>();
  return (r) => {
    if (!enabled()) return;
    const key = r.kind + "|" + r.message;
    if (seen.has(key) || seen.size >= 5) return;
    seen.add(key);
    send(r);
  };
}

export function crashFromError(err: unknown, fallbackMessage?: string): CrashIn {
  const e = err instanceof Error ? err : null;
  return { kind: "error", message: e?.message || fallbackMessage || "Unknown error", stack: e?.stack ?? "" };
}

export function crashFromRejection(reason: unknown): CrashIn {
  if (reason instanceof Error) return { kind: "rejection", message: reason.message || "Unknown rejection", stack: reason.stack ?? "" };
  const text = reason === undefined || reason === null ? "" : String(reason);
  return { kind: "rejection", message: text || "Unknown rejection", stack: "" };
}

// ------------------------------------------------------------------ policy refusals

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

// A policy detail is shown only as the short word the service writes.
function policyWord(v: unknown, max: number): string {
  return typeof v === "string" && v.length >= 1 && v.length <= max && /^[a-z0-9._-]+$/.test(v) ? v : "";
}

// The sentence every panel shows for a refusal by a policy ("policy_denied"),
// from its `policy` details (or the refusal's own, as the service writes
// them); null for any other answer, where the panel keeps its own text.
export function policyRefusalText(answer: unknown): string | null {
  if (!isObj(answer)) return null;
  const refusal =
    answer.code === "policy_denied" ? answer : isObj(answer.error) && answer.error.code === "policy_denied" ? answer.error : null;
  if (!refusal) return null;
  const p = isObj(refusal.policy) ? refusal.policy : refusal;
  const member = policyWord(p.member, 80);
  const level = policyWord(p.level, 16);
  const action = policyWord(p.action, 64);
  const phrase = level === "org" || level === "instance" ? "A policy refuses this" : "Your team's policy refuses this";
  const details = [member && `the policy on ${member}`, level && `set at the level of ${level}`, action && `for ${action}`].filter(Boolean);
  const ending = action
    ? "It is not tried again until a person confirms it on the Ondrel website."
    : level === "instance"
      ? "It is not tried again until the policy on this computer changes."
      : "It is not tried again until an admin changes the policy.";
  return `${phrase}${details.length ? `: ${details.join(", ")}` : ""}. ${ending}`;
}
