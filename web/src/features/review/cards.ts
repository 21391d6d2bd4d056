// The cards that follow each finished turn in a session's conversation: the
// files the agent changed with their counts, Undo, Keep, Review and
// Restore, and the side panel in the widened inspector that shows the diff
// of each of the turn's files.
import { setInspectorWide } from "../../app/frame";
import { errorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { announce } from "../../ui/announce";
import { button } from "../../ui/components";
import { ask } from "../../ui/toast";
import type { FileViewAnswer } from "./commands";
import type { DiffHandle } from "./diff";
import * as panel from "./panel";
import {
  cardPlaces,
  cardRowTitle,
  cardState,
  LoadQueue,
  count,
  folderOf,
  lastName,
  notShownText,
  sideNotShown,
  sums,
  turnKey,
  turnSignature,
  undoCardNote,
  undoConfirmLines,
  type CardState,
  type TurnFile,
} from "./panel_logic";

interface Entry {
  sig: string;
  files: TurnFile[] | null;
  failed: boolean;
  all: boolean;
  note: string;
  busy: boolean;
}

const MAX_ENTRIES = 400;
const MAX_LOADS = 3;

const entries = new Map<string, Entry>();
const loads = new LoadQueue(MAX_LOADS);
let redrawAsked = false;
let redraw: () => void = () => undefined;
let toast: (text: string) => void = () => undefined;

export function installCards(o: { redraw: () => void; toast: (text: string) => void }): void {
  redraw = o.redraw;
  toast = o.toast;
  document.addEventListener("click", onClick);
}

function redrawSoon(): void {
  if (redrawAsked) return;
  redrawAsked = true;
  requestAnimationFrame(() => {
    redrawAsked = false;
    redraw();
  });
}

function entryFor(id: string, n: number, sig: string): Entry {
  const key = turnKey(id, n);
  const had = entries.get(key);
  if (had && had.sig === sig) return had;
  const e: Entry = { sig, files: null, failed: false, all: had?.all ?? false, note: had?.note ?? "", busy: false };
  entries.delete(key);
  entries.set(key, e);
  while (entries.size > MAX_ENTRIES) entries.delete(entries.keys().next().value!);
  loads.add(async () => {
    try {
      const files = await panel.loadFileList(id, n);
      if (entries.get(key) === e) e.files = files;
    } catch {
      if (entries.get(key) === e) e.failed = true;
    }
    redrawSoon();
  });
  return e;
}

const ownFiles = (e: Entry) => (e.files ?? []).filter((f) => f.own);

function stateOf(id: string, n: number, e: Entry): CardState {
  return cardState({ busy: e.busy, own: ownFiles(e), takenBack: (p) => panel.rejected(id, n, p), seen: panel.seen(id, n) });
}

function cardMarkup(id: string, n: number, working: boolean): string {
  const t = panel.keptTurns(id).find((x) => x.n === n);
  if (!t) return "";
  const e = entryFor(id, n, turnSignature(t));
  // Only the agent's own files make a card.
  const own = ownFiles(e);
  if (!own.length) return "";
  const state = stateOf(id, n, e);
  const s = sums(own);
  const key = turnKey(id, n);
  const waitTitle = "Available when the turn ends";
  const act = (name: string, label: string, title: string, opts: { disabled?: boolean; primary?: boolean; waits?: boolean } = {}) => {
    const blocked = opts.waits && working;
    return button({
      label,
      size: "sm",
      variant: opts.primary ? "primary" : "secondary",
      disabled: opts.disabled || blocked,
      title: blocked ? waitTitle : title,
      data: { "rvc-act": name },
    });
  };
  let buttons = "";
  if (state === "undone") {
    if (panel.hasTurnUndo(id, n)) buttons = act("restore", "Restore", "Put this turn's changes back in", { waits: true, disabled: e.busy });
  } else {
    if (state !== "kept") {
      buttons += act("undo", "Undo", "Put the files of this turn back to how they were before it", { waits: true, disabled: e.busy });
      buttons += act("keep", "Keep", "Keep these changes", { disabled: e.busy });
    }
    buttons += act("review", "Review", "Review every changed file beside the chat", { primary: true });
  }
  const shown = e.all ? own : own.slice(0, 3);
  const rows = shown
    .map((f) => {
      const back = panel.rejected(id, n, f.path);
      const icon = back ? "↺" : f.status === "A" ? "+" : f.status === "D" ? "−" : "•";
      return (
        `<li><button type="button" class="rvc-row${back ? " is-back" : ""}" data-rvc-path="${esc(f.path)}" title="${esc(cardRowTitle(f, back))}">` +
        `<span class="rvc-i" aria-hidden="true">${icon}</span><span class="rvc-p">${esc(f.path)}</span>` +
        `<span class="rvc-c">${f.binary ? "binary" : `+${f.add} −${f.del}`}</span></button></li>`
      );
    })
    .join("");
  const more = own.length - shown.length;
  const mark = state === "kept" ? "Kept" : state === "undone" ? "Undone" : "";
  return (
    `<section class="rvc is-${state}" data-rvc="${esc(key)}" aria-label="Changes of turn ${n}">` +
    `<div class="rvc-h"><span class="rvc-t">Changed ${count(own.length, "file")}</span><span class="rvc-s">+${s.add} −${s.del}</span>` +
    (mark ? `<span class="rvc-m">${mark}</span>` : "") +
    `</div>` +
    (e.note ? `<p class="rvc-note">${esc(e.note)}</p>` : "") +
    `<ul class="rvc-rows">${rows}</ul>` +
    (more > 0 ? `<button type="button" class="rv-link rvc-more" data-rvc-act="more">Show ${count(more, "more file")}</button>` : "") +
    `<div class="rvc-a">${buttons}</div></section>`
  );
}

// Whether the session's agent worked when its cards were last drawn: Undo
// and Restore do nothing exactly while they are drawn as waiting.
const drawnWorking = new Map<string, boolean>();

let placed: { turns: unknown; items: unknown; n: number; at: Map<number, number[]> } | null = null;

// The cards after the conversation's item `index`: the session's finished
// turns that changed files, placed by time.
export function cardsAfter(session: string, items: Array<{ kind: string; ts: string }>, index: number, working: boolean): string {
  drawnWorking.set(session, working);
  const list = panel.turnList(session);
  if (!list || list.git === false) return "";
  // Placed once for all items of one drawing.
  if (!placed || placed.turns !== list.turns || placed.items !== items || placed.n !== items.length) {
    const times = items.map((i) => (i.kind === "user" || i.kind === "assistant" || i.kind === "incoming" ? Date.parse(i.ts) : NaN));
    placed = { turns: list.turns, items, n: items.length, at: cardPlaces(list.turns, times) };
  }
  const turns = placed.at.get(index);
  return turns ? turns.map((n) => cardMarkup(session, n, working)).join("") : "";
}

// ------------------------------------------------------------------ actions

function parseKey(key: string): [string, number] | null {
  const at = key.lastIndexOf("#");
  const n = Number(key.slice(at + 1));
  return at > 0 && Number.isInteger(n) ? [key.slice(0, at), n] : null;
}

function focusAfter(key: string): void {
  requestAnimationFrame(() => {
    const card = document.querySelector(`[data-rvc="${CSS.escape(key)}"]`);
    const b = ["restore", "undo", "review"].map((a) => card?.querySelector<HTMLElement>(`[data-rvc-act="${a}"]`)).find((x) => x);
    b?.focus();
  });
}

async function undoCard(id: string, n: number, e: Entry): Promise<void> {
  const files = ownFiles(e).filter((f) => !f.special && !panel.rejected(id, n, f.path));
  if (!files.length) return;
  const answer = await ask({
    title: "Undo the changes of this turn?",
    lines: undoConfirmLines(files.map((f) => f.path)),
    actions: [{ id: "undo", label: "Undo", primary: true }],
  });
  if (answer !== "undo") return;
  e.busy = true;
  redraw();
  try {
    const r = await panel.undoTurnFiles(id, n, e.files ?? []);
    e.note = undoCardNote(
      r.skipped,
      r.failures.map((f) => `${lastName(f.path)} (${f.error})`),
    );
    const first = r.failures[0];
    toast(`${count(r.done, "file")} put back to before the turn.` + (first ? ` ${first.path}: ${first.error}` : ""));
  } finally {
    e.busy = false;
    redraw();
    focusAfter(turnKey(id, n));
    if (side && side.id === id && side.turn === n) void showSide();
  }
}

async function restoreCard(id: string, n: number, e: Entry): Promise<void> {
  e.busy = true;
  redraw();
  try {
    const done = await panel.putTurnBack(id, n);
    e.note = panel.hasTurnUndo(id, n) ? "Some files could not be put back in: Restore tries them again." : "";
    toast(`${count(done, "file")} put back in.`);
  } finally {
    e.busy = false;
    redraw();
    focusAfter(turnKey(id, n));
    if (side && side.id === id && side.turn === n) void showSide();
  }
}

function onClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  const sideAct = t.closest<HTMLElement>("[data-rvs-act]");
  if (sideAct && side) {
    const a = sideAct.dataset.rvsAct;
    if (a === "close") closeSide();
    else {
      const i = Math.max(0, Math.min(side.paths.length - 1, side.i + (a === "next" ? 1 : -1)));
      if (i !== side.i) {
        side.i = i;
        void showSide();
      }
    }
    return;
  }
  const card = t.closest<HTMLElement>("[data-rvc]");
  if (!card) return;
  const parsed = parseKey(card.dataset.rvc!);
  if (!parsed) return;
  const [id, n] = parsed;
  const e = entries.get(card.dataset.rvc!);
  if (!e) return;
  const row = t.closest<HTMLElement>("[data-rvc-path]");
  if (row)
    return void openSide(
      id,
      n,
      ownFiles(e).map((f) => f.path),
      row.dataset.rvcPath!,
    );
  const act = t.closest<HTMLElement>("[data-rvc-act]")?.dataset.rvcAct;
  if (!act) return;
  if ((act === "undo" || act === "restore") && (drawnWorking.get(id) === true || e.busy)) return;
  if (act === "more") {
    const before = e.all ? ownFiles(e).length : 3;
    e.all = true;
    redraw();
    requestAnimationFrame(() =>
      document.querySelectorAll<HTMLElement>(`[data-rvc="${CSS.escape(card.dataset.rvc!)}"] .rvc-row`)[before]?.focus(),
    );
  } else if (act === "keep") {
    panel.markSeen(id, n);
    redraw();
    requestAnimationFrame(() =>
      document.querySelector<HTMLElement>(`[data-rvc="${CSS.escape(card.dataset.rvc!)}"] [data-rvc-act="review"]`)?.focus(),
    );
    announce("Kept");
  } else if (act === "undo") void undoCard(id, n, e);
  else if (act === "restore") void restoreCard(id, n, e);
  else if (act === "review")
    openSide(
      id,
      n,
      ownFiles(e).map((f) => f.path),
      null,
    );
}

