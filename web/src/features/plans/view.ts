// The Rules view: a project's decision records and drafts with the team's
// list from Ondrel, the form that writes a new draft (also opened by "Record
// as rule" after an answer), and the project's team plans: the overview of
// published versions and offers, the releases, and the plan editor.
import { nav, navigate } from "../../app/frame";
import { onEnterView } from "../../app/registry";
import { scheduler, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { stores } from "../../core/stores";
import { button, pageHeader, sectionHeading } from "../../ui/components";
import { emptyState, notice } from "../../ui/notices";
import { ask, showToast } from "../../ui/toast";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { shareIdentity } from "../stop_sharing/commands";
import * as cmd from "./commands";
import {
  byteLength,
  draftProblem,
  draftText,
  idFromTitle,
  MAX_DRAFT_BYTES,
  NO_PROJECT_FOR_RULES,
  rulesModel,
  savedMessage,
  type DecisionRecord,
  type DraftFields,
  type RuleDraft,
  type RulesModel,
  type TeamState,
} from "./decisions_logic";
import {
  decisionList,
  directiveOf,
  emptyPart,
  emptyPlan,
  nextVersionDraft,
  planBody,
  publishOutcome,
  readPlanUpdates,
  SendKeys,
  unavailableText,
  type PlanDraft,
  type PlanEntry,
  type PlanOffer,
  type PlanUpdates,
} from "./plan_logic";
import "./view.css";

interface Project {
  root: string;
  name: string;
  host: string;
}

interface Loaded {
  model: RulesModel | null;
  error: string | null;
  busy: boolean;
}

// Plans are asked again every 30 s while the Rules view shows a project,
// the wait doubled after each failed read.
const PLAN_POLL_MS = 30_000;
let planFailures = 0;

let section: HTMLElement | null = null;
let chosen: string | null = null;
const rules = new Map<string, Loaded>();
const plans = new Map<string, PlanUpdates>();
// Each offer's last refusal, shown in its row.
const releaseNotes = new Map<string, string>();
let sendOffered: boolean | null = null;
let editor: { root: string; draft: PlanDraft; note: string } | null = null;
let publishing = false;
const keys = new SendKeys(() => crypto.randomUUID().toLowerCase());

function projects(): Project[] {
  return ((ws.state.projects ?? []) as Record<string, unknown>[])
    .map((p) => {
      const root = typeof p.root === "string" ? p.root : "";
      const name = (typeof p.name === "string" && p.name.trim()) || root.split("/").filter(Boolean).pop() || root;
      return { root, name, host: typeof p.host === "string" && p.host !== "local" ? p.host : "" };
    })
    .filter((p) => p.root);
}

function current(): Project | null {
  const all = projects();
  const want = chosen ?? (nav.view === "project" ? nav.project : null);
  return all.find((p) => p.root === want) ?? all[0] ?? null;
}

const offerKey = (root: string, o: PlanOffer) => `${root}\u0000${directiveOf(o)}\u0000${o.agentId}`;

// ------------------------------------------------------------------ loading

// Answers read for an account that is no longer the connected one are
// dropped: the account change already forgot what was shown.
async function loadRules(p: Project): Promise<void> {
  const had = rules.get(p.root);
  if (had?.busy) return;
  const mine = { model: had?.model ?? null, error: null, busy: true };
  rules.set(p.root, mine);
  draw();
  const epoch = accountEpoch();
  let next: { model: ReturnType<typeof rulesModel> | null; error: string | null; busy: boolean };
  try {
    const answer = await cmd.decisionsRead(p.root, p.host || null);
    next = { model: rulesModel(answer), error: null, busy: false };
  } catch (e) {
    next = { model: had?.model ?? null, error: e instanceof Error ? e.message : String(e), busy: false };
  }
  if (epoch !== accountEpoch()) {
    if (rules.get(p.root) === mine) rules.delete(p.root);
    return draw();
  }
  rules.set(p.root, next);
  draw();
}

async function loadPlans(p: Project): Promise<void> {
  if (p.host) return;
  const epoch = accountEpoch();
  let next: ReturnType<typeof readPlanUpdates>;
  try {
    next = readPlanUpdates(await cmd.planUpdates(p.root));
  } catch (e) {
    next = { kind: "failed", error: e instanceof Error ? e.message : String(e) };
  }
  planFailures = next.kind === "failed" ? planFailures + 1 : 0;
  if (epoch !== accountEpoch()) return;
  plans.set(p.root, next);
  draw();
}

async function loadOffered(): Promise<void> {
  const epoch = accountEpoch();
  let next: boolean;
  try {
    next = await cmd.planSendOffered();
  } catch {
    next = false;
  }
  if (epoch !== accountEpoch()) return;
  sendOffered = next;
  draw();
}

function loadShown(): void {
  const p = current();
  if (!p || !hasBridge()) return;
  void loadRules(p);
  void loadPlans(p);
  void loadOffered();
}

// ------------------------------------------------------------------ markup

const statusLabel = (s: string) => s.charAt(0).toUpperCase() + s.slice(1).replace(/[_-]+/g, " ");

function recordRow(r: DecisionRecord, team: Set<string>): string {
  const notes = [
    r.draft ? "Draft" : r.status !== "active" ? statusLabel(r.status) : "",
    team.has(r.id) ? "In the team's list" : "",
    r.source ? `From ${r.source}` : "",
    r.file,
  ].filter(Boolean);
  return (
    `<li class="rl-rule" data-rl-record="${esc(r.file)}">` +
    `<p class="rl-t"><strong>${esc(r.title || r.id)}</strong> <span class="muted">${esc(r.id)}</span></p>` +
    (r.statement ? `<p class="rl-s">${esc(r.statement)}</p>` : "") +
    (r.rationale ? `<p class="rl-why muted">Why: ${esc(r.rationale)}</p>` : "") +
    (r.problems.length ? `<p class="rl-bad">${esc(`Not followed: ${r.problems.join("; ")}.`)}</p>` : "") +
    `<p class="rl-n muted">${esc(notes.join(" · "))}</p></li>`
  );
}

function teamMarkup(t: TeamState, repo: Set<string>): string {
  if (t.kind === "here-only") return `<p class="muted">The team's list is read for projects on this computer.</p>`;
  if (t.kind === "not-offered") return `<p class="muted">Ondrel on this computer keeps no list of the team's decisions.</p>`;
  if (t.kind === "failed") return notice({ tone: "warn", title: "The team's decisions could not be read.", body: t.reason });
  if (!t.rules.length) return `<p class="muted">Your team has recorded no decisions yet.</p>`;
  return (
    `<ul class="rl-list" id="rl-team">` +
    t.rules
      .map(
        (r) =>
          `<li class="rl-rule" data-rl-team="${esc(r.id)}"><p class="rl-t"><strong>${esc(r.title || r.id)}</strong> <span class="muted">${esc(r.id)}</span></p>` +
          (r.statement ? `<p class="rl-s">${esc(r.statement)}</p>` : "") +
          `<p class="rl-n muted">${esc([r.status === "active" ? "Binding for every agent" : statusLabel(r.status), repo.has(r.id) ? "Also in this project" : ""].filter(Boolean).join(" · "))}</p></li>`,
      )
      .join("") +
    `</ul>`
  );
}

function rulesMarkup(p: Project): string {
  const l = rules.get(p.root);
  if (!l?.model) {
    if (l?.error) return notice({ tone: "warn", title: "The rules could not be read.", body: l.error });
    return `<p class="muted">Reading the rules…</p>`;
  }
  const m = l.model;
  const repoIds = new Set([...m.records, ...m.drafts].map((r) => r.id));
  const teamIds = new Set(m.team.kind === "listed" ? m.team.rules.map((r) => r.id) : []);
  let out =
    `<section class="rl-sec" aria-label="Team rules">${sectionHeading({ label: "Team rules", count: m.team.kind === "listed" ? m.team.rules.length : undefined })}` +
    teamMarkup(m.team, repoIds) +
    `</section>`;
  out += `<section class="rl-sec" aria-label="Project rules">${sectionHeading({ label: "Project rules", count: m.records.length })}`;
  if (m.repoError) out += notice({ tone: "warn", title: "The project's rules could not be read.", body: m.repoError });
  else if (!m.records.length) out += `<p class="muted">No decision is recorded in .ondrel/decisions yet.</p>`;
  else out += `<ul class="rl-list" id="rl-records">${m.records.map((r) => recordRow(r, teamIds)).join("")}</ul>`;
  out += `</section>`;
  if (m.drafts.length)
    out +=
      `<section class="rl-sec" aria-label="Drafts">${sectionHeading({ label: "Drafts", count: m.drafts.length })}` +
      `<p class="muted">${esc(m.shared ? "Drafts reach your team once they are in the repository." : "This project is not shared, so its drafts stay on this computer.")}</p>` +
      `<ul class="rl-list" id="rl-drafts">${m.drafts.map((r) => recordRow(r, teamIds)).join("")}</ul></section>`;
  if (m.skipped.length)
    out += notice({
      tone: "warn",
      title: `${m.skipped.length === 1 ? "One file was" : `${m.skipped.length} files were`} not read.`,
      body: `${m.skipped.join(", ")}: a link, too large, not text, or not a plain file.`,
      id: "rl-skipped",
    });
  if (m.suggestions)
    out +=
      `<section class="rl-sec" aria-label="Suggested by review">${sectionHeading({ label: "Suggested by review", count: m.suggestions.length })}` +
      (m.suggestionsBroken
        ? `<p class="rl-bad">The review suggestions (.ondrel/decisions-review/suggested.json) cannot be read.</p>`
        : `<ul class="rl-list">${m.suggestions.map((s) => `<li class="rl-rule"><p class="rl-t"><strong>${esc(s.title)}</strong></p>${s.text ? `<p class="rl-s">${esc(s.text)}</p>` : ""}</li>`).join("")}</ul>`) +
      `</section>`;
  return out;
}

function offerRow(root: string, o: PlanOffer): string {
  const note = releaseNotes.get(offerKey(root, o));
  return (
    `<li class="rl-offer" data-rl-offer="${esc(directiveOf(o))}" data-rl-agent="${esc(o.agentId)}">` +
    `<span>${esc(`${o.agentId} · ${o.slot === "all" ? "the whole plan" : `part ${o.slot}`}`)}</span>` +
    button({ label: "Release…", size: "sm", data: { "rl-act": "release", "rl-directive": directiveOf(o), "rl-agent": o.agentId } }) +
    (note ? `<p class="rl-bad">${esc(note)}</p>` : "") +
    `</li>`
  );
}

function planRow(root: string, p: PlanEntry, offers: PlanOffer[]): string {
  const mine = offers.filter((o) => o.planId === p.planId && o.version === p.version);
  const agents = p.agents.map((a) => `${a.agentId} (${a.slot === "all" ? "whole plan" : a.slot}): ${a.state || "offered"}`);
  return (
    `<li class="rl-plan" data-rl-plan="${esc(p.planId)}">` +
    `<p class="rl-t"><strong>${esc(p.title)}</strong> <span class="muted">${esc(`${p.planId} · version ${p.version}`)}</span>` +
    (sendOffered
      ? button({ label: "New version", size: "sm", variant: "quiet", data: { "rl-act": "edit-plan", "rl-plan": p.planId } })
      : "") +
    `</p>` +
    (p.goal ? `<p class="rl-s">${esc(p.goal)}</p>` : "") +
    (agents.length ? `<p class="rl-n muted">${esc(agents.join(" · "))}</p>` : "") +
    (mine.length ? `<ul class="rl-offers">${mine.map((o) => offerRow(root, o)).join("")}</ul>` : "") +
    `</li>`
  );
}

function field(id: string, text: string, control: string): string {
  return `<div class="rl-field"><label for="${id}">${esc(text)}</label>${control}</div>`;
}

const inputOf = (id: string, value: string, attrs = "") => `<input id="${id}" class="ui-input" value="${esc(value)}"${attrs}>`;
const areaOf = (id: string, value: string, rows = 3) => `<textarea id="${id}" class="ui-input" rows="${rows}">${esc(value)}</textarea>`;

function editorMarkup(): string {
  if (!editor) return "";
  const d = editor.draft;
  const parts = d.parts
    .map(
      (p, i) =>
        `<fieldset class="rl-part" data-rl-part="${i}"><legend>${esc(p.label || p.slot || `Part ${i + 1}`)}</legend><div class="rl-grid">` +
        field(`rl-p${i}-label`, "Label", inputOf(`rl-p${i}-label`, p.label)) +
        field(`rl-p${i}-slot`, "Slot", inputOf(`rl-p${i}-slot`, p.slot)) +
        field(`rl-p${i}-role`, "Role", inputOf(`rl-p${i}-role`, p.role)) +
        `<div class="rl-wide">${field(`rl-p${i}-brief`, "Brief", areaOf(`rl-p${i}-brief`, p.brief, 4))}</div>` +
        field(`rl-p${i}-folder`, "Folder (optional)", inputOf(`rl-p${i}-folder`, p.folder)) +
        field(`rl-p${i}-task`, "Task (optional)", inputOf(`rl-p${i}-task`, p.taskId)) +
        field(`rl-p${i}-worker`, "Send to agent (optional)", inputOf(`rl-p${i}-worker`, p.workerId)) +
        `</div><div class="rl-btns">` +
        button({ label: "Remove part", size: "sm", variant: "quiet", data: { "rl-act": "remove-part", "rl-i": String(i) } }) +
        `</div></fieldset>`,
    )
    .join("");
  return (
    `<form class="rl-editor" id="rl-editor" onsubmit="return false">` +
    `<h4>${esc(d.planId ? `Version ${(d.supersedes ?? 0) + 1} of ${d.planId}` : "New plan")}</h4>` +
    field("rl-e-title", "Title", inputOf("rl-e-title", d.title)) +
    field("rl-e-goal", "Goal", areaOf("rl-e-goal", d.goal, 4)) +
    field(
      "rl-e-decisions",
      "Decisions it names (optional)",
      inputOf("rl-e-decisions", (d.decisions ?? []).join(", "), ' placeholder="dec-…, dec-…"'),
    ) +
    parts +
    `<p class="muted">A part with an empty brief is left out.</p>` +
    (editor.note ? `<p class="rl-bad" id="rl-e-note" role="alert">${esc(editor.note)}</p>` : "") +
    `<div class="rl-btns">` +
    button({ label: "Add part", size: "sm", variant: "quiet", data: { "rl-act": "add-part" } }) +
    button({ label: "Cancel", size: "sm", variant: "quiet", data: { "rl-act": "cancel-plan" } }) +
    button({
      label: publishing ? "Publishing…" : "Publish",
      size: "sm",
      variant: "primary",
      disabled: publishing,
      data: { "rl-act": "publish" },
    }) +
    `</div></form>`
  );
}

function plansMarkup(p: Project): string {
  let out = `<section class="rl-sec" aria-label="Plans" id="rl-plans">`;
  const action = sendOffered && !p.host && !editor ? button({ label: "New plan", size: "sm", data: { "rl-act": "new-plan" } }) : "";
  out += sectionHeading({ label: "Plans", action });
  if (p.host) return `${out}<p class="muted">Plans are published from projects on this computer.</p></section>`;
  // The editor is kept, with what was typed, while Ondrel does not offer
  // publishing, but only shown while it does.
  if (editor?.root === p.root && sendOffered) out += editorMarkup();
  const u = plans.get(p.root) ?? { kind: "loading" };
  if (u.kind === "loading") out += `<p class="muted">Reading the plans…</p>`;
  else if (u.kind === "failed") out += notice({ tone: "warn", title: "The plans could not be read.", body: u.error });
  else if (u.kind === "unavailable") out += `<p class="muted">${esc(unavailableText(u.code))}</p>`;
  else if (!u.plans.length) out += `<p class="muted">No plan is published for this project yet.</p>`;
  else out += `<ul class="rl-list" id="rl-plan-list">${u.plans.map((x) => planRow(p.root, x, u.offers)).join("")}</ul>`;
  return `${out}</section>`;
}

function markup(): string {
  const all = projects();
  const p = current();
  if (!p)
    return `<div class="view-pad">${pageHeader({ title: "Rules" })}${emptyState({ title: NO_PROJECT_FOR_RULES, icon: "flag" })}</div>`;
  const m = rules.get(p.root)?.model;
  const facts = m
    ? [
        { text: `${m.records.length} in the project` },
        ...(m.drafts.length ? [{ text: `${m.drafts.length} draft${m.drafts.length === 1 ? "" : "s"}` }] : []),
        ...(m.team.kind === "listed" ? [{ text: `${m.team.rules.length} from your team` }] : []),
      ]
    : [];
  const picker =
    `<label class="rl-pick">Project <select id="rl-project">` +
    all.map((x) => `<option value="${esc(x.root)}"${x.root === p.root ? " selected" : ""}>${esc(x.name)}</option>`).join("") +
    `</select></label>`;
  const actions = picker + button({ label: "New rule", size: "sm", variant: "primary", data: { "rl-act": "new-rule" } });
  return `<div class="view-pad rl-view">${pageHeader({ title: "Rules", facts, actions })}${rulesMarkup(p)}${plansMarkup(p)}</div>`;
}

// Keeps what is typed in the plan editor across a redraw.
function readEditor(): void {
  if (!editor || !section) return;
  const v = (id: string) => section!.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${id}`)?.value;
  const d = editor.draft;
  d.title = v("rl-e-title") ?? d.title;
  d.goal = v("rl-e-goal") ?? d.goal;
  const dec = v("rl-e-decisions");
  if (dec !== undefined) d.decisions = decisionList(dec);
  d.parts.forEach((p, i) => {
    p.label = v(`rl-p${i}-label`) ?? p.label;
    p.slot = v(`rl-p${i}-slot`) ?? p.slot;
    p.role = v(`rl-p${i}-role`) ?? p.role;
    p.brief = v(`rl-p${i}-brief`) ?? p.brief;
    p.folder = v(`rl-p${i}-folder`) ?? p.folder;
    p.taskId = v(`rl-p${i}-task`) ?? p.taskId;
    p.workerId = v(`rl-p${i}-worker`) ?? p.workerId;
  });
}

let drawn = "";

// Redraws only what changed, and keeps the field being typed in focused
// with its caret where it was (the plans are read again while the editor
// is open).
function draw(): void {
  if (!section || nav.view !== "rules") return;
  readEditor();
  const next = markup();
  if (next === drawn && section.firstElementChild) return;
  drawn = next;
  const active = document.activeElement;
  const field = active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement ? active : null;
  const caret = field && section.contains(field) ? { id: field.id, start: field.selectionStart, end: field.selectionEnd } : null;
  const scroll = section.scrollTop;
  section.innerHTML = next;
  section.scrollTop = scroll;
  if (!caret?.id) return;
  const again = section.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${caret.id}`);
  again?.focus();
  if (again && caret.start !== null) again.setSelectionRange(caret.start, caret.end);
}

