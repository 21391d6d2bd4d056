// The project page's Docs tab: the page list on the left, the reader of
// the selected page, and a preview aside for the file an anchor points at.
// List and page answers are kept 30 seconds; the reader remembers the last
// page of each project. Page text is rendered by markdown.ts, which leaves
// no raw markup and no live link but those it vouches for.
import "./view.css";

import { nav, openSettings, projectTabShown, projectTabStrip, requestRender } from "../../app/frame";
import { ACCOUNT_CHANGED, accountEpoch, onAccountChange } from "../account_scope/scope";
import { askOrchestrator } from "../tasks/ask";
import { platform } from "../../app/state";
import { attrs, cls, esc } from "../../core/escape";
import { errorSentence } from "../../core/errors";
import { hasBridge } from "../../core/ipc";
import { badge, button, agoText } from "../../ui/components";
import { emptyState, loadingLine } from "../../ui/notices";
import { toast } from "../../ui/toast";
import { openLink } from "../desktop/commands";
import { placeOf } from "../knowledge/view";
import { sessionLifecycle } from "../sessions/view";
import * as commands from "./commands";
import {
  answerReason,
  answerVault,
  shownPage,
  anchorStateWord,
  chipLabel,
  chipTooltip,
  docAnchorSummary,
  docTimeMs,
  docAskPrompt,
  docsStatePanel,
  docsSubtitle,
  docUpdatePrompt,
  DOCUMENT_PROMPT,
  focusLine,
  groupPages,
  isMediaPath,
  noRowsText,
  numberedLines,
  pageResolver,
  previewStateLine,
  rowSub,
  updateSentence,
  updateSessionName,
  UPDATE_VERSION,
  type DocAnchor,
  type DocFileView,
  type DocListAnswer,
  type DocPage,
  type DocPageAnswer,
} from "./logic";
import { listStep } from "../../ui/roving";
import { renderInline, renderMarkdown } from "../../ui/markdown";
import { openFileRequest } from "../../app/openers";
import { resolveAgainst } from "../media/logic";
import { afterDraw, tilesMarkup, wireMediaClicks } from "../media/view";

const LIFE = 30_000;

interface ListEntry {
  at: number;
  busy: boolean;
  v?: DocListAnswer;
  waiters: Array<() => void>;
}

const listCache = new Map<string, ListEntry>();
const pageCache = new Map<string, { at: number; v: DocPageAnswer }>();
const remembered = new Map<string, string>();

export function loadDocList(folder: string, force: boolean, done?: () => void): DocListAnswer | undefined {
  const e = listCache.get(folder);
  if (e?.busy) {
    if (done) e.waiters.push(done);
    return e.v;
  }
  if (e?.v && !force && Date.now() - e.at < LIFE) return e.v;
  const entry: ListEntry = { at: e?.at ?? 0, busy: true, ...(e?.v ? { v: e.v } : {}), waiters: done ? [done] : [] };
  listCache.set(folder, entry);
  const epoch = accountEpoch();
  void (async () => {
    let v: DocListAnswer;
    try {
      v = await commands.projectDocs({ ...placeOf(folder), force });
    } catch (err) {
      v = { ok: false, reason: err instanceof Error ? err.message : String(err), pages: [] };
    }
    // Read for an account that is no longer signed in: nothing is kept, and
    // whoever waited waits for the newer read, or hears that this one ended.
    if (epoch !== accountEpoch()) {
      const now = listCache.get(folder);
      if (now === entry) listCache.delete(folder);
      else if (now?.busy) {
        now.waiters.push(...entry.waiters);
        return;
      }
      for (const w of entry.waiters) w();
      return;
    }
    listCache.set(folder, { at: Date.now(), busy: false, v, waiters: [] });
    for (const w of entry.waiters) w();
  })();
  return e?.v;
}

