// Team plans: the body the plan editor sends, checked the way Ondrel checks
// it so a plan that would be refused is never sent, the key that lets
// Ondrel recognise a repeated send, and the overview read from Ondrel's
// plan updates.
import type { AnswerOf } from "../../core/ipc";
import { ACCOUNT_CHANGED } from "../account_scope/scope";
import { byteLength } from "./decisions_logic";

type Obj = Record<string, unknown>;

const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export interface PlanPart {
  label: string; // the editor's own name for the part; never sent
  slot: string;
  role: string;
  brief: string;
  folder: string;
  taskId: string;
  workerId: string;
}

export interface PlanDraft {
  planId: string | null; // null: a new plan
  supersedes: number | null; // the version this one replaces
  title: string;
  goal: string;
  decisions: string[] | null; // null: the plan names no decision list
  parts: PlanPart[];
}

export interface PlanBodySession {
  slot: string;
  role: string;
  brief: string;
  folder: string | null;
  task_id?: string;
  worker_id?: string;
}

export interface PlanBody {
  title: string;
  goal: string;
  decisions?: string[];
  sessions: PlanBodySession[];
}

export const TITLE_LIMIT = 200;
export const PARTS_LIMIT = 32;

// Control and direction characters Ondrel does not take in a plan's texts.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/u;
const LINE_BREAK = /[\t\n]/;
const SLOT = /^[a-z0-9-]{1,32}$/;
const SEND_ID = /^[A-Za-z0-9._:-]{1,128}$/;
const DECISION = /^dec-[A-Za-z0-9-]{1,64}$/;

const chars = (s: string): number => [...s].length;
const blank = (s: string): boolean => s.trim() === "";

// A long text: not blank, within its bytes and characters, with no hidden
// character (tabs and line feeds are fine).
function goodText(s: string, bytes: number, count: number): boolean {
  return !blank(s) && byteLength(s) <= bytes && chars(s) <= count && !HIDDEN.test(s);
}

// A one-line text.
function goodLine(s: string, count: number): boolean {
  return chars(s) <= count && !LINE_BREAK.test(s) && !HIDDEN.test(s);
}

// The body to send, or the reason it is not sent.
export function planBody(d: PlanDraft): { body: PlanBody } | { reason: string } {
  if (blank(d.title)) return { reason: "the plan needs a title" };
  if (!goodLine(d.title, TITLE_LIMIT))
    return { reason: `the title is longer than ${TITLE_LIMIT} characters or holds characters Ondrel does not take` };
  if (!goodText(d.goal, 16_000, 4_000)) return { reason: "the goal is empty, too long or holds characters Ondrel does not take" };
  const parts = d.parts.filter((p) => p.brief !== "");
  if (parts.length > PARTS_LIMIT) return { reason: `a plan names at most ${PARTS_LIMIT} sessions` };
  const slots = new Set<string>();
  const sessions: PlanBodySession[] = [];
  for (const p of parts) {
    const name = p.label || p.slot;
    if (!SLOT.test(p.slot) || p.slot === "all" || slots.has(p.slot)) return { reason: "a part has no valid name of its own" };
    slots.add(p.slot);
    if (!goodText(p.brief, 32_000, 8_000))
      return { reason: `the part ${name} is empty, too long or holds characters Ondrel does not take` };
    if (blank(p.role)) return { reason: `the part ${name} needs a role` };
    if (!goodLine(p.role, 64)) return { reason: `the part ${name} has a role Ondrel does not take` };
    if (p.folder && (chars(p.folder) > 512 || HIDDEN.test(p.folder)))
      return { reason: `the part ${name} has a folder Ondrel does not take` };
    if ((p.taskId && !SEND_ID.test(p.taskId)) || (p.workerId && !SEND_ID.test(p.workerId)))
      return { reason: `the part ${name} names a session Ondrel cannot send it to` };
    const s: PlanBodySession = { slot: p.slot, role: p.role, brief: p.brief, folder: p.folder || null };
    if (p.taskId) s.task_id = p.taskId;
    if (p.workerId) s.worker_id = p.workerId;
    sessions.push(s);
  }
  if (d.decisions?.some((id) => !DECISION.test(id))) return { reason: "the plan names a decision Ondrel does not take" };
  // The keys in the order Ondrel's request lists them.
  const body: PlanBody = d.decisions
    ? { title: d.title, goal: d.goal, decisions: d.decisions, sessions }
    : { title: d.title, goal: d.goal, sessions };
  return { body };
}

// One key per text: a send of the same plan text again (after a failure
// that may have published it) carries the key of the first send, so Ondrel
// takes it once; any change of the text gets a fresh key.
export class SendKeys {
  private last = new Map<string, { text: string; key: string }>();
  constructor(private fresh: () => string) {}

  keyFor(scope: string, text: string): string {
    const had = this.last.get(scope);
    if (had && had.text === text) return had.key;
    const key = this.fresh();
    this.last.set(scope, { text, key });
    return key;
  }

  forget(scope: string): void {
    this.last.delete(scope);
  }
}

