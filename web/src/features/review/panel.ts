// The review panel over a session's pane (the changed files of one turn,
// the diff of one file, line comments that go to the agent as one
// message, taking a turn's changes back and putting them back), the
// project view "Changes per session", and the helpers the conversation's
// turn cards use.
import { platformText } from "../../app/shortcuts";
import { shortcuts } from "../../app/state";
import { errorCode, errorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { firstChars } from "../../core/text";
import { button, segmented } from "../../ui/components";
import * as commands from "./commands";
import type { Place, ReviewIndex, ReviewTurn, FileViewAnswer, TurnsPlace } from "./commands";
import type { DiffHandle } from "./diff";
import {
  ReviewMarks,
  commentMessage,
  commentTurn,
  count,
  fileKey,
  folderOf,
  lastName,
  leftNames,
  nextBackoff,
  notShownText,
  pickTurn,
  projectRow,
  projectTurns,
  rejectLabel,
  sums,
  turnKey,
  undoTurnToast,
  unseenCount,
  type Backoff,
  type DiffMode,
  type ReviewComment,
  type TurnFile,
} from "./panel_logic";

export interface SessionServices {
  state(id: string): "gone" | "busy" | "idle";
  send(id: string, text: string): Promise<void>;
  quote(id: string, text: string): Promise<void>; // into the chat's box, not sent
  session(id: string): { name: string; cwd: string | null; host: string | null; agent: string } | null;
  select(id: string): void;
  rerender(): void;
  toast(text: string): void;
  openFile(root: string, host: string | null, path: string, line: number | null): Promise<void>;
  // The session's Shell view: its Run menu and the runs filed under a turn.
  runs: ShellRunsView;
}

export interface ShellRunsView {
  button(elementId: string): string;
  row(id: string, turn: { started: number; ended: number | null }): string;
  wire(el: HTMLElement, sessionOf: () => string | null, leaving: () => void): void;
}

let svc: SessionServices;
let turnLists: Map<string, ReviewIndex>;
const marks = new ReviewMarks(safeStorage());

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
  }
}

const backoff = new Map<string, Backoff>();
const loading = new Set<string>();
const turnUndo = new Map<string, string[]>();
const comments = new Map<string, ReviewComment[]>();
const waiting = new Set<string>();
const sending = new Set<string>();
let waitTimer: ReturnType<typeof setInterval> | null = null;
const projects = new Map<string, { time: number; list: ReviewIndex[] }>();

interface Panel {
  id: string;
  turn: number;
  files: TurnFile[] | null;
  selected: string | null;
  line: number | null;
  mode: DiffMode;
  busy: boolean;
  error: string | null;
  view: FileViewAnswer | null;
  viewError: string | null;
  diff: DiffHandle | null;
  composer: { line: number; quote: string } | null;
  // The file-list loads asked for and the newest one taken: an answer
  // older than one already shown is dropped.
  asked: number;
  taken: number;
}
let panel: Panel | null = null;
// The session the window shows (null while it shows another view): the
// panel shows over its own session only, and waits, hidden, meanwhile.
let shownSession: string | null = null;

export function installPanel(services: SessionServices, lists: Map<string, ReviewIndex>): void {
  svc = services;
  turnLists = lists;
  // Taken before the frame's own Escape, which would leave the session.
  document.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key !== "Escape" || !panel || panel.id !== shownSession || ev.defaultPrevented || panel.composer) return;
      if (document.querySelector(".ui-dialog, [role=menu]:not([hidden])")) return;
      ev.preventDefault();
      closePanel();
    },
    true,
  );
}

// ------------------------------------------------------------------ turn lists

function placeOf(id: string): TurnsPlace {
  const s = svc.session(id);
  return s?.cwd ? { cwd: s.cwd, host: s.host } : { cwd: null, host: null };
}