export async function loadDocPage(folder: string, id: string, force: boolean): Promise<DocPageAnswer> {
  const key = `${folder}\u0000${id}`;
  const e = pageCache.get(key);
  if (e && !force && Date.now() - e.at < LIFE) return e.v;
  const epoch = accountEpoch();
  let v: DocPageAnswer;
  try {
    v = await commands.projectDoc({ ...placeOf(folder), id, force });
  } catch (err) {
    v = { ok: false, reason: err instanceof Error ? err.message : String(err) };
  }
  if (epoch !== accountEpoch()) return { ok: false, reason: ACCOUNT_CHANGED };
  if (v.ok === true) pageCache.set(key, { at: Date.now(), v });
  return v;
}

// Another account sees other doc pages: what was read is forgotten, and the
// open view forgets its pages and reads the list again.
onAccountChange(() => {
  listCache.clear();
  pageCache.clear();
  remembered.clear();
  const v = view;
  if (v && root()) {
    v.current = null;
    v.shown = null;
    v.loading = null;
    v.preview = null;
    render();
    loadDocList(v.folder, false, () => {
      if (view === v) render();
    });
  }
  requestRender();
});

// ------------------------------------------------------------------ the view

interface Preview {
  anchor: DocAnchor;
  view?: DocFileView;
}

interface View {
  folder: string;
  search: string;
  current: string | null;
  shown: { id: string; a: DocPageAnswer } | null;
  loading: string | null;
  reads: number;
  preview: Preview | null;
}

let section: HTMLElement | null = null;
let view: View | null = null;

function root(): HTMLElement | null {
  return section?.querySelector<HTMLElement>(".dc-view") ?? null;
}

function listAnswer(): DocListAnswer | undefined {
  return view ? listCache.get(view.folder)?.v : undefined;
}

// A new view: of the previous one only the search text and the page stay
// (same folder); the page is read again, from the cache while it is fresh.
// The folder a link has just opened the view for: showing the tab then
// keeps that view instead of opening it a second time.
let openedFor: string | null = null;

export function openDocsView(folder: string, page: string | null): void {
  openedFor = folder;
  if (page) remembered.set(folder, page);
  const same = view?.folder === folder;
  view = {
    folder,
    search: same ? view!.search : "",
    current: page ?? (same ? view!.current : null) ?? remembered.get(folder) ?? null,
    shown: null,
    loading: null,
    reads: 0,
    preview: null,
  };
  drawFrame();
  loadDocList(folder, false, () => render());
  render();
}

function drawFrame(): void {
  if (!section || !view) return;
  const name = view.folder.split("/").filter(Boolean).pop() ?? view.folder;
  section.innerHTML =
    `<div class="dc-page"><h1 class="kn-title">${esc(name)}</h1>${projectTabStrip("docs")}` +
    `<div class="dc-view"${attrs({ "data-folder": view.folder })}>` +
    `<div class="dc-list"><div class="dc-head"></div>` +
    `<input id="dc-q" class="ui-input dc-q" type="search" placeholder="Search" aria-label="Search pages"${attrs({ value: view.search })}>` +
    `<div class="dc-rows" role="group" aria-label="Pages"></div></div>` +
    `<div class="dc-reader" id="dc-reader"></div>` +
    `<aside class="dc-preview" id="dc-preview" hidden></aside></div></div>`;
}

function render(): void {
  const el = root();
  if (!el || !view) return;
  const a = listAnswer();
  if (a?.ok && a.pages.length && (!view.current || !a.pages.some((p) => p.id === view!.current))) view.current = a.pages[0]!.id;
  renderHead(el, a);
  renderRows(el, a);
  // The page is read at once, whether or not the list is there yet.
  if (view.current && view.shown?.id !== view.current && view.loading !== view.current) selectPage(view.current, false);
  else renderReader(el, a);
  renderPreview();
}