// ------------------------------------------------------------------ side panel

interface Side {
  id: string;
  turn: number;
  paths: string[];
  i: number;
  root: string;
  view: FileViewAnswer | null;
  failure: string | null;
  diff: DiffHandle | null;
  drawn: string;
}
let side: Side | null = null;

// The panel takes the inspector's place, widened, while it is open.
function sideHost(): HTMLElement | null {
  const insp = document.getElementById("insp");
  if (!insp) return null;
  let el = document.getElementById("rvs");
  if (!el) {
    el = document.createElement("section");
    el.id = "rvs";
    el.className = "rvs";
    el.setAttribute("aria-label", "Changes of the turn");
    el.innerHTML = `<div class="rvs-h"></div><div class="rvs-b"></div>`;
    insp.append(el);
  }
  placeSide();
  return el;
}

// The session the window shows (null for another view).
let shownSession: string | null = null;

// The panel stands beside its own session's conversation: while another
// session or view is shown it is hidden and the inspector has its normal
// content, and it comes back as it was with its session.
function placeSide(): void {
  if (!side) return;
  const here = side.id === shownSession;
  document.getElementById("rvs")?.toggleAttribute("hidden", !here);
  document.querySelector("#insp .insp-pad")?.toggleAttribute("hidden", here);
  setInspectorWide(here);
}

