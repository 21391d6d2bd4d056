// The request sheet: proposes a commit message, a title and a description
// for a folder's branch, then commits, pushes or publishes and opens the
// pull or merge request in one run, showing each step. A run goes on while
// the sheet is hidden; opening the folder again shows the same record.
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { charCount, fitChars } from "../../core/text";
import { button } from "../../ui/components";
import { notice } from "../../ui/notices";
import { holdFocus } from "../../ui/modal";
import * as cmd from "./commands";
import { openRequestLink } from "./links";
import type { RepoOverview } from "./commands";
import {
  checkRequestDraft,
  draftRequest,
  isDetached,
  planRequest,
  preferredRemote,
  replanSteps,
  requestBlocker,
  RequestWord,
  requestWord,
  sheetTitle,
  normFolder,
  wordRequestError,
  type RequestDraft,
  type RequestError,
  type RequestStep,
  type RequestTask,
} from "./logic";

const TITLE_MAX = 250;

export type Toast = (text: string, opts?: { error?: boolean; cause?: unknown }) => void;

export interface SheetOptions {
  cwd: string;
  task?: RequestTask | null;
  toast: Toast;
  changed?: () => void;
  // Opens a request's address (default: the public-page opener); rejects
  // with the reason it did not open.
  openUrl?: (url: string) => Promise<void>;
}

type Flow =
  | { phase: "confirm"; note?: "files-changed"; error?: RequestError }
  | { phase: "running"; at: number }
  | { phase: "done"; url: string | null; output: string }
  | { phase: "error"; at: number; error: RequestError };

interface SheetRecord {
  cwd: string;
  opts: SheetOptions;
  shown: boolean;
  running: boolean;
  ran: boolean;
  busy: boolean;
  repo: RepoOverview;
  task: RequestTask | null;
  kind: string;
  draft: RequestDraft;
  steps: RequestStep[];
  flow: Flow;
  done: number;
}

const registry = new Map<string, SheetRecord>();
let open: { rec: SheetRecord; veil: HTMLElement; onKey: (ev: KeyboardEvent) => void; release: () => void } | null = null;
const kinds = new Map<string, string | null>();
const asking = new Set<string>();

const kindOf = (ov: RepoOverview) => preferredRemote(ov)?.kind ?? "";

function rememberKind(cwd: string, ov: RepoOverview | null): void {
  kinds.set(normFolder(cwd), ov ? kindOf(ov) || null : null);
}

// The task view's button label; the folder's forge is read once.
export function requestButtonLabel(folder: string, refresh: () => void): string {
  const key = normFolder(folder);
  if (!kinds.has(key) && !asking.has(key)) {
    asking.add(key);
    void cmd.gitOverview(folder).then(
      (ov) => {
        rememberKind(folder, ov);
        asking.delete(key);
        if (kinds.get(key) === "gitlab") refresh();
      },
      () => {
        kinds.set(key, null);
        asking.delete(key);
      },
    );
  }
  return kinds.get(key) === "gitlab" ? "Open merge request" : "Open pull request";
}

function leaveIfIdle(rec: SheetRecord): boolean {
  if (rec.shown || rec.running || rec.busy) return false;
  const key = normFolder(rec.cwd);
  if (registry.get(key) !== rec) return false;
  registry.delete(key);
  return true;
}

export async function openRequestSheet(o: SheetOptions): Promise<void> {
  if (open) return;
  const known = registry.get(normFolder(o.cwd));
  if (known) return show(known);
  let cwd = o.cwd;
  let ov: RepoOverview;
  try {
    ov = await cmd.gitOverview(cwd);
  } catch (e) {
    o.toast(errorSentence("Git did not answer", e), { error: true });
    return;
  }
  rememberKind(cwd, ov);
  const task = o.task ?? null;
  const want = task?.branch?.trim();
  if (want && ov.repo && ov.branch?.head !== want) {
    const wt = (ov.worktrees ?? []).find((w) => w.branch === want && !w.bare && !w.prunable);
    if (wt && normFolder(wt.path) !== normFolder(cwd)) {
      cwd = wt.path;
      const other = registry.get(normFolder(cwd));
      if (other) return show(other);
      try {
        ov = await cmd.gitOverview(cwd);
      } catch (e) {
        o.toast(errorSentence("Git did not answer", e), { error: true });
        return;
      }
    }
  }
  if (open) return;
  const kind = kindOf(ov);
  const plan = planRequest(ov, kind);
  const rec: SheetRecord = {
    cwd,
    opts: { ...o, cwd },
    shown: false,
    running: false,
    ran: false,
    busy: false,
    repo: ov,
    task,
    kind,
    draft: draftRequest(ov, plan, task),
    steps: plan.steps,
    flow: { phase: "confirm" },
    done: 0,
  };
  registry.set(normFolder(cwd), rec);
  show(rec);
}

