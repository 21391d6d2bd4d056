// What the change trace sheet makes of a change's notes: every text from a
// note is cleaned (no controls, no invisible or direction characters),
// trimmed and cut; numbers, ids and enumerations count only when valid,
// judged on the cleaned text. The envelope and the attestation are parsed
// into one record the sheet draws.

const TEXT_MAX = 2000;
const ITEM_MAX = 512;
const LIST_MAX = 5000;
export const ACCEPTANCE_PREDICATE = "https://ondrel.dev/attestations/change-acceptance/v1";
export const ENVELOPE_SCHEMA = "ondrel.change-envelope/v1";

// C0 controls but tab and line feed, DEL, C1 controls, the Arabic letter mark,
// zero-width characters and direction marks, embeddings, overrides and
// isolates, the word joiner and the byte order mark.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060\u2066-\u2069\ufeff]/g;

export function cleanText(v: unknown, max = TEXT_MAX): string | null {
  if (typeof v !== "string") return null;
  const t = v.replace(HIDDEN, "").trim();
  if (!t) return null;
  const chars = Array.from(t);
  return chars.length > max ? chars.slice(0, max).join("") + "…" : t;
}

export function cleanList(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const item of v.slice(0, LIST_MAX)) {
    const t = cleanText(item, ITEM_MAX);
    if (t !== null) out.push(t);
  }
  return out;
}

export function rate(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 1 ? v : null;
}

export function commitId(v: unknown): string | null {
  const t = cleanText(v);
  return t !== null && /^[0-9a-fA-F]{7,64}$/.test(t) ? t.toLowerCase() : null;
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[]): T | null {
  const t = cleanText(v);
  return t !== null && (allowed as readonly string[]).includes(t) ? (t as T) : null;
}

// Value times 100 with at most two decimals.
export function percent(v: number): string {
  return `${Math.round(v * 10000) / 100}`;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);

export interface Check {
  name: string;
  result: "pass" | "fail" | "skip" | "error";
  commit: string | null;
  escapeRate: number | null;
}

function checks(v: unknown): Check[] {
  if (!Array.isArray(v)) return [];
  const out: Check[] = [];
  for (const c of v.slice(0, LIST_MAX)) {
    const o = obj(c);
    const name = cleanText(o?.name, ITEM_MAX);
    const result = oneOf(o?.result, ["pass", "fail", "skip", "error"] as const);
    if (o && name && result) out.push({ name, result, commit: commitId(o.commit), escapeRate: rate(o.escape_rate) });
  }
  return out;
}

export interface Envelope {
  task: string | null;
  planUrl: string | null;
  acceptance: string[];
  base: { ref: string; commit: string } | null;
  crates: string[];
  reads: string[];
  sessions: string[];
  complete: boolean | null;
  untrackedDropped: number | null;
  cls: "L" | "I" | "G" | null;
  checks: Check[];
  paths: string[];
  tests: string[];
}

export type EnvelopeState = { state: "absent" } | { state: "invalid" } | { state: "present"; envelope: Envelope };

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A plan address: the cleaned text when it is an https address without
// white space. One too long to keep whole is not used: its cut text is no
// longer the address.
export function planAddress(v: unknown): string | null {
  const t = cleanText(v, Infinity);
  if (t === null || Array.from(t).length > TEXT_MAX || /\s/.test(t)) return null;
  try {
    return new URL(t).protocol === "https:" ? t : null;
  } catch {
    return null;
  }
}

export function parseEnvelope(text: string | null | undefined, head: string | null): EnvelopeState {
  if (text === null || text === undefined) return { state: "absent" };
  const o = obj(parseJson(text));
  if (!o || cleanText(o.schema) !== ENVELOPE_SCHEMA) return { state: "invalid" };
  // An empty or missing head names no commit; any other must be the answer's.
  const named = typeof o.head === "string" ? cleanText(o.head) : (o.head ?? null);
  if (head && named !== null && commitId(named) !== head.toLowerCase()) return { state: "invalid" };
  const intent = obj(o.intent);
  const base = obj(o.base);
  const baseRef = cleanText(base?.ref);
  const baseCommit = commitId(base?.commit);
  const readSet = obj(o.read_set);
  const source = obj(readSet?.observed_reads_source);
  const dropped = source?.untracked_dropped;
  const writeSet = obj(o.write_set);
  return {
    state: "present",
    envelope: {
      task: cleanText(intent?.task),
      planUrl: planAddress(intent?.plan_url),
      acceptance: cleanList(intent?.acceptance),
      base: baseRef && baseCommit ? { ref: baseRef, commit: baseCommit } : null,
      crates: cleanList(readSet?.crates),
      reads: cleanList(readSet?.observed_reads),
      sessions: cleanList(source?.sessions),
      complete: typeof source?.complete === "boolean" ? source.complete : null,
      untrackedDropped: typeof dropped === "number" && Number.isInteger(dropped) && dropped >= 0 ? dropped : null,
      cls: oneOf(o.class, ["L", "I", "G"] as const),
      checks: checks(obj(o.evidence)?.checks),
      paths: cleanList(writeSet?.paths),
      tests: cleanList(writeSet?.test_functions),
    },
  };
}