function renderHead(el: HTMLElement, a: DocListAnswer | undefined): void {
  const head = el.querySelector<HTMLElement>(".dc-head")!;
  const sub = docsSubtitle(a);
  const count = a?.ok ? (a.total ?? a.pages.length) : null;
  head.innerHTML =
    `<div class="dc-title"><h2>Pages</h2>${count === null ? "" : `<span class="dc-count">${count}</span>`}</div>` +
    (sub ? `<div class="dc-sub" title="${esc(view!.folder)}">${esc(sub)}</div>` : "") +
    button({ label: "Reload from Ondrel", size: "sm", variant: "quiet", data: { "doc-act": "refresh" } });
}

function renderRows(el: HTMLElement, a: DocListAnswer | undefined): void {
  const rows = el.querySelector<HTMLElement>(".dc-rows")!;
  if (!a) {
    rows.innerHTML = loadingLine();
    return;
  }
  if (!a.ok) {
    rows.innerHTML = "";
    return;
  }
  const groups = groupPages(a.pages, view!.search);
  if (!groups.length) {
    rows.innerHTML = `<p class="muted dc-none">${esc(noRowsText(view!.search))}</p>`;
    return;
  }
  const ids = groups.flatMap((g) => g.pages.map((p) => p.id));
  const tabbable = tabStop(ids, focusedRow(rows));
  rows.innerHTML = groups
    .map(
      (g) =>
        `<div class="dc-group"><div class="dc-group-h">${esc(g.label)} <span class="dc-group-c">${g.pages.length}</span></div>` +
        g.pages
          .map((p) => {
            const sub = rowSub(p);
            const on = p.id === view!.current;
            return (
              `<button type="button"${attrs({ "data-doc-row": p.id, tabindex: p.id === tabbable ? "0" : "-1", "aria-current": on ? "page" : null })} class="${cls("dc-row", on && "is-on", p.status === "retired" && "is-quiet")}">` +
              `<span class="dc-row-t">${esc(p.title)}</span>` +
              (sub ? `<span class="dc-row-s">${esc(sub)}</span>` : "") +
              (p.status === "draft"
                ? badge({ label: "Draft", tone: "quiet" })
                : p.status === "retired"
                  ? badge({ label: "Retired", tone: "quiet" })
                  : "") +
              `</button>`
            );
          })
          .join("") +
        `</div>`,
    )
    .join("");
}

// The row with the keyboard focus among `rows`, by its page id.
function focusedRow(rows: HTMLElement, focused: Element | null = document.activeElement): string | null {
  const row = focused instanceof HTMLElement && rows.contains(focused) ? focused.closest<HTMLElement>("[data-doc-row]") : null;
  return row?.dataset.docRow ?? null;
}

// The one row in the tab order: the focused one, else the current one, else the first.
function tabStop(ids: string[], focused: string | null): string | undefined {
  return [focused, view?.current ?? null].find((id) => id !== null && ids.includes(id)) ?? ids[0];
}

function syncTabStop(focused: Element | null = document.activeElement): void {
  const rows = root()?.querySelector<HTMLElement>(".dc-rows");
  if (!rows) return;
  const els = [...rows.querySelectorAll<HTMLElement>("[data-doc-row]")];
  const stop = tabStop(
    els.map((r) => r.dataset.docRow ?? ""),
    focusedRow(rows, focused),
  );
  for (const r of els) r.tabIndex = r.dataset.docRow === stop ? 0 : -1;
}

function needsUpdatePanel(purpose: string, more: string): string {
  return emptyState({
    title: `Docs need Ondrel ${UPDATE_VERSION}`,
    body: `${updateSentence(purpose)} ${more}`,
    actions:
      button({ label: "Update Ondrel", variant: "primary", data: { "doc-act": "update-ondrel" } }) +
      button({ label: "Reload", data: { "doc-act": "refresh" } }),
  });
}

function errorPanel(title: string, text: string, act: string): string {
  return emptyState({ title, body: text, actions: button({ label: "Try again", data: { "doc-act": act } }) });
}