function commitToRun(rec: SheetRecord): RequestStep | null {
  const i = rec.steps.findIndex((s) => s.id === "commit");
  return i >= rec.done && i >= 0 ? rec.steps[i]! : null;
}

function blockerOf(rec: SheetRecord) {
  return requestBlocker(rec.repo, rec.task, rec.kind);
}

function stepsList(rec: SheetRecord): string {
  const f = rec.flow;
  const doneCount = f.phase === "done" ? rec.steps.length : f.phase === "confirm" ? 0 : rec.done;
  const items = rec.steps
    .map((s, i) => {
      let state = "todo";
      if (f.phase === "done" || (f.phase !== "confirm" && i < rec.done)) state = "done";
      else if (f.phase === "running" && i === f.at) state = "now";
      else if (f.phase === "error" && i === f.at) state = "failed";
      return `<li class="gp-step is-${state}" data-step="${esc(s.id)}">${esc(s.text)}${state === "now" ? ' <span class="gp-now">now</span>' : ""}</li>`;
    })
    .join("");
  return `<section class="gp-steps" aria-label="Steps"><h3>Steps <span class="gp-count">· ${doneCount} of ${rec.steps.length}</span></h3><ol>${items}</ol></section>`;
}

function fileBlock(title: string, tip: string, paths: string[]): string {
  const lines = paths.slice(0, 50).map((p) => `<li>${esc(p)}</li>`);
  if (paths.length > 50) lines.push(`<li class="gp-more">and ${paths.length - 50} more</li>`);
  return `<section class="gp-files"><h3 title="${esc(tip)}">${esc(title)} <span class="gp-count">${paths.length}</span></h3><ul>${lines.join("")}</ul></section>`;
}

function field(id: string, labelText: string, control: string, error: RequestError | undefined, hint = ""): string {
  const err = error ? `<p class="gp-field-error" role="alert">${esc(error.title)}${error.body ? ". " + esc(error.body) : ""}</p>` : "";
  return `<div class="gp-field${error ? " is-invalid" : ""}"><label for="${id}">${esc(labelText)}</label>${control}${hint ? `<p class="gp-hint">${esc(hint)}</p>` : ""}${err}</div>`;
}

