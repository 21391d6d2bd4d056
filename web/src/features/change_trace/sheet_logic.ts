// What the "Change trace" sheet shows of a change: a banner when its notes
// say nothing usable, then the Goal, Context, Rule and Result sections, each
// a list of labelled rows or its empty text. Pure: the view draws the model.
import type { TraceAnswer } from "./commands";
import {
  cleanList,
  cleanText,
  parseAttestation,
  parseEnvelope,
  percent,
  shownList,
  type AttestationState,
  type Check,
  type Envelope,
  type EnvelopeState,
} from "./trace_logic";

export const SHEET_LEAD = "What it was for, what it was made from, which rule judged it and what was checked.";

export interface Mark {
  text: string;
  state: "ok" | "error" | "warn" | "idle";
}
export interface Row {
  label: string;
  text?: string;
  list?: string[];
  more?: string | null;
  link?: { text: string; url: string };
  marks?: Mark[];
}
export interface Section {
  title: string;
  rows: Row[];
  empty: string;
}
export interface TraceSheet {
  title: string;
  banner: { title: string; body: string } | null;
  sections: Section[];
}
export interface SheetTask {
  title?: unknown;
  goal?: unknown;
  acceptance?: unknown;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const CLASS_TEXT = { L: "L (local)", I: "I (interface)", G: "G (global)" } as const;
const DECISION: Record<string, Mark> = {
  accept: { text: "Accepted", state: "ok" },
  escalate: { text: "Sent to a reviewer", state: "warn" },
  reject: { text: "Refused", state: "error" },
};
const CHECK: Record<Check["result"], { text: string; state: Mark["state"]; count: string }> = {
  pass: { text: "Passed", state: "ok", count: "passed" },
  fail: { text: "Failed", state: "error", count: "failed" },
  error: { text: "Could not run", state: "warn", count: "could not run" },
  skip: { text: "Skipped", state: "idle", count: "skipped" },
};
const DIGEST = /^sha256:[0-9a-f]{64}$/;

function listRow(label: string, items: string[], lead?: string): Row {
  const { shown, more } = shownList(items);
  return { label, ...(lead ? { text: lead } : {}), list: shown, more };
}

// A list written on one line, its first entries joined with ", ".
function joinedRow(label: string, items: string[], after = ""): Row {
  const { shown, more } = shownList(items);
  return { label, text: shown.join(", ") + after, more };
}

// The rows `context_task_trace` adds to the Context section.
export function evidenceRows(answer: unknown): Row[] {
  const a = obj(answer);
  if (!a || a.state === "unsupported" || (a.state !== "ok" && a.state !== "error")) return [];
  const doc = obj(a.doc);
  if (a.state === "ok" && doc?.kind === "task.trace") {
    const rows: Row[] = [];
    const sessions = cleanList(doc.sessions);
    if (sessions.length) rows.push(listRow("Task sessions", sessions));
    const digest = (v: unknown) => (typeof v === "string" && DIGEST.test(v) ? `${v.slice(0, 19)}…` : null);
    rows.push({ label: "Brief", text: digest(doc.brief_digest) ?? "Not recorded on this computer" });
    const receipt = digest(doc.receipt_digest);
    if (receipt) rows.push({ label: "Receipt", text: receipt });
    return rows;
  }
  let text: string;
  if (a.state === "ok") text = "Ondrel could not read it.";
  else if (a.code === "invalid_argument") text = "No session of this task is known on this computer.";
  else if (a.code === "unavailable") text = "Ondrel is still building this task's receipt. Open the trace again in a moment.";
  else text = cleanText(a.why) ?? "Ondrel could not read it.";
  return [{ label: "Task evidence", text }];
}

function goalSection(task: SheetTask, env: Envelope | null, att: AttestationState): Section {
  const rows: Row[] = [];
  const add = (label: string, v: unknown) => {
    const t = cleanText(v);
    if (t) rows.push({ label, text: t });
  };
  add("Task", task.title);
  add("Goal", task.goal);
  add("Done when", task.acceptance);
  add("Recorded task", env?.task ?? (att.state === "present" ? att.rule.task : null));
  if (env?.planUrl) rows.push({ label: "Plan", link: { text: `Open the plan on ${new URL(env.planUrl).host}`, url: env.planUrl } });
  if (env?.acceptance.length) rows.push(listRow("Acceptance tests", env.acceptance));
  return { title: "Goal", rows, empty: "No goal was recorded." };
}

function contextSection(env: Envelope | null, evidence: Row[]): Section {
  const rows: Row[] = [];
  if (env) {
    if (env.base) rows.push({ label: "Made on", text: `${env.base.ref} at ${env.base.commit.slice(0, 10)}` });
    rows.push(
      env.reads.length
        ? listRow("Files read", env.reads, plural(env.reads.length, "file", "files"))
        : { label: "Files read", text: "None recorded" },
    );
    if (env.sessions.length) rows.push(listRow("Sessions", env.sessions));
    if (env.complete === false) rows.push({ label: "Read history", text: "Incomplete: older reads may be missing" });
    if (env.untrackedDropped)
      rows.push({ label: "Left out", text: `${plural(env.untrackedDropped, "read", "reads")} of files outside the repository` });
    if (env.crates.length) rows.push(joinedRow("Crates", env.crates));
  }
  rows.push(...evidence);
  return { title: "Context", rows, empty: "No context was recorded." };
}

function ruleSection(env: Envelope | null, att: AttestationState): Section {
  const rows: Row[] = [];
  const rule = att.state === "present" ? att.rule : null;
  const cls = rule?.cls ?? env?.cls ?? null;
  if (cls) {
    const eff = rule?.effectiveClass;
    rows.push({ label: "Change class", text: eff && eff !== cls ? `${CLASS_TEXT[cls]}, judged as ${CLASS_TEXT[eff]}` : CLASS_TEXT[cls] });
  }
  if (rule?.decision) rows.push({ label: "Decision", marks: [DECISION[rule.decision]] });
  if (rule?.reason) rows.push({ label: "Why", text: rule.reason });
  if (rule && rule.budget !== null)
    rows.push({
      label: "Risk budget",
      text:
        rule.residualRisk !== null
          ? `${percent(rule.residualRisk)}% residual risk of ${percent(rule.budget)}% allowed`
          : `${percent(rule.budget)}% allowed`,
    });
  if (rule?.keyIds.length) rows.push(joinedRow("Signed by", rule.keyIds, " (not verified here)"));
  if (att.state === "other") rows.push({ label: "Acceptance", text: "The attestation found is for another commit; it is not used." });
  if (att.state === "invalid") rows.push({ label: "Acceptance", text: "The attestation found is not readable; it is not used." });
  return { title: "Rule", rows, empty: "No rule was recorded for this change." };
}

export function checksSummary(checks: Check[]): string {
  const counts = new Map<string, number>();
  for (const c of checks) counts.set(c.result, (counts.get(c.result) ?? 0) + 1);
  return (["pass", "fail", "error", "skip"] as const)
    .filter((r) => (counts.get(r) ?? 0) > 0)
    .map((r) => `${counts.get(r)} ${CHECK[r].count}`)
    .join(", ");
}

function resultSection(head: string | null, env: Envelope | null, att: AttestationState): Section {
  const rows: Row[] = [];
  if (head) rows.push({ label: "Head commit", text: head.slice(0, 10) });
  const attChecks = att.state === "present" ? att.rule.checks : [];
  const checks = attChecks.length ? attChecks : (env?.checks ?? []);
  if (checks.length) {
    rows.push({
      label: "Checks",
      text: checksSummary(checks),
      marks: checks.slice(0, 40).map((c) => {
        const through = c.escapeRate !== null ? ` · lets ${percent(c.escapeRate)}% through` : "";
        return { text: `${c.name}: ${CHECK[c.result].text}${through}`, state: CHECK[c.result].state };
      }),
      more: checks.length > 40 ? `and ${checks.length - 40} more` : null,
    });
  }
  if (env)
    rows.push(
      env.paths.length
        ? listRow("Files changed", env.paths, plural(env.paths.length, "file", "files"))
        : { label: "Files changed", text: "None" },
    );
  if (env?.tests.length) rows.push(listRow("Tests changed", env.tests));
  return { title: "Result", rows, empty: "Nothing was recorded about what was checked." };
}

// The sheet of a trace answer, or null when there is nothing to show (a
// failed answer, or a commit without either note).
export function traceSheet(answer: TraceAnswer, label: string, task: SheetTask, evidence: unknown): TraceSheet | null {
  if (answer.ok !== true || (answer.envelope == null && answer.attestation == null)) return null;
  const head = typeof answer.head === "string" && answer.head ? answer.head.toLowerCase() : null;
  const envState: EnvelopeState = parseEnvelope(answer.envelope, head);
  const att = parseAttestation(answer.attestation, head);
  const env = envState.state === "present" ? envState.envelope : null;
  let banner: TraceSheet["banner"] = null;
  if (!head)
    banner = {
      title: "This change's head commit is not in this clone.",
      body: "Its branch is not in this clone, and the task's result names no commit that is. Fetch the branch to see its trace.",
    };
  else if (!env && att.state !== "present")
    banner = {
      title: "This change carries no trace records here.",
      body:
        "Its head commit has no change envelope in this clone (the git note refs/notes/eccp). Git does not fetch notes by default: run git fetch origin '" +
        "refs/notes/eccp*:refs/notes/eccp*" +
        "' to see what it was made from and how it was judged.",
    };
  return {
    title: `Change trace ${Array.from(label).slice(0, 200).join("")}`,
    banner,
    sections: [
      goalSection(task, env, att),
      contextSection(env, evidenceRows(evidence)),
      ruleSection(env, att),
      resultSection(head, env, att),
    ],
  };
}