// ------------------------------------------------------------------ rule drafts

const today = () => new Date().toISOString().slice(0, 10);

function draftForm(d: DraftFields): string {
  return (
    field("rl-d-title", "Title", inputOf("rl-d-title", d.title, " autofocus")) +
    field("rl-d-statement", "Rule", areaOf("rl-d-statement", d.statement)) +
    field("rl-d-rationale", "Why (optional)", areaOf("rl-d-rationale", d.rationale, 2)) +
    field("rl-d-id", "Id", inputOf("rl-d-id", d.id)) +
    (d.source.ref ? `<p class="muted">${esc(`From ${d.source.kind ? `${d.source.kind}: ` : ""}${d.source.ref}`)}</p>` : "") +
    `<p class="rl-bad" id="rl-d-note" role="alert" hidden></p>`
  );
}

async function saveDraft(p: Project, d: DraftFields): Promise<string> {
  const text = draftText(d, today());
  if (byteLength(text) > MAX_DRAFT_BYTES) throw new Error("The draft is too long.");
  const saved = (await cmd.decisionDraftSave({ cwd: p.root, id: d.id, text, host: p.host || null })) as { path: string };
  let reaches = true;
  if (!p.host)
    try {
      reaches = await shareIdentity(p.root);
    } catch {
      reaches = true;
    }
  return savedMessage(saved.path, reaches);
}