async function loadTurns(id: string): Promise<boolean> {
  try {
    const index = await commands.reviewTurns(id, placeOf(id));
    turnLists.set(id, index);
    backoff.delete(id);
    svc.rerender();
    if (panel?.id === id) void loadFiles(false);
    return true;
  } catch (e) {
    console.error("review_turns", e);
    return false;
  }
}

// The cached turn list of a session; asks for one when none is cached.
export function turnList(id: string): ReviewIndex | undefined {
  const got = turnLists.get(id);
  if (!got) loadOnDemand(id);
  return got;
}

export function loadOnDemand(id: string, now = Date.now()): void {
  if (turnLists.has(id) || loading.has(id)) return;
  const b = backoff.get(id);
  if (b && now < b.until) return;
  loading.add(id);
  void loadTurns(id).then((ok) => {
    loading.delete(id);
    if (!ok) backoff.set(id, nextBackoff(backoff.get(id), Date.now()));
  });
}

export const keptTurns = (id: string): ReviewTurn[] => turnLists.get(id)?.turns ?? [];
export const seen = (id: string, n: number) => marks.seen(turnKey(id, n));
export function markSeen(id: string, n: number): void {
  marks.markSeen(turnKey(id, n));
}
export const rejected = (id: string, n: number, path: string) => marks.rejected(fileKey(id, n, path));
export const hasTurnUndo = (id: string, n: number) => turnUndo.has(turnKey(id, n));
export const loadFileList = (id: string, n: number) => commands.reviewFiles(id, n);
export const loadFileView = (id: string, n: number, path: string) => commands.reviewFile(id, n, path);

// The session's turn list was read again after a mark: the panel's files
// follow it.
export function turnsChanged(id: string): void {
  if (panel?.id === id) void loadFiles(false);
}

// A turn ended, or the session erred or exited: waiting comments go soon.
export function turnEnded(id: string): void {
  if (waiting.has(id)) setTimeout(() => void trySend(id, false), 1500);
}

// ------------------------------------------------------------------ taking back

type TakeBack = "done" | "changed" | string;

async function takeBack(id: string, n: number, f: TurnFile): Promise<TakeBack> {
  try {
    const token = await commands.reviewRejectFile(id, n, f.path, false);
    const key = fileKey(id, n, f.path);
    marks.addUndo(key, { token, kind: "file", label: rejectLabel(f.status, f.path) });
    marks.setRejected(key, true);
    return "done";
  } catch (e) {
    return errorCode(e) === "changed" ? "changed" : errorText(e);
  }
}

async function putBack(key: string): Promise<boolean> {
  const entries = marks.undoEntries(key);
  const last = entries[entries.length - 1];
  if (!last) return false;
  try {
    await commands.reviewUndo(last.token);
  } catch (e) {
    svc.toast(`Nothing was undone. ${errorText(e)}`);
    if (errorCode(e) === "nothing_to_do") marks.dropUndo(key);
    return false;
  }
  marks.dropUndo(key);
  marks.setRejected(key, false);
  return true;
}

const takeable = (id: string, n: number, files: TurnFile[]) => files.filter((f) => f.own && !f.special && !rejected(id, n, f.path));

// Undoes the agent's files of a turn; the keys done join the turn's undo list.
export async function undoTurnFiles(
  id: string,
  n: number,
  files: TurnFile[],
): Promise<{ done: number; skipped: string[]; failures: Array<{ path: string; error: string }> }> {
  const key = turnKey(id, n);
  const skipped: string[] = [];
  const failures: Array<{ path: string; error: string }> = [];
  let done = 0;
  for (const f of takeable(id, n, files)) {
    const r = await takeBack(id, n, f);
    if (r === "done") {
      done++;
      turnUndo.set(key, [...(turnUndo.get(key) ?? []), fileKey(id, n, f.path)]);
    } else if (r === "changed") skipped.push(f.path);
    else failures.push({ path: f.path, error: r });
  }
  svc.rerender();
  return { done, skipped, failures };
}