function renderReader(el: HTMLElement, a: DocListAnswer | undefined): void {
  const reader = el.querySelector<HTMLElement>("#dc-reader")!;
  const panel = docsStatePanel(a);
  el.classList.toggle("is-solo", !!panel);
  el.querySelector<HTMLElement>(".dc-list")!.hidden = !!panel;
  if (panel) {
    reader.innerHTML =
      `<div class="dc-centre">` +
      (panel.kind === "loading"
        ? loadingLine("Loading the docs…")
        : panel.kind === "needs_update"
          ? needsUpdatePanel(panel.purpose, panel.more)
          : panel.kind === "not_synced"
            ? emptyState({
                title: "Not synced yet",
                body: "This project is shared, but its docs have not reached this computer yet. Ondrel syncs them on its own; reload in a moment.",
                actions: button({ label: "Reload", data: { "doc-act": "refresh" } }),
              })
            : panel.kind === "error"
              ? errorPanel(panel.title, panel.text, "refresh")
              : emptyState({
                  title: "No pages yet",
                  body: "Agents write this project's documentation here, page by page, so people can read how the code works.",
                  actions: button({ label: "Ask an agent to document this project", data: { "doc-act": "document" } }),
                })) +
      `</div>`;
    return;
  }
  const v = view!;
  if (!v.shown || v.loading === v.current) {
    const article = reader.querySelector(".dc-article");
    if (article) article.classList.add("is-dim");
    else reader.innerHTML = `<div class="dc-centre">${loadingLine()}</div>`;
    return;
  }
  const pa = v.shown.a;
  if (pa.ok !== true || !pa.page) {
    reader.innerHTML = `<div class="dc-centre">${errorPanel("This page could not be read", answerReason(pa) || "Ondrel did not answer.", "reload-page")}</div>`;
    return;
  }
  reader.innerHTML = pageArticle(pa.page, pa, a);
  afterDraw(reader);
}

// ------------------------------------------------------------------ the article

function chips(anchors: DocAnchor[], ref: (i: number) => string): string {
  return anchors
    .map((a, i) => {
      const word = anchorStateWord(a.state);
      return (
        `<button type="button" class="${cls("dc-chip", a.state === "gone" ? "is-missing" : a.state !== "fresh" && `is-${a.state}`)}"` +
        attrs({ "data-doc-anchor": ref(i), title: chipTooltip(a), disabled: a.state === "gone" ? true : null }) +
        `>${esc(chipLabel(a))}${word ? ` <span class="dc-chip-w">${esc(word)}</span>` : ""}</button>`
      );
    })
    .join("");
}

// The anchored images and PDF files as the media tiles of a conversation:
// they fill themselves as they come into view and open in the viewer.
function mediaStrip(anchors: DocAnchor[]): string {
  const folder = view?.folder;
  if (!folder) return "";
  const paths = [
    ...new Set(anchors.filter((a) => a.state !== "gone" && a.path && isMediaPath(a.path)).map((a) => resolveAgainst(folder, a.path))),
  ];
  if (!paths.length) return "";
  const place = placeOf(folder);
  return `<div class="dc-media">${tilesMarkup({ cwd: folder, host: place.host, session: null }, { at: 0, paths, mine: false })}</div>`;
}

function noteBlock(n: DocPage["notes"][number], resolve: (t: string) => { id: string; title: string } | null): string {
  const at = n.at ? docTimeMs(n.at) : null;
  const foot = [n.author ?? "", at !== null ? agoText(at) : ""].filter(Boolean).join(" · ");
  return `<div class="dc-note">${renderMarkdown(n.body, resolve)}${foot ? `<div class="dc-note-f">${esc(foot)}</div>` : ""}</div>`;
}