// The draft form; it stays open with what was typed when Ondrel refuses
// the draft, and says why.
async function openDraftForm(p: Project, start: RuleDraft): Promise<void> {
  const d: DraftFields = { ...start, source: { ...start.source }, id: idFromTitle(start.title) };
  let idTouched = false;
  let message = "";
  const body = draftForm(d);
  const closed = ask({
    title: `New rule · ${p.name}`,
    lead: "The rule is saved as a draft in the project's .ondrel/decisions/drafts. Agents follow it once your team takes it up.",
    body,
    actions: [{ id: "save", label: "Save draft", primary: true }],
    sheet: true,
    check: async (_, dlg) => {
      const v = (id: string) => dlg.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${id}`)?.value ?? "";
      Object.assign(d, { title: v("rl-d-title"), statement: v("rl-d-statement"), rationale: v("rl-d-rationale"), id: v("rl-d-id").trim() });
      const note = dlg.querySelector<HTMLElement>("#rl-d-note")!;
      const problem = draftProblem(d);
      const say = (text: string) => {
        note.textContent = text;
        note.hidden = false;
      };
      if (problem) return (say(problem), false);
      try {
        message = await saveDraft(p, d);
        return true;
      } catch (e) {
        say(e instanceof Error ? e.message : String(e));
        return false;
      }
    },
  });
  // Until the person edits the id, it follows the title.
  const dlg = [...document.querySelectorAll<HTMLElement>(".ui-dialog")].pop();
  const idEl = dlg?.querySelector<HTMLInputElement>("#rl-d-id");
  idEl?.addEventListener("input", () => (idTouched = true));
  dlg?.querySelector<HTMLInputElement>("#rl-d-title")?.addEventListener("input", (ev) => {
    if (!idTouched && idEl) idEl.value = idFromTitle((ev.target as HTMLInputElement).value);
  });
  if ((await closed) !== "save") return;
  showToast(message);
  void loadRules(p);
}

// "Record as rule": the Rules view of that project, with the draft form
// filled from the answer.
export async function openRuleDraft(root: string, draft: RuleDraft): Promise<void> {
  const p = projects().find((x) => x.root === root) ?? { root, name: root.split("/").filter(Boolean).pop() || root, host: "" };
  chosen = p.root;
  navigate("rules");
  await openDraftForm(p, draft);
}

// ------------------------------------------------------------------ plans

async function publish(p: Project): Promise<void> {
  if (!editor || publishing || !sendOffered) return;
  readEditor();
  const d = editor.draft;
  const built = planBody(d);
  if ("reason" in built) {
    editor.note = `Not delivered: ${built.reason}.`;
    draw();
    return;
  }
  const scope = `${p.root}\u0000${d.planId ?? ""}`;
  const idempotencyKey = keys.keyFor(scope, JSON.stringify([d.planId, d.supersedes, built.body]));
  publishing = true;
  editor.note = "";
  draw();
  let answer: unknown;
  stores.setPlanSent(idempotencyKey, "sending", Date.now());
  try {
    answer = await cmd.planPublish({ projectRoot: p.root, planId: d.planId, supersedes: d.supersedes, body: built.body, idempotencyKey });
  } catch (e) {
    // The core refused the call itself: nothing reached Ondrel.
    answer = { ok: false, code: "refused", error: e instanceof Error ? e.message : String(e) };
  }
  const out = publishOutcome(answer, d.title);
  stores.setPlanSent(idempotencyKey, out.ok ? "sent" : "failed", Date.now());
  if (out.ok) {
    keys.forget(scope);
    editor = null;
    showToast(out.text);
  } else if (editor) editor.note = out.text;
  // A send that may have been published is not sent again before the plans
  // are read again and show whether it was.
  try {
    if (out.reload) {
      draw();
      await loadPlans(p);
    }
  } finally {
    publishing = false;
    draw();
  }
}

async function release(p: Project, directive: string, agent: string): Promise<void> {
  const u = plans.get(p.root);
  if (u?.kind !== "listed") return;
  const o = u.offers.find((x) => directiveOf(x) === directive && x.agentId === agent);
  if (!o) return;
  const lines = [`Goal: ${o.goal}`];
  if (o.brief !== null) lines.push(`Brief for ${o.slot}: ${o.brief}`);
  const got = await ask({
    title: `Release to ${o.agentId}?`,
    lead: "The agent gets exactly this text.",
    lines,
    actions: [{ id: "release", label: "Release", primary: true }],
  });
  if (got !== "release") return;
  const key = offerKey(p.root, o);
  let answer: cmd.ReleaseAnswer | { ok: false; error: string };
  try {
    answer = await cmd.planRelease({
      projectRoot: p.root,
      planId: o.planId,
      version: o.version,
      directive,
      agentId: o.agentId,
      goal: o.goal,
      brief: o.brief,
    });
  } catch (e) {
    answer = { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  if (answer.ok) {
    releaseNotes.delete(key);
    showToast(answer.released === false ? `${o.agentId} had it already.` : `Released to ${o.agentId}.`);
  } else releaseNotes.set(key, `Not released: ${answer.error}.`);
  await loadPlans(p);
}

function onClick(ev: MouseEvent): void {
  const el = (ev.target as HTMLElement).closest<HTMLElement>("[data-rl-act]");
  const p = current();
  if (!el || !p) return;
  const act = el.dataset.rlAct;
  if (act === "new-rule") void openDraftForm(p, { title: "", statement: "", rationale: "", source: { kind: "", ref: "" } });
  else if (act === "new-plan") {
    editor = { root: p.root, draft: emptyPlan(), note: "" };
    draw();
  } else if (act === "edit-plan") {
    const u = plans.get(p.root);
    const plan = u?.kind === "listed" ? u.plans.find((x) => x.planId === el.dataset.rlPlan) : undefined;
    if (plan) editor = { root: p.root, draft: nextVersionDraft(plan), note: "" };
    draw();
  } else if (act === "cancel-plan") {
    editor = null;
    draw();
  } else if (act === "add-part" && editor) {
    readEditor();
    editor.draft.parts.push(emptyPart(editor.draft.parts.length + 1));
    draw();
  } else if (act === "remove-part" && editor) {
    readEditor();
    editor.draft.parts.splice(Number(el.dataset.rlI), 1);
    draw();
  } else if (act === "publish") void publish(p);
  else if (act === "release") void release(p, el.dataset.rlDirective ?? "", el.dataset.rlAgent ?? "");
}

// Mounted the first time the view opens, which is also its first entry.
export function mount(el: HTMLElement): void {
  section = el;
  el.addEventListener("click", onClick);
  el.addEventListener("change", (ev) => {
    const t = ev.target as HTMLSelectElement;
    if (t.id !== "rl-project") return;
    readEditor();
    chosen = t.value;
    draw();
    loadShown();
  });
  onEnterView("rules", () => {
    draw();
    loadShown();
  });
  // Offers change while the view is open: the core answers from its cache,
  // so reading again is cheap.
  scheduler.every(
    "plan-updates",
    () => PLAN_POLL_MS * 2 ** planFailures,
    () => {
      const p = current();
      return p ? loadPlans(p) : undefined;
    },
    { hidden: "pause", first: 15_000, when: () => nav.view === "rules" && !!current() && hasBridge() },
  );
  onAccountChange(() => {
    rules.clear();
    plans.clear();
    releaseNotes.clear();
    sendOffered = null;
    if (nav.view === "rules") loadShown();
  });
  draw();
  loadShown();
}