function body(rec: SheetRecord): { html: string; buttons: string } {
  const f = rec.flow;
  const word = requestWord(rec.kind);
  const blocker = f.phase === "running" || f.phase === "done" ? null : blockerOf(rec);
  if (blocker) {
    return {
      html: notice({ tone: blocker.tone === "warning" ? "warn" : "stop", title: blocker.title, body: blocker.text, id: "gp-blocker" }),
      buttons: button({ label: "Close", variant: "primary", data: { act: "close" } }),
    };
  }
  if (f.phase === "running") {
    return {
      html: `<p class="gp-lead">It keeps going when you hide this sheet.</p>${stepsList(rec)}`,
      buttons:
        button({ label: "Hide", variant: "quiet", data: { act: "close" } }) +
        button({ label: sheetTitle(rec.kind), variant: "primary", disabled: true }),
    };
  }
  if (f.phase === "done") {
    const text = f.url || f.output || `The ${word} is open.`;
    return {
      html: notice({ tone: "info", title: `${RequestWord(rec.kind)} opened`, body: text, id: "gp-done" }) + stepsList(rec),
      buttons:
        button({ label: "Close", variant: "quiet", data: { act: "close" } }) +
        (f.url ? button({ label: `Show ${word}`, variant: "primary", data: { act: "show" } }) : ""),
    };
  }
  if (f.phase === "error") {
    const e = f.error;
    return {
      html:
        notice({ tone: "stop", title: e.title, body: e.body, id: "gp-error" }) +
        (e.detail ? `<pre class="gp-detail">${esc(e.detail)}</pre>` : "") +
        stepsList(rec),
      buttons:
        button({ label: "Close", variant: "quiet", data: { act: "close" } }) +
        button({ label: "Change fields", data: { act: "fields" } }) +
        button({ label: "Try again", variant: "primary", data: { act: "run" } }),
    };
  }
  const commit = commitToRun(rec);
  const d = rec.draft;
  const fe = (k: string) => (f.error && f.error.kind === k ? f.error : undefined);
  let html = `<p class="gp-lead">${rec.task ? `The reviewer accepted task #${rec.task.no}. ` : ""}Ondrel wrote these from the ${rec.task ? "task and its " : ""}changes. Change anything, then open it in one step.</p>`;
  if (f.note === "files-changed")
    html += notice({
      tone: "warn",
      title: "The files to commit changed",
      body: "Nothing ran. Ondrel read the folder again: check the files below, then open the request.",
      id: "gp-note",
    });
  if (f.error && !["message", "title", "base"].includes(f.error.kind))
    html += notice({ tone: "stop", title: f.error.title, body: f.error.body });
  if (commit) {
    const plan = planRequest(rec.repo, rec.kind);
    html += plan.stagedOnly
      ? fileBlock("Staged files to commit", "Only the staged files are committed; the other changes stay as they are.", commit.files ?? [])
      : fileBlock("Files to commit", "Only these files are staged and committed.", commit.files ?? []);
  }
  const subs = (rec.repo.files ?? []).filter((x) => (x.submodule || x.nested) && !x.staged).map((x) => x.path);
  if (subs.length)
    html += fileBlock("Submodules, not committed", "Ondrel does not commit submodule pointers; their changes stay as they are.", subs);
  const def = rec.repo.defaultBranch ?? "";
  if (commit)
    html += field(
      "gp-msg",
      "Commit message",
      `<textarea id="gp-msg" class="ui-input" rows="4">${esc(d.message)}</textarea>`,
      fe("message"),
    );
  html += field("gp-title", "Title", `<input id="gp-title" class="ui-input" value="${esc(d.title)}">`, fe("title"));
  html += field(
    "gp-body",
    "Description",
    `<textarea id="gp-body" class="ui-input" rows="6" placeholder="Optional">${esc(d.body)}</textarea>`,
    undefined,
  );
  html += field(
    "gp-base",
    "Base branch",
    `<input id="gp-base" class="ui-input gp-mono" value="${esc(d.base)}" placeholder="${esc(def)}">`,
    fe("base"),
    def ? `Empty: ${def}` : "Empty: the default branch",
  );
  html += `<label class="gp-check"><input type="checkbox" id="gp-draft"${d.draft ? " checked" : ""}> Draft</label>`;
  html += stepsList(rec);
  return {
    html,
    buttons:
      button({ label: "Cancel", variant: "quiet", data: { act: "close" } }) +
      button({ label: sheetTitle(rec.kind), variant: "primary", data: { act: "run" }, id: "gp-main" }),
  };
}

function paint(rec: SheetRecord): void {
  if (!open || open.rec !== rec) return;
  const dlg = open.veil.querySelector<HTMLElement>(".ui-dialog")!;
  const focusWasInside = dlg.contains(document.activeElement);
  const { html, buttons } = body(rec);
  dlg.querySelector(".ui-dialog-b")!.innerHTML = html;
  dlg.querySelector(".ui-dialog-f")!.innerHTML = buttons;
  dlg.querySelector("h2")!.textContent = sheetTitle(rec.kind);
  const f = rec.flow;
  const invalid = f.phase === "confirm" && f.error ? dlg.querySelector<HTMLElement>(".is-invalid input, .is-invalid textarea") : null;
  if (invalid) return invalid.focus();
  if (focusWasInside && dlg.contains(document.activeElement)) return;
  const target =
    (f.phase === "confirm" && !blockerOf(rec) ? dlg.querySelector<HTMLElement>("#gp-title") : null) ??
    dlg.querySelector<HTMLElement>(".ui-dialog-f .is-primary:not([disabled])") ??
    dlg.querySelector<HTMLElement>('.ui-dialog-f [data-act="close"]');
  target?.focus();
}

