// The proposal form: checks, the signed proposal with its fall-back to the
// plain shared one, the texts shown afterwards and the proposals remembered
// as made here.
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { toast } from "../../ui/toast";
import * as cmd from "./commands";
import { readProposeText, rememberHere, type Obj } from "./logic";
import {
  reloadAfterChange,
  localOnly,
  offers,
  projectStatus,
  proposedHere,
  proposedQueued,
  saveHere,
  saveQueued,
  tagOf,
  taskPlace,
  type Project,
} from "./store";

export interface Draft {
  project: string;
  title: string;
  goal: string;
  acceptance: string;
  errors: { title?: string; acceptance?: string };
  status: string;
  busy: boolean;
}

export const proposal = { draft: null as Draft | null };

// Opens an empty form for the project.
export function openProposal(project: string): void {
  proposal.draft = { project, title: "", goal: "", acceptance: "", errors: {}, status: "", busy: false };
}

// Gives the drawn form's title the focus when nothing else has it (after a
// failed proposal, say, whose controls were disabled), or while the draft is
// empty and the person is not in another of its fields.
export function focusOpenedForm(root: HTMLElement): void {
  const d = proposal.draft;
  if (!d || d.busy) return;
  const title = root.querySelector<HTMLInputElement>('[data-tk-form="title"]');
  const active = document.activeElement;
  if (!title || title.disabled || active === title) return;
  const free = !active || active === document.body;
  const empty = !d.title && !d.goal && !d.acceptance;
  const inForm = !!active && !!title.closest(".tk-form")?.contains(active);
  if (free || (empty && !inForm)) title.focus();
}

export const TITLE_MAX = 180;

const HINTS = {
  title: "Required. One line, 5 characters or more.",
  goal: "",
  acceptance: "Required. What is true once the task is finished.",
};

// What stands under a field: its error, else its hint.
function noteHtml(name: keyof typeof HINTS, err: string | undefined): string {
  if (err) return `<span class="tk-field-e" role="alert">${esc(err)}</span>`;
  return HINTS[name] ? `<span class="tk-field-h">${esc(HINTS[name])}</span>` : "";
}

// Shows a field's error as it reads now, its hint once the value is valid.
export function showFieldError(input: HTMLInputElement, name: "title" | "acceptance", err: string | undefined): void {
  if (err) input.setAttribute("aria-invalid", "true");
  else input.removeAttribute("aria-invalid");
  const note = input.nextElementSibling;
  if (note?.classList.contains("tk-field-e") || note?.classList.contains("tk-field-h")) note.outerHTML = noteHtml(name, err);
}

export function checkDraft(d: { title: string; acceptance: string }): { title?: string; acceptance?: string } {
  const e: { title?: string; acceptance?: string } = {};
  const title = d.title.trim();
  if (!title) e.title = "Give the task a title.";
  else if ([...title].length < 5) e.title = "The title needs 5 characters or more.";
  if (!d.acceptance.trim()) e.acceptance = "Say when it is done: what is true once it is finished.";
  return e;
}

// The answer of a signed proposal in the words of the tool's; null means fall back.
export function signedResult(a: Obj): { answer: string | null; error?: string } {
  if (a.ok === true) {
    const doc = (a.doc ?? {}) as Obj;
    const change = (doc.change ?? {}) as Obj;
    const n = change.number;
    if (typeof n === "number" && Number.isInteger(n) && n > 0)
      return { answer: change.state === "open" ? `Created task #${n}, open now.` : `Created task #${n} (proposed).` };
    return { answer: doc.queued === true ? "Task proposal queued." : "" };
  }
  if (a.code === "not_offered" && !a.error) return { answer: null };
  return { answer: null, error: typeof a.error === "string" && a.error ? a.error : "Ondrel did not propose the task. Propose it again." };
}

export function successText(o: { local: boolean; title: string; answer: string; signed: Obj | null; fellBack: boolean }): string {
  let t: string;
  if (o.local) return `Proposed: ${o.title}. It stays on this computer.`;
  const said = readProposeText(o.answer);
  if (said.number !== null)
    t = said.open
      ? `Proposed task #${said.number}: ${o.title}. Your team and your other computers see it now.`
      : `Proposed task #${said.number}: ${o.title}. Your team sees it now; agents can take it once an owner approves it.`;
  else if (said.queued) t = `Proposed: ${o.title}. It stays on this computer until it reaches your team.`;
  else t = `Proposed: ${o.title}.`;
  if (o.fellBack) t += " Your team sees it as an agent's proposal, not yours.";
  else if (o.signed && o.signed.signed === false && ((o.signed.doc ?? {}) as Obj).origin !== "person")
    t +=
      o.signed.reason === "no_task_key"
        ? " Your team sees it as an agent's proposal until this computer is connected again."
        : " Your team sees it as an agent's proposal, not yours.";
  return t;
}