// Puts a turn's undone files back, newest first; those that failed stay listed.
export async function putTurnBack(id: string, n: number): Promise<number> {
  const key = turnKey(id, n);
  const list = turnUndo.get(key) ?? [];
  turnUndo.delete(key);
  let done = 0;
  const kept: string[] = [];
  for (const k of [...list].reverse()) {
    if (await putBack(k)) done++;
    else if (marks.undoEntries(k).length) kept.unshift(k);
  }
  if (kept.length) turnUndo.set(key, kept);
  svc.rerender();
  return done;
}

// ------------------------------------------------------------------ the panel

export function openPanel(id: string, turn?: number | null, path?: string | null, line?: number | null): void {
  if (!svc.session(id)) {
    svc.toast("This session is gone.");
    return;
  }
  svc.select(id);
  shownSession = id;
  const n = pickTurn(turnLists.get(id), turn);
  if (n === null) {
    backoff.delete(id);
    loadOnDemand(id);
    svc.toast("No changes to review yet.");
    return;
  }
  panel?.diff?.destroy();
  panel = {
    id,
    turn: n,
    files: null,
    selected: path ?? null,
    line: line ?? null,
    mode: marks.mode,
    busy: true,
    error: null,
    view: null,
    viewError: null,
    diff: null,
    composer: null,
    asked: 0,
    taken: 0,
  };
  markSeen(id, n);
  draw();
  void loadFiles(true);
}

// The window shows this session (null: something else): the panel, with
// what its composer holds, is set aside while another thing shows.
export function showPanelFor(id: string | null): void {
  shownSession = id;
  const el = document.getElementById("rv");
  if (el) el.hidden = panel?.id !== id;
}

// The Shell view's runs changed: the panel's runs row follows.
export function redrawRuns(): void {
  if (panel) draw();
}

function closePanel(): void {
  panel?.diff?.destroy();
  panel = null;
  document.getElementById("rv")?.remove();
  svc.rerender();
}

async function loadFiles(first: boolean): Promise<void> {
  const p = panel;
  if (!p) return;
  const asked = ++p.asked;
  try {
    const files = await commands.reviewFiles(p.id, p.turn);
    if (panel !== p || asked < p.taken) return;
    p.taken = asked;
    const changed = JSON.stringify(files) !== JSON.stringify(p.files);
    p.files = files;
    p.busy = false;
    p.error = null;
    if (!p.selected || !files.some((f) => f.path === p.selected)) p.selected = (files.find((f) => f.own) ?? files[0])?.path ?? null;
    draw();
    if (p.selected && (first || changed)) void openFileView(p.selected, p.line);
  } catch (e) {
    if (panel !== p || asked < p.taken) return;
    p.taken = asked;
    p.busy = false;
    p.error = errorText(e);
    draw();
  }
}

const turnOf = (p: Panel) => keptTurns(p.id).find((t) => t.n === p.turn);
const sessionName = (id: string) => svc.session(id)?.name || "the agent";

function fileRow(p: Panel, f: TurnFile): string {
  const back = rejected(p.id, p.turn, f.path);
  const icon = back ? "↺" : f.status === "A" ? "+" : f.status === "D" ? "−" : "•";
  const title =
    f.path +
    (f.status === "A" ? " · Added" : f.status === "D" ? " · Deleted" : "") +
    (back ? " · undone" : "") +
    (f.own ? "" : " · changed outside this agent");
  const cls = ["rv-file", f.path === p.selected && "is-on", (back || !f.own) && "is-dim"].filter(Boolean).join(" ");
  return (
    `<li><button type="button" class="${cls}" data-rv-path="${esc(f.path)}" title="${esc(title)}" aria-pressed="${f.path === p.selected}">` +
    `<span class="rv-file-i" aria-hidden="true">${icon}</span><span class="rv-file-n">${esc(lastName(f.path))}</span>` +
    `<span class="rv-file-d muted">${esc(folderOf(f.path))}</span>` +
    `<span class="rv-file-c">${f.binary ? "binary" : `+${f.add} −${f.del}`}</span></button></li>`
  );
}