export interface Rule {
  cls: "L" | "I" | "G" | null;
  effectiveClass: "L" | "I" | "G" | null;
  budget: number | null;
  residualRisk: number | null;
  decision: "accept" | "escalate" | "reject" | null;
  reason: string | null;
  keyIds: string[];
  checks: Check[];
  task: string | null;
}

export type AttestationState = { state: "absent" } | { state: "invalid" } | { state: "other" } | { state: "present"; rule: Rule };

function decodeBase64Utf8(s: string): string | null {
  const std = s.replace(/\s+/g, "").replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(std)) return null;
  try {
    const bin = atob(std.padEnd(Math.ceil(std.length / 4) * 4, "="));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function parseAttestation(text: string | null | undefined, head: string | null): AttestationState {
  if (text === null || text === undefined) return { state: "absent" };
  const dsse = obj(parseJson(text));
  if (!dsse || cleanText(dsse.payloadType) !== "application/vnd.in-toto+json" || typeof dsse.payload !== "string")
    return { state: "invalid" };
  const decoded = decodeBase64Utf8(dsse.payload);
  const statement = decoded === null ? null : obj(parseJson(decoded));
  if (!statement || cleanText(statement.predicateType) !== ACCEPTANCE_PREDICATE) return { state: "invalid" };
  const predicate = obj(statement.predicate);
  if (!predicate) return { state: "invalid" };
  const subject = Array.isArray(statement.subject) ? obj(statement.subject[0]) : null;
  const commit = commitId(obj(subject?.digest)?.gitCommit);
  if (!commit || !head || commit !== head.toLowerCase()) return { state: "other" };
  const acceptance = obj(predicate.acceptance);
  const keyIds = Array.isArray(dsse.signatures) ? cleanList(dsse.signatures.map((sig) => obj(sig)?.keyid)) : [];
  return {
    state: "present",
    rule: {
      cls: oneOf(acceptance?.class, ["L", "I", "G"] as const),
      effectiveClass: oneOf(acceptance?.effective_class, ["L", "I", "G"] as const),
      budget: rate(acceptance?.budget),
      residualRisk: rate(acceptance?.residual_risk),
      decision: oneOf(acceptance?.decision, ["accept", "escalate", "reject"] as const),
      reason: cleanText(acceptance?.reason),
      keyIds,
      checks: checks(predicate.checks),
      task: cleanText(obj(predicate.intent)?.task),
    },
  };
}

export interface TaskRef {
  kind?: unknown;
  ref?: unknown;
}

// A task's change from its result references (oldest first): the newest
// branch and the newest commit, with a label for the sheet's title.
export function changeOfTask(refs: TaskRef[]): { branch: string | null; head: string | null; label: string } | null {
  const newest = [...refs].reverse();
  const branch = newest.find((r) => r.kind === "branch" && typeof r.ref === "string" && r.ref.trim())?.ref as string | undefined;
  const commitRef = newest.find((r) => r.kind === "commit" && typeof r.ref === "string" && /^[0-9a-fA-F]{7,64}$/.test(r.ref));
  const head = commitRef ? (commitRef.ref as string).toLowerCase() : null;
  if (!branch && !head) return null;
  const request = newest.find(
    (r) => (r.kind === "mr" || r.kind === "pr" || r.kind === "request") && typeof r.ref === "string" && /\d+$/.test(r.ref),
  );
  let label: string;
  if (request) label = `${request.kind === "pr" ? "#" : "!"}${(request.ref as string).match(/(\d+)$/)![1]}`;
  else if (branch) label = branch.trim();
  else label = head!.slice(0, 10);
  return { branch: branch ? branch.trim() : null, head, label };
}

// A list shown with its first 40 entries and "and N more".
export function shownList(items: string[]): { shown: string[]; more: string | null } {
  return { shown: items.slice(0, 40), more: items.length > 40 ? `and ${items.length - 40} more` : null };
}