function readFields(rec: SheetRecord): void {
  if (!open || open.rec !== rec || rec.flow.phase !== "confirm") return;
  const q = <T extends HTMLElement>(id: string) => open!.veil.querySelector<T>("#" + id);
  const msg = q<HTMLTextAreaElement>("gp-msg");
  if (msg) rec.draft.message = msg.value;
  rec.draft.title = q<HTMLInputElement>("gp-title")?.value ?? rec.draft.title;
  rec.draft.body = q<HTMLTextAreaElement>("gp-body")?.value ?? rec.draft.body;
  rec.draft.base = q<HTMLInputElement>("gp-base")?.value ?? rec.draft.base;
  rec.draft.draft = q<HTMLInputElement>("gp-draft")?.checked ?? rec.draft.draft;
}

function hide(rec: SheetRecord): void {
  readFields(rec);
  if (open?.rec === rec) {
    document.removeEventListener("keydown", open.onKey, true);
    open.release();
    open.veil.remove();
    open = null;
  }
  rec.shown = false;
  if (leaveIfIdle(rec) && rec.ran) rec.opts.changed?.();
}

function show(rec: SheetRecord): void {
  if (open) return;
  rec.shown = true;
  const veil = document.createElement("div");
  veil.className = "ui-veil is-sheet";
  veil.innerHTML = `<div class="ui-dialog is-sheet gp-sheet" role="dialog" aria-modal="true" aria-labelledby="gp-sheet-t" tabindex="-1"><div class="ui-dialog-h"><h2 id="gp-sheet-t"></h2></div><div class="ui-dialog-b"></div><div class="ui-dialog-f"></div></div>`;
  const onKey = (ev: KeyboardEvent) => {
    if (!veil.isConnected) return;
    const t = ev.target as HTMLElement;
    if (
      ev.key === "Enter" &&
      !ev.shiftKey &&
      !ev.isComposing &&
      t instanceof HTMLInputElement &&
      t.type !== "checkbox" &&
      veil.contains(t)
    ) {
      if (rec.flow.phase === "confirm" && !blockerOf(rec)) {
        ev.preventDefault();
        void run(rec);
      }
    }
  };
  document.addEventListener("keydown", onKey, true);
  // The title holds at most 250 characters (a maxlength would count UTF-16
  // units, so letters outside the first plane would count twice).
  veil.addEventListener("input", (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLInputElement) || t.id !== "gp-title" || charCount(t.value) <= TITLE_MAX) return;
    const fit = fitChars(t.value, t.selectionStart ?? t.value.length, TITLE_MAX);
    t.value = fit.value;
    t.setSelectionRange(fit.caret, fit.caret);
  });
  veil.addEventListener("click", (ev) => {
    const a = (ev.target as HTMLElement).closest<HTMLButtonElement>("[data-act]");
    if (!a || a.disabled) return;
    const act = a.dataset.act;
    if (act === "close") hide(rec);
    else if (act === "run") void run(rec);
    else if (act === "fields") {
      rec.flow = { phase: "confirm" };
      paint(rec);
      open?.veil.querySelector<HTMLElement>("#gp-title")?.focus();
    } else if (act === "show" && rec.flow.phase === "done" && rec.flow.url) {
      const url = rec.flow.url;
      void (rec.opts.openUrl ?? openRequestLink)(url).catch((e: unknown) =>
        rec.opts.toast(errorSentence("Could not open the link in the browser", e), { error: true }),
      );
    }
  });
  document.body.append(veil);
  open = { rec, veil, onKey, release: holdFocus(veil.firstElementChild as HTMLElement, { close: () => hide(rec) }) };
  paint(rec);
}