function listMarkup(p: Panel): string {
  if (p.busy) return `<p class="muted">Loading the changed files…</p>`;
  if (p.error) return `<p class="rv-err" role="alert">${esc(p.error)}</p>`;
  const files = p.files ?? [];
  if (!files.length) return `<p class="muted">No file changes in this turn.</p>`;
  const own = files.filter((f) => f.own);
  const other = files.filter((f) => !f.own);
  return (
    `<section class="rv-own"><h3 class="rv-h">Files of this turn</h3><ul class="rv-files">${own.map((f) => fileRow(p, f)).join("")}</ul></section>` +
    (other.length
      ? `<section class="rv-outside"><h3 class="rv-h" title="Changed while this turn ran, but not by this agent's edit tools — another session, a command or you. Shown read-only.">Changed outside this agent <span class="rv-n">${other.length}</span></h3><ul class="rv-files">${other.map((f) => fileRow(p, f)).join("")}</ul></section>`
      : "")
  );
}

function headMarkup(p: Panel): string {
  const turns = keptTurns(p.id);
  const at = turns.findIndex((t) => t.n === p.turn);
  const t = turns[at];
  const own = (p.files ?? []).filter((f) => f.own);
  const s = sums(own);
  const list = comments.get(p.id) ?? [];
  const waits = waiting.has(p.id);
  const sendLabel = !list.length
    ? "No comments"
    : waits
      ? `Waits · ${count(list.length, "comment")}`
      : `Send ${count(list.length, "comment")}`;
  const sendTitle = waits
    ? `Sent when ${sessionName(p.id)} is free (not while it works or waits for you)`
    : "Send the comments to the agent as one message";
  const undoButton = hasTurnUndo(p.id, p.turn)
    ? button({ id: "rv-putback", label: "Put the turn back", size: "sm", title: "Put back what Undo this turn took" })
    : button({
        id: "rv-undo",
        label: "Undo this turn",
        size: "sm",
        disabled: !own.length || !t || t.end === null,
        title: "Put every file of this turn back to how it was before the turn",
      });
  return (
    `<header class="rv-head">` +
    button({ id: "rv-back", label: "Back", size: "sm", variant: "quiet", title: "Back to the session (Esc)" }) +
    `<span class="rv-title">Changes</span><span class="rv-sess muted">${esc(sessionName(p.id))}</span>` +
    `<span class="rv-turn">` +
    button({ id: "rv-earlier", label: "Earlier turn", size: "sm", variant: "quiet", disabled: at <= 0 }) +
    `<span class="rv-turn-t">Turn ${p.turn}${t && t.end === null ? " · running" : ""}</span>` +
    button({ id: "rv-later", label: "Later turn", size: "sm", variant: "quiet", disabled: at < 0 || at >= turns.length - 1 }) +
    `</span>` +
    (own.length ? `<span class="rv-sum">${count(s.files, "file")} · +${s.add} −${s.del}</span>` : "") +
    (t?.uncertain
      ? `<span class="rv-note" title="A command started before its snapshot was ready, so files it changed may show as changed outside this agent.">Attribution uncertain</span>`
      : "") +
    undoButton +
    svc.runs.button("rv-run") +
    segmented({
      id: "rv-mode",
      label: "Diff layout",
      items: [
        { id: "unified", label: "Unified" },
        { id: "split", label: "Split" },
      ],
      active: p.mode,
      size: "sm",
    }) +
    button({
      id: "rv-send",
      label: sendLabel,
      size: "sm",
      disabled: !list.length,
      variant: list.length && !waits ? "primary" : "secondary",
      title: sendTitle,
    }) +
    `</header>`
  );
}