function pageArticle(p: DocPage, a: DocPageAnswer, list: DocListAnswer | undefined): string {
  const resolve = pageResolver(list?.ok ? list.pages : []);
  const kicker = [
    p.status === "canonical" ? "Canonical" : p.status === "draft" ? "Draft" : "Retired",
    p.kind && p.kind !== "page" ? p.kind : "",
    answerVault(a) ? `Shared · ${answerVault(a)}` : "",
  ]
    .filter(Boolean)
    .join(" · ");
  const titled = p.sections.filter((s) => s.heading).length;
  const summary = docAnchorSummary(p);
  const updated = p.updated ? docTimeMs(p.updated) : null;
  const meta = [
    `${titled} ${titled === 1 ? "section" : "sections"}`,
    summary ? `<span class="${cls("dc-badge", p.gone > 0 ? "is-missing" : "is-to_verify")}">${esc(summary)}</span>` : "",
    p.open_notes > 0 ? `${p.open_notes} ${p.open_notes === 1 ? "open note" : "open notes"}` : "",
    updated !== null ? `updated ${agoText(updated)}` : "",
  ]
    .filter(Boolean)
    .join(" · ");
  const openPageNotes = p.notes.filter((n) => n.state === "open");
  const leadTakesNotes = p.sections.length > 0 && !p.sections[0]!.heading;
  const notesShown = openPageNotes.length > 0 || p.sections.some((s) => s.notes.some((n) => n.state === "open"));
  let html =
    `<article class="${cls("dc-article", notesShown && "has-notes")}"><header class="dc-article-h"><div class="dc-kicker">${esc(kicker)}</div>` +
    `<h1 class="dc-article-t">${esc(p.title)}</h1><div class="dc-meta">${meta}</div>` +
    `<div class="dc-actions">${button({ label: "Ask the Orchestrator about this page", size: "sm", variant: "quiet", data: { "doc-act": "ask" } })}` +
    `${button({ label: "Have an agent update this page", size: "sm", variant: "quiet", data: { "doc-act": "update" } })}</div>` +
    (p.anchors.length
      ? `<div class="dc-describes"><span class="dc-describes-l">Describes</span>${chips(p.anchors, (i) => `page:${i}`)}${mediaStrip(p.anchors)}</div>`
      : "") +
    `</header>`;
  if (openPageNotes.length && !leadTakesNotes)
    html += `<div class="dc-section dc-lead"><div class="dc-margin">${openPageNotes.map((n) => noteBlock(n, resolve)).join("")}</div></div>`;
  if (!p.sections.length) html += `<p class="muted">This page is empty.</p>`;
  p.sections.forEach((s, u) => {
    const rank = s.level <= 2 ? 2 : s.level === 3 ? 3 : 4;
    const notes = [...(u === 0 && leadTakesNotes ? openPageNotes : []), ...s.notes.filter((n) => n.state === "open")];
    html +=
      `<section class="${cls("dc-section", !s.heading && "dc-lead")}" id="${esc(`dc-s-${s.id}`)}">` +
      `<div class="dc-body">` +
      (s.heading ? `<h${rank} class="dc-h">${renderInline(s.heading, resolve)}</h${rank}>` : "") +
      (s.anchors.length ? `<div class="dc-chips">${chips(s.anchors, (i) => `s${u}:${i}`)}${mediaStrip(s.anchors)}</div>` : "") +
      (s.text.trim() ? `<div class="dc-text">${renderMarkdown(s.text, resolve)}</div>` : "") +
      `</div>` +
      (notes.length ? `<div class="dc-margin">${notes.map((n) => noteBlock(n, resolve)).join("")}</div>` : "") +
      `</section>`;
  });
  return html + `</article>`;
}

// ------------------------------------------------------------------ selection

// Brings the top of `el` into sight. The reader grows with its page, so
// what scrolls is usually the view around it: the nearest ancestor that
// scrolls moves up until the reader's top shows, and no further.
function scrollToTop(el: HTMLElement): void {
  el.scrollTop = 0;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if ((y !== "auto" && y !== "scroll") || p.scrollHeight <= p.clientHeight) continue;
    const above = p.getBoundingClientRect().top - el.getBoundingClientRect().top;
    if (above > 0) p.scrollTop -= above;
    return;
  }
}