// What a publish answer means to the person.
export function publishOutcome(answer: unknown, title: string): { ok: boolean; text: string; reload: boolean } {
  const a = obj(answer);
  if (a.ok === true) return { ok: true, text: `Published version ${Number(a.version)} of “${title}”.`, reload: true };
  const code = str(a.code);
  const current = typeof a.current_version === "number" ? a.current_version : null;
  const words: Record<string, string> = {
    stale_version: `A newer version of the plan is out${current ? ` (version ${current})` : ""}; load it before you publish yours.`,
    not_installed: "ondrel was not found on this computer.",
    invalid: "Ondrel did not take the plan (an error in the app).",
    invalid_argument: "Ondrel did not take the plan (an error in the app).",
    plan_exists: "Ondrel already holds this plan; load it and publish a new version.",
    not_found: "Ondrel no longer holds this plan.",
    not_ready: "Ondrel is not ready to publish plans yet.",
    not_bound: "This project is not shared with a team, so Ondrel cannot publish its plans.",
    not_connected: "This computer is not connected to your team.",
    forbidden: "Ondrel does not let the app publish this plan.",
    rate_limited: "Ondrel takes no more plans just now; send it again in a minute.",
    idempotency_key_reused: "Ondrel saw this send before with another text; send it again.",
    agent_refused: "Ondrel takes this only from a person, and it took the app for an agent session.",
  };
  if (code in words) return { ok: false, text: words[code]!, reload: code === "stale_version" };
  if (code === "refused") return { ok: false, text: `Not delivered: ${str(a.error) || "the app refused the plan"}.`, reload: false };
  // "failed" may have published it: the plans are read again first.
  return {
    ok: false,
    text: "Ondrel did not confirm the plan; it may have been published. Look at the plans before you send it again.",
    reload: true,
  };
}

// ------------------------------------------------------------------ the overview

export interface PlanAgent {
  agentId: string;
  slot: string;
  state: string;
}

export interface PlanEntry {
  planId: string;
  version: number;
  title: string;
  goal: string;
  decisions: string[] | null;
  sessions: PlanBodySession[];
  agents: PlanAgent[];
}

export interface PlanOffer {
  planId: string;
  version: number;
  agentId: string;
  slot: string;
  goal: string;
  brief: string | null;
}

export type PlanUpdates =
  | { kind: "loading" }
  | { kind: "unavailable"; code: string | null }
  | { kind: "failed"; error: string }
  | { kind: "listed"; plans: PlanEntry[]; offers: PlanOffer[] };

const whole = (v: unknown): number => (typeof v === "number" && Number.isInteger(v) ? v : 0);

function sessionsOf(v: unknown): PlanBodySession[] {
  if (!Array.isArray(v)) return [];
  return v.map((e) => {
    const o = obj(e);
    const s: PlanBodySession = {
      slot: str(o.slot),
      role: str(o.role),
      brief: str(o.brief),
      folder: typeof o.folder === "string" ? o.folder : null,
    };
    if (typeof o.task_id === "string") s.task_id = o.task_id;
    if (typeof o.worker_id === "string") s.worker_id = o.worker_id;
    return s;
  });
}

export function readPlanUpdates(a: AnswerOf<"plan_updates">): PlanUpdates {
  if (!a.ok) {
    if (a.code === "account_changed") return { kind: "unavailable", code: a.code };
    return { kind: "failed", error: a.error || a.code || "Ondrel did not answer." };
  }
  if (!a.available) return { kind: "unavailable", code: a.code };
  const doc = obj(a.doc);
  const plans = (Array.isArray(doc.plans) ? doc.plans : []).map((p): PlanEntry => {
    const o = obj(p);
    return {
      planId: str(o.plan_id),
      version: whole(o.version),
      title: str(o.title) || str(o.plan_id),
      goal: str(o.goal),
      decisions: Array.isArray(o.decisions) ? o.decisions.filter((d): d is string => typeof d === "string") : null,
      sessions: sessionsOf(o.sessions),
      agents: (Array.isArray(o.agents) ? o.agents : []).map((g) => {
        const e = obj(g);
        return { agentId: str(e.agent_id), slot: typeof e.slot === "string" ? e.slot : "all", state: str(e.state) || str(e.status) };
      }),
    };
  });
  const offers = (Array.isArray(doc.offers) ? doc.offers : []).map((f): PlanOffer => {
    const o = obj(f);
    return {
      planId: str(o.plan_id),
      version: whole(o.version),
      agentId: str(o.agent_id),
      slot: typeof o.slot === "string" ? o.slot : "all",
      goal: str(o.goal),
      brief: typeof o.brief === "string" ? o.brief : null,
    };
  });
  return { kind: "listed", plans, offers };
}

export function unavailableText(code: string | null): string {
  if (code === "no_project") return "Pick a project to see its plans.";
  if (code === "account_changed") return ACCOUNT_CHANGED;
  if (code === "not_connected" || code === "not_bound") return "Plans show here once this project is shared with your team.";
  return "Ondrel shows no plans for this project.";
}

// The release's directive: the plan, its version and the part.
export const directiveOf = (o: PlanOffer): string => `${o.planId}:${o.version}:${o.slot}`;

// The editor's start for the next version of a published plan.
export function nextVersionDraft(p: PlanEntry): PlanDraft {
  return {
    planId: p.planId,
    supersedes: p.version,
    title: p.title,
    goal: p.goal,
    decisions: p.decisions && p.decisions.length ? p.decisions : null,
    parts: p.sessions.map((s) => ({
      label: "",
      slot: s.slot,
      role: s.role,
      brief: s.brief,
      folder: s.folder ?? "",
      taskId: s.task_id ?? "",
      workerId: s.worker_id ?? "",
    })),
  };
}

export function emptyPart(n: number): PlanPart {
  return { label: "", slot: `part-${n}`, role: "", brief: "", folder: "", taskId: "", workerId: "" };
}

export function emptyPlan(): PlanDraft {
  return { planId: null, supersedes: null, title: "", goal: "", decisions: null, parts: [emptyPart(1)] };
}

// "dec-a, dec-b" as the editor's decision list; nothing typed is no list.
export function decisionList(text: string): string[] | null {
  const ids = text
    .split(/[\s,]+/)
    .map((s) => s.trim())
    .filter(Boolean);
  return ids.length ? ids : null;
}