function fileHeadMarkup(p: Panel): string {
  if (!p.selected) return "";
  const f = p.files?.find((x) => x.path === p.selected);
  const t = turnOf(p);
  const notes: string[] = [];
  if (f?.own && t && t.end === null) notes.push(`<span class="rv-tag">Turn still running</span>`);
  if (f && !f.own)
    notes.push(
      `<span class="rv-tag" title="Not changed by this agent's edit tools — another session, a command or you.">Changed outside this agent</span>`,
    );
  if (rejected(p.id, p.turn, p.selected)) notes.push(`<span class="rv-tag">Undone</span>`);
  else if (p.view && p.view.unchanged_since !== true)
    notes.push(
      `<span class="rv-tag" title="The file is different now from how this turn left it — a later turn, an undo or an edit. Undo this turn merges into the file as it is now.">Changed since</span>`,
    );
  return `<div class="rv-fhead"><span class="rv-fpath">${esc(p.selected)}</span>${notes.join("")}${button({ id: "rv-open", label: "Open", size: "sm", title: "Open in the editor" })}</div>`;
}

function footMarkup(p: Panel): string {
  if (p.composer) {
    const quote = firstChars(p.composer.quote.trim(), 120);
    return (
      `<div class="rv-composer"><div class="rv-composer-h">Comment on line ${p.composer.line}</div>` +
      (quote ? `<pre class="rv-quote">${esc(quote)}</pre>` : "") +
      `<textarea id="rv-comment" class="ui-input" rows="3" aria-label="Comment" placeholder="What should the agent change here?"></textarea>` +
      `<div class="rv-composer-f"><span class="muted">${esc(platformText("⌘↩ adds it · sent together with the others", shortcuts.control))}</span>` +
      button({ id: "rv-cancel", label: "Cancel", size: "sm", variant: "quiet" }) +
      button({ id: "rv-add", label: "Add comment", size: "sm", variant: "primary" }) +
      `</div></div>`
    );
  }
  if (!p.selected) return "";
  const entries = marks.undoEntries(fileKey(p.id, p.turn, p.selected));
  const last = entries[entries.length - 1];
  const mine = (comments.get(p.id) ?? []).map((c, i) => [c, i] as const).filter(([c]) => c.path === p.selected);
  return (
    (last ? `<div class="rv-undo-e">${esc(last.label)} <button type="button" class="rv-link" id="rv-undo-file">Undo</button></div>` : "") +
    mine
      .map(
        ([c, i]) =>
          `<div class="rv-comment"><button type="button" class="rv-link" data-rv-line="${c.line}">Line ${c.line}</button> <span class="rv-comment-t">${esc(c.text)}</span>` +
          `<button type="button" class="rv-link" data-rv-quote="${i}">Quote in chat</button><button type="button" class="rv-link" data-rv-remove="${i}">Remove comment</button></div>`,
      )
      .join("")
  );
}

function panelHost(): HTMLElement | null {
  const body = document.getElementById("view-session");
  if (!body) return null;
  let el = document.getElementById("rv");
  if (el && body.lastElementChild !== el) body.append(el);
  if (!el) {
    el = document.createElement("div");
    el.id = "rv";
    el.className = "rv";
    el.setAttribute("role", "region");
    el.setAttribute("aria-label", "Changes");
    el.innerHTML = `<div class="rv-headbox"></div><div class="rv-runs" hidden></div><div class="rv-body"><nav class="rv-list"></nav><div class="rv-main"><div class="rv-filehead"></div><div class="rv-content"></div></div></div><footer class="rv-foot"></footer>`;
    if (getComputedStyle(body).position === "static") body.style.position = "relative";
    body.append(el);
    wire(el);
    svc.runs.wire(el, () => panel?.id ?? null, closePanel);
  }
  return el;
}