function selectPage(id: string, scrollTop = true): void {
  const v = view;
  if (!v) return;
  v.current = id;
  remembered.set(v.folder, id);
  v.loading = id;
  v.preview = null;
  const el = root();
  if (el) {
    for (const r of el.querySelectorAll<HTMLElement>("[data-doc-row]")) {
      const on = r.dataset.docRow === id;
      r.classList.toggle("is-on", on);
      if (on) r.setAttribute("aria-current", "page");
      else r.removeAttribute("aria-current");
    }
    syncTabStop();
    if (v.shown?.id !== id) renderReader(el, listAnswer());
    renderPreview();
  }
  const read = ++v.reads;
  void loadDocPage(v.folder, id, false).then((a) => {
    if (view !== v || v.current !== id || v.reads !== read || v.loading !== id) return;
    v.shown = { id, a };
    v.loading = null;
    const now = root();
    if (!now) return;
    renderReader(now, listAnswer());
    const reader = now.querySelector<HTMLElement>("#dc-reader");
    if (scrollTop && reader) scrollToTop(reader);
  });
}

function anchorOf(ref: string): DocAnchor | null {
  const p = shownPage(view?.shown?.a);
  if (!p) return null;
  const m = /^(?:page|s(\d+)):(\d+)$/.exec(ref);
  if (!m) return null;
  const list = m[1] === undefined ? p.anchors : p.sections[Number(m[1])]?.anchors;
  return list?.[Number(m[2])] ?? null;
}

// ------------------------------------------------------------------ the preview

function openDocPreview(anchor: DocAnchor): void {
  const v = view;
  if (!v) return;
  const preview: Preview = { anchor };
  v.preview = preview;
  renderPreview();
  const done = (got: DocFileView) => {
    if (view !== v || v.preview !== preview) return;
    preview.view = got;
    renderPreview();
  };
  commands
    .docFile({ ...placeOf(v.folder), path: anchor.path })
    .then(done, (err: unknown) => done({ kind: "error", mime: "", content: err instanceof Error ? err.message : String(err), size: 0 }));
}

function previewBody(p: Preview): string {
  const f = p.view;
  if (!f) return loadingLine();
  if (f.kind === "text" && (f.mime === "md" || f.mime === "markdown")) return `<div class="dc-text">${renderMarkdown(f.content)}</div>`;
  if (f.kind === "text") {
    const focus = focusLine(f.content, p.anchor);
    return (
      `<ol class="dc-lines">` +
      numberedLines(f.content)
        .map(
          ([n, l]) =>
            `<li${attrs({ "data-n": String(n), class: n === focus ? "is-focus" : null })}><span class="dc-ln">${n}</span><code>${esc(l)}</code></li>`,
        )
        .join("") +
      `</ol>`
    );
  }
  if (f.kind === "image")
    return /^image\/[a-z0-9.+-]+$/.test(f.mime) ? `<img class="dc-img" alt="" src="data:${esc(f.mime)};base64,${esc(f.content)}">` : "";
  if (f.kind === "missing") return `<p class="muted">This file no longer exists.</p>`;
  if (f.kind === "dir") return `<p class="muted">A folder. Open it to look inside.</p>`;
  if (f.kind === "too_large") return `<p class="muted">Too large to preview here. Open it instead.</p>`;
  if (f.kind === "error") return `<div class="dc-error"><strong>No preview.</strong> ${esc(f.content)}</div>`;
  return `<p class="muted">No preview for this file type. Open it instead.</p>`;
}