export function showSideFor(session: string | null): void {
  shownSession = session;
  placeSide();
}

export function openSide(id: string, n: number, paths: string[], at: string | null): void {
  const list = panel.turnList(id);
  if (!list || !paths.length) return;
  side?.diff?.destroy();
  side = {
    id,
    turn: n,
    paths,
    i: Math.max(0, at ? paths.indexOf(at) : 0),
    root: list.root,
    view: null,
    failure: null,
    diff: null,
    drawn: "",
  };
  void showSide();
}

function closeSide(): void {
  side?.diff?.destroy();
  side = null;
  document.getElementById("rvs")?.remove();
  document.querySelector("#insp .insp-pad")?.removeAttribute("hidden");
  setInspectorWide(false);
}

function sideHead(s: Side): string {
  const path = s.paths[s.i];
  const nav =
    s.paths.length > 1
      ? `<span class="rvs-nav">${button({ label: "Previous file", size: "sm", variant: "quiet", disabled: s.i === 0, data: { "rvs-act": "prev" } })}` +
        `<span class="rvs-pos">${s.i + 1} of ${s.paths.length}</span>` +
        button({ label: "Next file", size: "sm", variant: "quiet", disabled: s.i === s.paths.length - 1, data: { "rvs-act": "next" } }) +
        `</span>`
      : "";
  return (
    `<span class="rvs-t" title="${esc(path)}"><span class="rvs-n">${esc(lastName(path))}</span> <span class="muted">${esc(folderOf(path))}</span></span>` +
    nav +
    button({ label: "Close the diff", size: "sm", variant: "quiet", data: { "rvs-act": "close" } })
  );
}

