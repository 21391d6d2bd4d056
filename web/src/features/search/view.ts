// The project page's Search tab: one search state per project, kept while
// the interface runs. Every call is numbered from one counter that starts
// at the page's load time, so the core can end a search a newer one
// replaced, even across a reload of the page.
import "./view.css";

import { nav, navigate, projectTabShown, projectTabStrip, requestRender } from "../../app/frame";
import { ws } from "../../app/state";
import { attrs, cls, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { openFileRequest } from "../../app/openers";
import * as commands from "./commands";
import {
  highlightPattern,
  hitColumn,
  hitHead,
  hitLines,
  MODES,
  modeTooltip,
  moveSelection,
  summaryParts,
  withOpenFailure,
  type Mode,
  type SearchAnswer,
  type Toggles,
} from "./logic";

interface State {
  project: string;
  folder: string;
  query: string;
  mode: Mode;
  regex: boolean;
  case: boolean;
  word: boolean;
  include: string;
  busy: boolean;
  seq: number;
  result: SearchAnswer | null;
  asked: ({ query: string; mode: Mode } & Toggles) | null;
  sel: [number, number] | null;
  closed: Set<string>;
  error: string | null;
  notes: string[];
}

const states = new Map<string, State>();
let counter = Date.now();
let section: HTMLElement | null = null;
let drawnFor: string | null = null;

function stateOf(project: string): State {
  let s = states.get(project);
  if (!s) {
    s = {
      project,
      folder: project,
      query: "",
      mode: "text",
      regex: false,
      case: false,
      word: false,
      include: "",
      busy: false,
      seq: 0,
      result: null,
      asked: null,
      sel: null,
      closed: new Set(),
      error: null,
      notes: [],
    };
    states.set(project, s);
  }
  return s;
}

function current(): State | null {
  return nav.project ? stateOf(nav.project) : null;
}

async function runSearch(s: State): Promise<void> {
  const query = s.query.trim();
  if (!query) return;
  const seq = ++counter;
  s.seq = seq;
  s.busy = true;
  s.error = null;
  draw();
  const asked = { query, mode: s.mode, regex: s.regex, case: s.case, word: s.word };
  try {
    const a = await commands.searchRun({
      cwd: s.folder,
      mode: s.mode,
      query,
      seq,
      opts: { regex: s.regex, case: s.case, word: s.word, include: s.include.trim() || null },
    });
    if (s.seq !== seq) return;
    s.result = a;
    s.notes = [...a.notes];
    s.asked = asked;
    s.closed = new Set();
    s.sel = a.files.length && a.files[0]!.hits.length ? [0, 0] : null;
  } catch (err) {
    if (s.seq !== seq) return;
    const text = err instanceof Error ? err.message : String(err);
    s.error = text === "superseded" ? "Another search replaced this one. Press Enter to search again." : text;
    s.result = null;
    s.sel = null;
  }
  s.busy = false;
  draw();
}

function askedPattern(s: State): RegExp | null {
  return s.asked && s.asked.mode === "text" ? highlightPattern(s.asked.query, s.asked) : null;
}

async function openHit(s: State, fi: number, hi: number, line?: number): Promise<void> {
  const a = s.result;
  const f = a?.files[fi];
  const h = f?.hits[hi];
  if (!a || !f || !h) return;
  const at = line ?? h.line;
  const col = at === h.line && a.mode === "text" ? hitColumn(h.text, askedPattern(s)) : null;
  // The file beneath the project, so the editor keeps the project's tabs.
  const root = a.root || s.folder;
  const rel = root === s.project ? f.path : `${root.slice(s.project.length + 1)}/${f.path}`;
  let error: string | null = null;
  try {
    // The file opener picks who shows it: the media viewer, the editor at
    // the hit, or the desktop's program for it.
    await openFileRequest({ folder: s.project, host: null, path: rel, line: at, col, from: "search" });
  } catch (err) {
    error = err instanceof Error ? err.message : String(err);
  }
  if (error) {
    s.notes = withOpenFailure(s.notes, f.path, error);
    draw();
  }
}

// ------------------------------------------------------------------ drawing

function frame(s: State): string {
  const m = MODES.find((x) => x.id === s.mode)!;
  const name = s.project.split("/").filter(Boolean).pop() ?? s.project;
  return (
    `<div class="sr-page"><h1 class="kn-title">${esc(name)}</h1>${projectTabStrip("search")}` +
    `<div class="sr-bar"><div class="sr-field"><input id="sr-q" class="ui-input" type="search" autocomplete="off"${attrs({ placeholder: m.placeholder, "aria-label": "Search this project", value: s.query })}>` +
    `<button type="button" class="sr-clear" data-sr="clear" aria-label="Clear" title="Clear">×</button><span class="sr-toggles"></span></div>` +
    `<div class="sr-modes" role="radiogroup" aria-label="Search by"></div></div>` +
    `<div class="sr-line"><input id="sr-include" class="ui-input sr-include" type="text"${attrs({ placeholder: "Files to include, e.g. *.ts", "aria-label": "Files to include", value: s.include })}>` +
    `<span class="sr-scope"></span><span class="sr-summary" aria-live="polite"></span></div>` +
    `<div class="sr-results" id="sr-results" tabindex="0" data-own-alt-digits></div></div>`
  );
}

function togglesMarkup(s: State): string {
  if (s.mode !== "text") return "";
  const t = (id: "case" | "word" | "regex", label: string, title: string) =>
    `<button type="button"${attrs({ "data-sr-toggle": id, "aria-pressed": String(s[id]), title, "aria-label": title })} class="${cls("sr-toggle", s[id] && "is-on")}">${esc(label)}</button>`;
  return t("case", "Aa", "Match case") + t("word", "ab", "Whole word") + t("regex", ".*", "Regular expression");
}

function modesMarkup(s: State): string {
  return MODES.map(
    (m) =>
      `<button type="button" role="radio"${attrs({ "data-sr-mode": m.id, "aria-checked": String(m.id === s.mode), title: modeTooltip(m) })} class="${cls("sr-mode", m.id === s.mode && "is-on")}">${esc(m.label)}</button>`,
  ).join("");
}

function summaryMarkup(s: State): string {
  if (s.busy) return "Searching…";
  if (!s.result) return "";
  const p = summaryParts(s.result);
  if (p.total === 0) return `No results · ${esc(p.source)}`;
  return `<b>${p.total}</b> ${p.total === 1 ? "result" : "results"} in <b>${p.files}</b> ${p.files === 1 ? "file" : "files"} · ${esc(p.source)}`;
}

function highlighted(text: string, pattern: RegExp | null): string {
  if (!pattern) return esc(text);
  let out = "";
  let last = 0;
  pattern.lastIndex = 0;
  for (const m of text.matchAll(pattern)) {
    if (!m[0]) continue;
    out += esc(text.slice(last, m.index)) + `<mark>${esc(m[0])}</mark>`;
    last = (m.index ?? 0) + m[0].length;
  }
  return out + esc(text.slice(last));
}

function resultsMarkup(s: State): string {
  if (s.error) return `<p class="sr-error">The search did not run. ${esc(s.error)}</p>`;
  const a = s.result;
  if (!a) {
    if (s.busy) return "";
    return (
      `<p class="muted sr-hint">Search runs through this computer's Ondrel, like your agents' searches. ` +
      `<kbd>Enter</kbd> to search, <kbd>↑ ↓</kbd> to move, <kbd>Enter</kbd> to open.</p>`
    );
  }
  let html = s.notes.map((n) => `<p class="sr-note">${esc(n)}</p>`).join("");
  if (!a.files.length) return html + `<p class="muted">Nothing found for “${esc(s.asked?.query ?? "")}”.</p>`;
  const pattern = askedPattern(s);
  a.files.forEach((f, fi) => {
    const cut = f.path.lastIndexOf("/");
    const folded = s.closed.has(f.path);
    html +=
      `<div class="sr-file"><button type="button" class="sr-file-h"${attrs({ "data-sr-fold": String(fi), title: f.path, "aria-expanded": String(!folded) })}>` +
      `<span class="sr-name">${esc(f.path.slice(cut + 1))}</span> <span class="sr-dir">${esc(cut >= 0 ? f.path.slice(0, cut) : "")}</span> <span class="sr-n">${f.hits.length}</span></button>`;
    if (!folded)
      f.hits.forEach((h, hi) => {
        const on = s.sel?.[0] === fi && s.sel?.[1] === hi;
        const head = hitHead(h, a.mode);
        html +=
          `<div class="${cls("sr-hit", on && "is-sel")}"${attrs({ "data-sr-hit": `${fi}:${hi}`, "aria-selected": String(on) })}>` +
          (head ? `<div class="sr-hit-h">${head}</div>` : "") +
          hitLines(h)
            .map(
              (l) =>
                `<div class="${cls("sr-l", l.match && "is-match")}"${attrs({ "data-sr-line": String(l.n) })}><span class="sr-ln">${l.n}</span><code>${l.match && a.mode === "text" ? highlighted(l.text, pattern) : esc(l.text)}</code></div>`,
            )
            .join("") +
          `</div>`;
      });
    html += `</div>`;
  });
  return html;
}

function draw(): void {
  if (!section) return;
  const shown = projectTabShown() === "search" && nav.view === "project" && !!nav.project;
  section.hidden = !shown;
  if (!shown || !hasBridge()) return;
  const s = current()!;
  if (drawnFor !== s.project || !section.querySelector("#sr-q")) {
    section.innerHTML = frame(s);
    drawnFor = s.project;
  }
  const q = section.querySelector<HTMLInputElement>("#sr-q")!;
  const m = MODES.find((x) => x.id === s.mode)!;
  q.placeholder = section.clientWidth && section.clientWidth < 420 ? m.short : m.placeholder;
  section.querySelector(".sr-toggles")!.innerHTML = togglesMarkup(s);
  section.querySelector(".sr-modes")!.innerHTML = modesMarkup(s);
  section.querySelector<HTMLElement>("#sr-include")!.classList.toggle("is-dim", s.mode !== "text");
  section.querySelector(".sr-scope")!.innerHTML =
    s.folder !== s.project
      ? `<span class="sr-chip" title="${esc(s.folder)}">In ${esc(s.folder.split("/").filter(Boolean).pop() ?? s.folder)}<button type="button" data-sr="unscope" title="Search the whole project instead" aria-label="Search the whole project instead">×</button></span>`
      : "";
  section.querySelector(".sr-summary")!.innerHTML = summaryMarkup(s);
  section.querySelector("#sr-results")!.innerHTML = resultsMarkup(s);
  section.querySelector(".sr-hit.is-sel")?.scrollIntoView?.({ block: "nearest" });
}

// ------------------------------------------------------------------ opening and keys

// Opens the view for the current place with its field focused.
export function openSearch(): void {
  let project = nav.view === "project" ? nav.project : null;
  let folder = project;
  if (nav.view === "session") {
    const cwd = ws.state.sessions.find((x) => x.id === nav.selected)?.cwd;
    if (typeof cwd === "string" && cwd) {
      const holder = ws.state.projects
        .map((p) => p.root as string)
        .filter((r) => cwd === r || cwd.startsWith(`${r}/`))
        .sort((a, b) => b.length - a.length)[0];
      project = holder ?? cwd;
      folder = cwd;
    }
  }
  if (!project || !folder) return;
  const s = stateOf(project);
  if (s.folder !== folder) {
    s.folder = folder;
    s.result = null;
    s.sel = null;
  }
  nav.project = project;
  nav.projectTab = "search";
  if (nav.view !== "project") navigate("project");
  requestRender();
  draw();
  const q = section?.querySelector<HTMLInputElement>("#sr-q");
  q?.focus();
  q?.select();
}

function chooseMode(s: State, mode: Mode): void {
  if (s.mode === mode) return;
  s.mode = mode;
  draw();
  section?.querySelector<HTMLInputElement>("#sr-q")?.focus();
  if (s.query.trim()) void runSearch(s);
}

function onKey(ev: KeyboardEvent): void {
  const s = current();
  const t = ev.target as HTMLElement;
  if (!s) return;
  if (t.id === "sr-include") {
    if (ev.key === "Enter") {
      ev.preventDefault();
      void runSearch(s);
    }
    return;
  }
  if (t.id !== "sr-q" && t.id !== "sr-results" && !t.closest("#sr-results")) return;
  // Alt with 1, 2 or 3 by position chooses the mode.
  const digit = ev.altKey && !ev.ctrlKey && !ev.metaKey && !ev.shiftKey ? /^Digit([123])$/.exec(ev.code) : null;
  if (digit) {
    ev.preventDefault();
    chooseMode(s, MODES[Number(digit[1]) - 1]!.id);
    return;
  }
  if (ev.key === "Enter" && !ev.isComposing) {
    ev.preventDefault();
    if (s.sel && !ev.shiftKey && s.asked && s.asked.query === s.query.trim()) void openHit(s, s.sel[0], s.sel[1]);
    else void runSearch(s);
  } else if ((ev.key === "ArrowDown" || ev.key === "ArrowUp") && s.result) {
    ev.preventDefault();
    s.sel = moveSelection(s.result.files, s.closed, s.sel, ev.key === "ArrowDown" ? 1 : -1);
    draw();
  } else if (ev.key === "Escape" && s.query) {
    ev.preventDefault();
    ev.stopPropagation();
    s.query = "";
    const field = section?.querySelector<HTMLInputElement>("#sr-q");
    if (field) field.value = "";
  }
}

function onClick(ev: MouseEvent): void {
  const s = current();
  const t = ev.target as HTMLElement;
  if (!s) return;
  const toggle = t.closest<HTMLElement>("[data-sr-toggle]")?.dataset.srToggle as "case" | "word" | "regex" | undefined;
  if (toggle) {
    s[toggle] = !s[toggle];
    draw();
    section?.querySelector<HTMLInputElement>("#sr-q")?.focus();
    if (s.query.trim()) void runSearch(s);
    return;
  }
  const mode = t.closest<HTMLElement>("[data-sr-mode]")?.dataset.srMode as Mode | undefined;
  if (mode) return chooseMode(s, mode);
  const act = t.closest<HTMLElement>("[data-sr]")?.dataset.sr;
  if (act === "clear") {
    s.query = "";
    const q = section?.querySelector<HTMLInputElement>("#sr-q");
    if (q) {
      q.value = "";
      q.focus();
    }
    return;
  }
  if (act === "unscope") {
    s.folder = s.project;
    s.result = null;
    s.sel = null;
    draw();
    if (s.query.trim()) void runSearch(s);
    return;
  }
  const fold = t.closest<HTMLElement>("[data-sr-fold]")?.dataset.srFold;
  if (fold !== undefined && s.result) {
    const path = s.result.files[Number(fold)]?.path;
    if (path) {
      if (s.closed.has(path)) s.closed.delete(path);
      else s.closed.add(path);
      draw();
    }
    return;
  }
  const hit = t.closest<HTMLElement>("[data-sr-hit]")?.dataset.srHit;
  if (hit) {
    const [fi, hi] = hit.split(":").map(Number) as [number, number];
    s.sel = [fi, hi];
    draw();
    const line = t.closest<HTMLElement>("[data-sr-line]")?.dataset.srLine;
    void openHit(s, fi, hi, line ? Number(line) : undefined);
  }
}

export function mountSearch(el: HTMLElement): void {
  section = el;
  el.hidden = true;
  el.addEventListener("keydown", onKey);
  el.addEventListener("click", onClick);
  el.addEventListener("input", (ev) => {
    const s = current();
    const t = ev.target as HTMLInputElement;
    if (!s) return;
    if (t.id === "sr-q") s.query = t.value;
    else if (t.id === "sr-include") s.include = t.value;
  });
}

export function drawSearchView(): void {
  draw();
}