export function formHtml(projects: Project[], fixed: Project | null): string {
  const d = proposal.draft!;
  // A kept draft whose project no longer offers proposing goes with the
  // project the selector shows first.
  if (!fixed && projects.length > 0 && !projects.some((p) => p.root === d.project)) d.project = projects[0].root;
  const choice = fixed
    ? `<p class="tk-form-proj">${esc(fixed.name)}</p>`
    : `<label>Project <select data-tk-form="project"${d.busy ? " disabled" : ""}>${projects.map((p) => `<option value="${esc(p.root)}"${p.root === d.project ? " selected" : ""}>${esc(p.name)}</option>`).join("")}</select></label>`;
  // The title's limit of 180 characters is kept as the person types (a
  // maxlength would count UTF-16 units).
  const field = (name: "title" | "goal" | "acceptance", label: string, ph: string) => {
    const err = name !== "goal" ? d.errors[name] : undefined;
    return (
      `<label class="tk-field"><span>${esc(label)}</span>` +
      `<input class="ui-input" data-tk-form="${name}" placeholder="${esc(ph)}" value="${esc(d[name])}"${d.busy ? " disabled" : ""}${err ? ' aria-invalid="true"' : ""}>` +
      noteHtml(name, err) +
      `</label>`
    );
  };
  return (
    `<section class="tk-form" aria-label="Propose a task"><h2>Propose a task</h2>${choice}` +
    field("title", "Title", "Fix the login timeout") +
    field("goal", "Goal", "What should be achieved, and why") +
    field("acceptance", "Done when", "Sign-in survives a 30 s network drop; a test covers it") +
    `<p class="tk-form-status" role="status">${esc(d.status)}</p>` +
    `<div class="tk-btns">${button({ label: "Cancel", size: "sm", data: { "tk-form-act": "cancel" }, disabled: d.busy })}${button({ label: "Propose", variant: "primary", size: "sm", data: { "tk-form-act": "propose" }, disabled: d.busy })}</div></section>`
  );
}

// The status line of a proposal that failed: the reason in the general
// error wording, or the lead alone when it cannot be put into words.
export function failureLine(e: unknown): string {
  return errorSentence("Not proposed", e);
}

// The status line of a signed proposal the core refused: its error as the
// service or the core wrote it.
export function refusedLine(error: string): string {
  return `Not proposed. ${error}`;
}

// Sends the draft; answers when done (the form is closed on success).
export async function sendProposal(p: Project, redraw: () => void, focus: (field: string) => void): Promise<void> {
  const d = proposal.draft!;
  d.errors = checkDraft(d);
  if (d.errors.title || d.errors.acceptance) {
    redraw();
    focus(d.errors.title ? "title" : "acceptance");
    return;
  }
  const local = localOnly(p);
  if (offers(p, "propose") !== true) {
    d.status = local ? "Update to Ondrel 3.12.6 or newer to use tasks here." : "Update to Ondrel 3.12.6 or newer to propose tasks here.";
    return redraw();
  }
  const title = d.title.trim();
  const goal = d.goal.trim() || null;
  const acceptance = d.acceptance.trim();
  d.status = "Proposing… pending";
  d.busy = true;
  redraw();
  let answer: string | null = null;
  let signed: Obj | null = null;
  let fellBack = false;
  try {
    if (!local && !p.host) {
      signed = await cmd.taskProposeSigned(p.root, title, goal, acceptance);
      const r = signedResult(signed);
      if (r.error) {
        d.busy = false;
        d.status = refusedLine(r.error);
        return redraw();
      }
      if (r.answer === null) fellBack = true;
      else answer = r.answer;
    }
    if (answer === null)
      answer = local
        ? await cmd.localTaskPropose(taskPlace(p), title, goal, acceptance)
        : await cmd.cloudTaskPropose(taskPlace(p), title, goal, acceptance);
  } catch (e) {
    d.busy = false;
    d.status = failureLine(e);
    return redraw();
  }
  toast(successText({ local, title, answer, signed: fellBack ? null : signed, fellBack }));
  const vault = projectStatus(p)?.project?.vault;
  const tag = tagOf(p);
  const said = readProposeText(answer);
  if (!local && typeof vault === "string" && vault && tag) {
    if (said.number !== null) saveHere(rememberHere(proposedHere(), `${vault}#${said.number}`, tag));
    else if (said.queued) saveQueued([...proposedQueued(), { vault, title, at: Date.now(), a: tag }].slice(-50));
  }
  if (answer) console.log(`[tasks] propose: ${[...answer].slice(0, 300).join("")}`);
  proposal.draft = null;
  void reloadAfterChange(p);
  redraw();
}