function sameFiles(a: string[] | undefined, b: string[] | undefined): boolean {
  return JSON.stringify(a ?? []) === JSON.stringify(b ?? []);
}

function finishRun(rec: SheetRecord, outcome: "done" | "error" | "files" | "blocked"): void {
  rec.running = false;
  rec.busy = false;
  if (rec.shown) return paint(rec);
  const f = rec.flow;
  let text: string;
  if (outcome === "done" && f.phase === "done") text = `${RequestWord(rec.kind)} opened${f.url ? ": " + f.url : "."}`;
  else if (outcome === "files") text = "The files to commit changed. Nothing ran; open the request again to check them.";
  else if (outcome === "error" && f.phase === "error") text = `${f.error.title}.`;
  else text = `${f.phase === "error" ? f.error.title : f.phase === "confirm" && f.error ? f.error.title : "The request"}. Nothing ran.`;
  rec.opts.toast(text, { error: outcome !== "done" });
  if (leaveIfIdle(rec) && rec.ran) rec.opts.changed?.();
}

async function run(rec: SheetRecord): Promise<void> {
  if (rec.busy) return;
  rec.busy = true;
  readFields(rec);
  if (open?.rec === rec)
    for (const b of open.veil.querySelectorAll<HTMLButtonElement>(
      ".ui-dialog-f button[data-act='run'], .ui-dialog-f button[data-act='fields']",
    ))
      b.disabled = true;
  let ov: RepoOverview;
  try {
    ov = await cmd.gitOverview(rec.cwd);
  } catch (e) {
    rec.opts.toast(errorSentence("Git did not answer", e), { error: true });
    rec.busy = false;
    if (rec.shown) paint(rec);
    else if (leaveIfIdle(rec) && rec.ran) rec.opts.changed?.();
    return;
  }
  const before = commitToRun(rec);
  rec.repo = ov;
  rec.kind = kindOf(ov) || rec.kind;
  rec.steps = replanSteps(rec.steps.slice(0, rec.done), ov, rec.kind);
  const blocker = blockerOf(rec);
  if (blocker) {
    rec.flow = { phase: "error", at: rec.done, error: { kind: "blocked", title: blocker.title, body: blocker.text, detail: "" } };
    return finishRun(rec, "blocked");
  }
  const after = commitToRun(rec);
  if (!sameFiles(before?.files, after?.files)) {
    rec.flow = { phase: "confirm", note: "files-changed" };
    return finishRun(rec, "files");
  }
  const head = isDetached(ov) ? null : ov.branch!.head!;
  const invalid = checkRequestDraft(rec.draft, !!after, head);
  if (invalid) {
    rec.flow = { phase: "confirm", error: invalid };
    return finishRun(rec, "blocked");
  }
  rec.running = true;
  rec.ran = true;
  for (let i = rec.done; i < rec.steps.length; i++) {
    const step = rec.steps[i]!;
    rec.flow = { phase: "running", at: i };
    if (rec.shown) paint(rec);
    try {
      if (step.id === "commit") {
        if (step.stage?.length) await cmd.gitStage(rec.cwd, step.stage);
        await cmd.gitCommit(rec.cwd, rec.draft.message.trim());
      } else if (step.id === "publish") {
        await cmd.gitPublish(rec.cwd, step.remote ?? null);
      } else if (step.id === "push") {
        await cmd.gitPush(rec.cwd);
      } else {
        const base = rec.draft.base.trim();
        const answer = await cmd.gitPrCreate({
          cwd: rec.cwd,
          kind: rec.kind,
          title: rec.draft.title.trim(),
          body: rec.draft.body,
          base: base || null,
          draft: rec.draft.draft,
        });
        rec.flow = {
          phase: "done",
          url: typeof answer?.url === "string" && answer.url ? answer.url : null,
          output: String(answer?.output ?? "").trim(),
        };
      }
      rec.done = i + 1;
    } catch (e) {
      rec.done = i;
      rec.flow = { phase: "error", at: i, error: wordRequestError(rawErrorText(e), step.id, rec.kind) };
      return finishRun(rec, "error");
    }
  }
  rec.done = rec.steps.length;
  finishRun(rec, "done");
}