function renderPreview(): void {
  const aside = section?.querySelector<HTMLElement>("#dc-preview");
  if (!aside) return;
  const p = view?.preview;
  if (!p) {
    aside.hidden = true;
    aside.innerHTML = "";
    return;
  }
  const a = p.anchor;
  const cut = a.path.lastIndexOf("/");
  const name = a.path.slice(cut + 1) || a.path;
  const dir = cut >= 0 ? a.path.slice(0, cut) : "";
  const where = dir + (a.symbol ? `${dir ? " · " : ""}${a.symbol}` : "");
  const state = previewStateLine(a.state);
  aside.hidden = false;
  aside.innerHTML =
    `<div class="dc-pv-h" title="${esc(a.path)}"><strong>${esc(name)}</strong> <span class="muted">${esc(where)}</span>` +
    button({ label: "Close (Esc)", size: "sm", variant: "quiet", data: { "doc-act": "pv-close" } }) +
    `</div>` +
    (state ? `<p class="dc-pv-state">${esc(state)}</p>` : "") +
    `<div class="dc-pv-acts">${button({ label: "Open", size: "sm", data: { "doc-act": "pv-open" } })}${button({ label: `Show in ${platform.fileManager}`, size: "sm", variant: "quiet", data: { "doc-act": "pv-reveal" } })}</div>` +
    `<div class="dc-pv-body">${previewBody(p)}</div>`;
  const focus = aside.querySelector<HTMLElement>(".is-focus");
  if (focus) requestAnimationFrame(() => focus.scrollIntoView?.({ block: "center" }));
}

function closePreview(): void {
  if (!view?.preview) return;
  view.preview = null;
  renderPreview();
}

// ------------------------------------------------------------------ actions

function startAgent(folder: string, name: string, prompt: string, toastText: string): void {
  const started = sessionLifecycle.startAgent(folder, name, prompt, (refusal) =>
    toast(refusal === null ? toastText : `The session did not start: ${refusal}`, { error: refusal !== null }),
  );
  if (!started) toast("The session did not start: its record was refused.", { error: true });
}

function refresh(): void {
  const v = view;
  if (!v) return;
  listCache.delete(v.folder);
  for (const k of [...pageCache.keys()]) if (k.startsWith(`${v.folder}\u0000`)) pageCache.delete(k);
  v.shown = null;
  render();
  loadDocList(v.folder, true, () => render());
  render();
}

// A failed open or show, in words: the lead, then why.
const failure = (lead: string) => (err: unknown) => toast(errorSentence(lead, err), { error: true });

function act(name: string): void {
  const v = view;
  if (!v) return;
  const page = shownPage(v.shown?.a);
  const place = placeOf(v.folder);
  switch (name) {
    case "refresh":
      refresh();
      return;
    case "update-ondrel":
      openSettings("ondrel");
      return;
    case "reload-page":
      if (v.current) pageCache.delete(`${v.folder}\u0000${v.current}`);
      v.shown = null;
      if (v.current) selectPage(v.current);
      return;
    case "document":
      startAgent(v.folder, "Document the project", DOCUMENT_PROMPT, "An agent is documenting the project");
      return;
    case "ask":
      if (page) askOrchestrator(docAskPrompt(page, v.folder));
      return;
    case "update":
      if (page) startAgent(v.folder, updateSessionName(page.title), docUpdatePrompt(page), "An agent is updating the page");
      return;
    case "pv-close":
      closePreview();
      return;
    case "pv-open":
    case "pv-reveal": {
      const a = v.preview?.anchor;
      if (!a) return;
      const reveal = name === "pv-reveal";
      // A text opens in the app at the anchor's line; anything else in the
      // desktop's program for it.
      if (!reveal && v.preview?.view?.kind === "text") {
        openFileRequest({ folder: v.folder, host: place.host, path: a.path, line: a.line ?? null, from: "docs" }).catch(
          failure("Could not open the file"),
        );
        return;
      }
      openLink(a.path, place.cwd, place.host, reveal).catch(
        failure(reveal ? `Could not show it in ${platform.fileManager}` : "Could not open it"),
      );
      return;
    }
  }
}

function onClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  if (!view) return;
  const row = t.closest<HTMLElement>("[data-doc-row]");
  if (row?.dataset.docRow) {
    selectPage(row.dataset.docRow);
    return;
  }
  const link = t.closest<HTMLElement>("[data-doc-page]");
  if (link?.dataset.docPage) {
    ev.preventDefault();
    selectPage(link.dataset.docPage);
    return;
  }
  const ext = t.closest<HTMLElement>("[data-ext]");
  if (ext?.dataset.ext) {
    ev.preventDefault();
    const place = placeOf(view.folder);
    openLink(ext.dataset.ext, place.cwd, place.host, false).catch(failure("Could not open it"));
    return;
  }
  const chip = t.closest<HTMLElement>("[data-doc-anchor]");
  if (chip?.dataset.docAnchor) {
    const a = anchorOf(chip.dataset.docAnchor);
    if (!a || a.state === "gone") return;
    if (isMediaPath(a.path)) {
      const place = placeOf(view.folder);
      openFileRequest({ folder: view.folder, host: place.host, path: a.path, from: "docs" }).catch(failure("Could not open the file"));
      return;
    }
    openDocPreview(a);
    return;
  }
  const btn = t.closest<HTMLElement>("[data-doc-act]");
  if (btn?.dataset.docAct) act(btn.dataset.docAct);
}

function onKey(ev: KeyboardEvent): void {
  const t = ev.target as HTMLElement;
  if (!view) return;
  if (t.id === "dc-q") {
    const first = root()?.querySelector<HTMLElement>("[data-doc-row]");
    if (ev.key === "ArrowDown" && first) {
      ev.preventDefault();
      first.focus();
      syncTabStop(first);
    } else if (ev.key === "Enter" && first?.dataset.docRow) {
      ev.preventDefault();
      selectPage(first.dataset.docRow);
    }
    return;
  }
  if (!t.dataset.docRow) return;
  const rows = [...(root()?.querySelectorAll<HTMLElement>("[data-doc-row]") ?? [])];
  const at = rows.indexOf(t);
  const to = listStep(ev.key, at, rows.length, "vertical");
  if (to < 0) return;
  ev.preventDefault();
  rows[to]!.focus();
  syncTabStop(rows[to]!);
}

// Whether the tab showed at the last draw: opening it again opens the view
// again (its list read again once 30 s old).
let tabShown = false;

export function drawDocsView(): void {
  if (!section) return;
  const shown = projectTabShown() === "docs" && nav.view === "project" && !!nav.project;
  const opened = shown && !tabShown;
  tabShown = shown;
  section.hidden = !shown;
  const fresh = shown && openedFor === nav.project;
  openedFor = null;
  if (!shown || !hasBridge()) return;
  if ((opened && !fresh) || view?.folder !== nav.project || !root()) openDocsView(nav.project!, null);
}

export function mountDocs(el: HTMLElement): void {
  section = el;
  el.hidden = true;
  el.addEventListener("click", onClick);
  wireMediaClicks(el);
  el.addEventListener("keydown", onKey);
  // The tab stop follows the focus into the rows and goes back to the
  // current row when the focus leaves them.
  el.addEventListener("focusin", (ev) => {
    if ((ev.target as HTMLElement).dataset?.docRow) syncTabStop(ev.target as Element);
  });
  el.addEventListener("focusout", (ev) => {
    if ((ev.target as HTMLElement).dataset?.docRow) syncTabStop(ev.relatedTarget as Element | null);
  });
  el.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id !== "dc-q" || !view) return;
    view.search = t.value;
    const r = root();
    if (r) renderRows(r, listAnswer());
  });
  // Escape closes an open preview before anything else sees the key.
  document.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key === "Escape" && view?.preview && !section?.hidden) {
        ev.stopPropagation();
        ev.preventDefault();
        closePreview();
      }
    },
    true,
  );
}