function sideBody(s: Side, files: TurnFile[]): string {
  if (s.failure) return `<p class="rv-err" role="alert">${esc(s.failure)}</p>`;
  const v = s.view;
  if (!v) return `<p class="muted">Loading the file…</p>`;
  if (v.hidden) return `<p class="muted">${esc(v.hidden)}</p>`;
  const notShown = notShownText(v.before, v.after, sideNotShown);
  if (notShown) return `<p class="muted">${notShown}</p>`;
  const f = files.find((x) => x.path === s.paths[s.i]);
  const back = panel.rejected(s.id, s.turn, s.paths[s.i]);
  return (f ? `<p class="rvs-c">+${f.add} −${f.del}${back ? " · put back" : ""}</p>` : "") + `<div class="rvs-diff"></div>`;
}

async function showSide(): Promise<void> {
  const s = side;
  if (!s) return;
  const path = s.paths[s.i];
  s.view = null;
  s.failure = null;
  drawSide();
  try {
    const v = await panel.loadFileView(s.id, s.turn, path);
    if (side !== s || s.paths[s.i] !== path) return;
    s.view = v;
  } catch (e) {
    if (side !== s || s.paths[s.i] !== path) return;
    s.failure = errorText(e);
  }
  drawSide();
}

function drawSide(): void {
  const s = side;
  const el = s && sideHost();
  if (!s || !el) return;
  const files = entries.get(turnKey(s.id, s.turn))?.files ?? [];
  const head = sideHead(s);
  const body = sideBody(s, files);
  const markup = head + "\u0000" + body + "\u0000" + (s.view ? "v" : "");
  if (markup === s.drawn) return;
  s.drawn = markup;
  s.diff?.destroy();
  s.diff = null;
  el.querySelector(".rvs-h")!.innerHTML = head;
  el.querySelector(".rvs-b")!.innerHTML = body;
  const host = el.querySelector<HTMLElement>(".rvs-diff");
  const v = s.view;
  if (!host || !v) return;
  const text = (x: typeof v.before) => (x && "text" in x ? x.text : null);
  void import("./diff").then(
    ({ mountDiff }) => {
      if (side !== s || !host.isConnected) return;
      s.diff = mountDiff(host, { root: s.root, path: s.paths[s.i], before: text(v.before), after: text(v.after), mode: "unified" });
    },
    () => {
      host.textContent = "The diff view did not load.";
    },
  );
}