// Draws the header, the list and the footer; the file's content is drawn
// only when the file view changes, so the diff view survives redraws.
function draw(): void {
  const p = panel;
  if (!p) return;
  const el = panelHost();
  if (!el) return;
  el.hidden = p.id !== shownSession;
  const focused = (document.activeElement as HTMLElement | null)?.closest?.("[data-rv-path]")?.getAttribute("data-rv-path");
  // A part is drawn again only when its markup changed, so a comment being
  // typed and a button being pressed are left alone.
  const put = (sel: string, markup: string): HTMLElement => {
    const part = el.querySelector<HTMLElement>(sel)!;
    if (part.dataset.drawn !== markup) {
      part.innerHTML = markup;
      part.dataset.drawn = markup;
    }
    return part;
  };
  put(".rv-headbox", headMarkup(p));
  const t = turnOf(p);
  const runs = put(".rv-runs", t ? svc.runs.row(p.id, { started: t.started, ended: t.ended }) : "");
  runs.hidden = runs.innerHTML === "";
  put(".rv-list", listMarkup(p));
  put(".rv-filehead", fileHeadMarkup(p));
  const foot = put(".rv-foot", footMarkup(p));
  foot.hidden = foot.innerHTML === "";
  if (focused) el.querySelector<HTMLElement>(`[data-rv-path="${CSS.escape(focused)}"]`)?.focus();
}

function content(markup: string): HTMLElement | null {
  const c = document.querySelector<HTMLElement>("#rv .rv-content");
  if (c) c.innerHTML = markup;
  return c;
}

function commentedLines(p: Panel): number[] {
  return (comments.get(p.id) ?? []).filter((c) => c.path === p.selected).map((c) => c.line);
}

async function openFileView(path: string, line: number | null = null): Promise<void> {
  const p = panel;
  if (!p) return;
  p.diff?.destroy();
  p.diff = null;
  p.composer = null;
  p.selected = path;
  p.view = null;
  p.viewError = null;
  draw();
  content(`<p class="muted">Loading the file…</p>`);
  let view: FileViewAnswer;
  try {
    view = await commands.reviewFile(p.id, p.turn, path);
  } catch (e) {
    if (panel !== p || p.selected !== path) return;
    p.viewError = errorText(e);
    content(`<p class="rv-err" role="alert">${esc(p.viewError)}</p>`);
    return;
  }
  if (panel !== p || p.selected !== path) return;
  p.view = view;
  draw();
  if (view.hidden) {
    content(`<p class="muted">${esc(view.hidden)}</p>`);
    return;
  }
  const notShown = notShownText(view.before, view.after);
  if (notShown) {
    content(`<p class="muted">${notShown}</p>`);
    return;
  }
  const text = (s: typeof view.before) => (s && "text" in s ? s.text : null);
  const c = content(
    (rejected(p.id, p.turn, path)
      ? `<p class="rv-info" role="note" aria-label="this file is undone">It is back to how it was before this turn. Put the turn back to restore its version.</p>`
      : "") + `<div class="rv-diff"></div>`,
  );
  const host = c?.querySelector<HTMLElement>(".rv-diff");
  if (!host) return;
  try {
    const { mountDiff } = await import("./diff");
    if (panel !== p || p.selected !== path) return;
    const index = turnLists.get(p.id);
    p.diff = mountDiff(host, {
      root: index?.root || svc.session(p.id)?.cwd || "",
      path,
      before: text(view.before),
      after: text(view.after),
      mode: p.mode,
      line,
      comments: commentedLines(p),
      onComment: (n, quote) => {
        if (panel !== p) return;
        p.composer = { line: n, quote };
        draw();
        document.getElementById("rv-comment")?.focus();
      },
    });
  } catch (e) {
    console.error("diff view", e);
    content(`<p class="rv-err">The diff view did not load.</p>`);
  }
}

function addComment(p: Panel): void {
  const text = document.querySelector<HTMLTextAreaElement>("#rv-comment")?.value.trim() ?? "";
  if (!text || !p.composer || !p.selected) return;
  comments.set(p.id, [...(comments.get(p.id) ?? []), { path: p.selected, line: p.composer.line, quote: p.composer.quote, text }]);
  p.composer = null;
  p.diff?.setComments(commentedLines(p));
  draw();
}

function removeComment(id: string, i: number): void {
  const list = (comments.get(id) ?? []).filter((_, j) => j !== i);
  if (list.length) comments.set(id, list);
  else {
    comments.delete(id);
    waiting.delete(id);
  }
  if (panel?.id === id) {
    panel.diff?.setComments(commentedLines(panel));
    draw();
  }
}

// ------------------------------------------------------------------ sending comments

function sendButton(id: string): void {
  if (!comments.get(id)?.length) return;
  const state = svc.state(id);
  if (state === "gone") {
    svc.toast("This session has ended — restart it to send the comments.");
    return;
  }
  if (state === "busy") {
    waiting.add(id);
    if (!waitTimer)
      waitTimer = setInterval(() => {
        for (const w of [...waiting]) void trySend(w, false);
        if (!waiting.size && waitTimer) {
          clearInterval(waitTimer);
          waitTimer = null;
        }
      }, 3000);
    svc.toast(`The comments go to ${sessionName(id)} once it is free.`);
    if (panel?.id === id) draw();
    return;
  }
  void trySend(id, true);
}

export async function trySend(id: string, forced: boolean): Promise<void> {
  if (sending.has(id)) return;
  const list = comments.get(id) ?? [];
  if (!list.length) {
    waiting.delete(id);
    return;
  }
  const state = svc.state(id);
  if (state === "gone") {
    waiting.delete(id);
    svc.toast("The session ended before the comments could go — they are kept in its review.");
    return;
  }
  if (!forced && state !== "idle") return;
  const n = list.length;
  const turn = commentTurn(panel?.id === id ? panel.turn : null, turnLists.get(id), panel?.turn ?? null);
  sending.add(id);
  try {
    await svc.send(id, commentMessage(turn, list));
    const rest = (comments.get(id) ?? []).slice(n);
    if (rest.length) comments.set(id, rest);
    else comments.delete(id);
    waiting.delete(id);
    svc.toast(`${count(n, "comment")} sent to ${sessionName(id)}.`);
  } catch (e) {
    svc.toast(`The comments were not sent. ${errorText(e)}`);
  } finally {
    sending.delete(id);
    if (panel?.id === id) {
      panel.diff?.setComments(commentedLines(panel));
      draw();
    }
  }
}

// ------------------------------------------------------------------ actions

async function undoWholeTurn(p: Panel): Promise<void> {
  const files = p.files ?? [];
  const before = takeable(p.id, p.turn, files);
  const r = await undoTurnFiles(p.id, p.turn, files);
  const left = leftNames(
    before,
    r.skipped,
    r.failures.map((f) => f.path),
  );
  const done = before.filter((f) => rejected(p.id, p.turn, f.path)).map((f) => fileKey(p.id, p.turn, f.path));
  if (done.length) turnUndo.set(turnKey(p.id, p.turn), done);
  svc.toast(undoTurnToast(r.done, left));
  if (panel === p && p.selected) void openFileView(p.selected);
  draw();
}

async function putWholeTurnBack(p: Panel): Promise<void> {
  const n = await putTurnBack(p.id, p.turn);
  turnUndo.delete(turnKey(p.id, p.turn));
  svc.toast(`${count(n, "file")} put back.`);
  if (panel === p && p.selected) void openFileView(p.selected);
  draw();
}

function wire(el: HTMLElement): void {
  el.addEventListener("click", (ev) => {
    const p = panel;
    if (!p) return;
    const t = ev.target as Element;
    const row = t.closest<HTMLElement>("[data-rv-path]");
    if (row) {
      void openFileView(row.dataset.rvPath!);
      return;
    }
    const seg = t.closest<HTMLElement>("#rv-mode [data-id]");
    if (seg) {
      const mode: DiffMode = seg.dataset.id === "split" ? "split" : "unified";
      marks.setMode(mode);
      p.mode = mode;
      p.diff?.setMode(mode);
      draw();
      return;
    }
    const line = t.closest<HTMLElement>("[data-rv-line]");
    if (line) return void p.diff?.reveal(Number(line.dataset.rvLine));
    const quote = t.closest<HTMLElement>("[data-rv-quote]");
    if (quote) {
      const c = comments.get(p.id)?.[Number(quote.dataset.rvQuote)];
      if (c) {
        const id = p.id;
        closePanel();
        void svc.quote(id, `${c.path}:${c.line}\n${c.text}`).catch((e) => svc.toast(errorText(e)));
      }
      return;
    }
    const remove = t.closest<HTMLElement>("[data-rv-remove]");
    if (remove) return removeComment(p.id, Number(remove.dataset.rvRemove));
    const id = t.closest<HTMLElement>("button[id]")?.id;
    const turns = keptTurns(p.id);
    const at = turns.findIndex((x) => x.n === p.turn);
    if (id === "rv-back") closePanel();
    else if (id === "rv-earlier" && at > 0) openPanel(p.id, turns[at - 1].n);
    else if (id === "rv-later" && at >= 0 && at < turns.length - 1) openPanel(p.id, turns[at + 1].n);
    else if (id === "rv-undo") void undoWholeTurn(p);
    else if (id === "rv-putback") void putWholeTurnBack(p);
    else if (id === "rv-send") sendButton(p.id);
    else if (id === "rv-cancel") {
      p.composer = null;
      draw();
    } else if (id === "rv-add") addComment(p);
    else if (id === "rv-undo-file" && p.selected) {
      const path = p.selected;
      void putBack(fileKey(p.id, p.turn, path)).then(() => {
        if (panel === p) void openFileView(path);
      });
    } else if (id === "rv-open" && p.selected) {
      const root = turnLists.get(p.id)?.root || svc.session(p.id)?.cwd || "";
      svc
        .openFile(root, svc.session(p.id)?.host ?? null, p.selected, p.line)
        .catch((e) => svc.toast(`Could not open the file. ${errorText(e)}`));
    }
  });
  el.addEventListener("keydown", (ev) => {
    const p = panel;
    if (!p || !(ev.target as Element).matches?.("#rv-comment")) return;
    if (ev.key === "Enter" && (ev.metaKey || ev.ctrlKey)) {
      ev.preventDefault();
      addComment(p);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      p.composer = null;
      draw();
    }
  });
}

// ------------------------------------------------------------------ project view

export function projectCount(cwd: string): number {
  const c = projects.get(cwd);
  return c ? unseenCount(c.list, (k) => marks.seen(k)) : 0;
}

export async function drawProject(el: HTMLElement, place: Place, live: (id: string) => boolean): Promise<void> {
  el.innerHTML = `<p class="muted">Loading…</p>`;
  let list: ReviewIndex[];
  try {
    list = await commands.reviewProject(place);
  } catch (e) {
    el.innerHTML = `<p class="rv-err">Changes unknown. ${esc(errorText(e))}</p>`;
    return;
  }
  projects.set(place.cwd ?? "", { time: Date.now(), list });
  for (const ix of list) turnLists.set(ix.id, ix);
  const now = Date.now();
  const sections = list
    .map((ix) => {
      const turns = projectTurns(ix);
      if (!turns.length) return "";
      const open = live(ix.id);
      const name = open ? svc.session(ix.id)?.name || ix.id : "Ended session";
      const rows = turns
        .map((t) => {
          const r = projectRow(ix.id, t, seen(ix.id, t.n), now);
          return (
            `<li><button type="button" class="rv-prow${open ? "" : " is-dim"}" data-rv-session="${esc(ix.id)}" data-rv-turn="${t.n}"${open ? "" : " disabled"}>` +
            `<span class="rv-prow-t">${esc(r.title)}</span><span class="rv-prow-d muted">${esc(r.detail)}</span></button></li>`
          );
        })
        .join("");
      return `<section class="rv-psec"><h3 class="rv-h">${esc(name)} <span class="rv-n">${turns.length}</span></h3><ul class="rv-prows">${rows}</ul></section>`;
    })
    .join("");
  el.innerHTML =
    sections ||
    `<p class="muted">No turn has changed files here yet. When an agent's turn changes files, its changes show here and in the session.</p>`;
}
