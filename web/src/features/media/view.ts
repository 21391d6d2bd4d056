// The media of a conversation: rows of tiles for its images, SVG drawings
// and PDF files, file cards with the first lines of its other files, and
// the media viewer with previous and next, zoom, PDF pages and the buttons
// that hand the file to the desktop. Tiles and cards fill themselves when
// they come near the visible area.
import "./view.css";

import { errorSentence, errorText } from "../../core/errors";
import { appInfo } from "../../app/frame";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { tildePath } from "../../core/text";
import { icon } from "../../ui/icons";
import { toast } from "../../ui/toast";
import * as commands from "./commands";
import type { MediaPlace } from "./commands";
import {
  CARD_LINES,
  FILE_MANAGER,
  RequestCache,
  fileName,
  folderOf,
  isCodeFile,
  isMediaPath,
  isPdf,
  mediaUrl,
  moreTitle,
  offText,
  excerptOff,
  pageRequestWidth,
  pageShownWidth,
  pagesText,
  requestKey,
  resolveAgainst,
  rowLayout,
  cutNote,
  sizeText,
  NARROW_VIEWER,
  moreMenuGroups,
  trapTarget,
  viewerPlace,
  wheelZoom,
  withoutFrontMatter,
  zoomIn,
  zoomOut,
  type HeadButton,
  type ItemGroup,
  type MediaExcerpt,
  type MediaInfo,
} from "./logic";
import { registerFileOpener, openFileRequest, setLastResortOpener, type OpenRequest } from "../../app/openers";

// ------------------------------------------------------------------ shared state

const infoCache = new RequestCache<MediaInfo>();
const excerptCache = new RequestCache<MediaExcerpt>();
const lastFacts = new Map<string, MediaInfo>();
const excerpts = new Map<string, MediaExcerpt>();
const expanded = new Set<string>();
let generation = 1;

export interface SessionHooks {
  // The session the session view shows, if any.
  current: () => (MediaPlace & { key: string }) | null;
  mediaList: () => string[];
  // The shown session's pane, which a viewer of its files fills.
  pane: () => HTMLElement | null;
}
let hooks: SessionHooks = { current: () => null, mediaList: () => [], pane: () => null };
export function setSessionHooks(h: SessionHooks): void {
  hooks = h;
}

function placeOf(el: Element): MediaPlace {
  const row = el.closest<HTMLElement>("[data-md-cwd]");
  return {
    cwd: row?.dataset.mdCwd ?? "",
    host: row?.dataset.mdHost || null,
    session: row?.dataset.mdSession || null,
  };
}

function askInfo(p: MediaPlace, path: string, force = false): Promise<MediaInfo> {
  const key = requestKey(p.session, p.cwd, path);
  return infoCache
    .get(key, () => commands.mediaInfo(p, path), force)
    .then((info) => {
      lastFacts.set(key, info);
      return info;
    });
}

function keepExcerpt(key: string, x: MediaExcerpt): void {
  excerpts.delete(key);
  excerpts.set(key, x);
  while (excerpts.size > 600) excerpts.delete(excerpts.keys().next().value as string);
}

// ------------------------------------------------------------------ markup

function placeAttrs(p: MediaPlace): string {
  return `data-md-cwd="${esc(p.cwd)}" data-md-host="${esc(p.host ?? "")}" data-md-session="${esc(p.session ?? "")}"`;
}

export function tilesMarkup(p: MediaPlace, g: ItemGroup): string {
  const tiles = g.paths
    .map(
      (path) =>
        `<button type="button" class="md-tile" data-md-path="${esc(path)}" aria-label="${esc(fileName(path))}"><span class="md-tile-off"></span></button>`,
    )
    .join("");
  return `<div class="md-row${g.mine ? " is-mine" : ""}" ${placeAttrs(p)}>${tiles}</div>`;
}

export function cardsMarkup(p: MediaPlace, g: ItemGroup): string {
  const cards = g.paths
    .map((path) => {
      const key = requestKey(p.session, p.cwd, path);
      return `<div class="md-card" data-md-path="${esc(path)}">${cardInner(key, path, excerpts.get(key) ?? null)}</div>`;
    })
    .join("");
  return `<div class="md-cards${g.mine ? " is-mine" : ""}" ${placeAttrs(p)}>${cards}</div>`;
}

// A short stamp of the answer a card shows, kept in its markup: a card
// compares a new answer with what it shows, which another card of the same
// file may already have stored as the last one.
function excerptStamp(x: MediaExcerpt | null): string {
  if (!x) return "";
  const text = JSON.stringify(x);
  let a = 0x811c9dc5;
  let b = 0x9e3779b9;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
  }
  return `${text.length}.${(a >>> 0).toString(36)}.${(b >>> 0).toString(36)}`;
}

function cardInner(key: string, path: string, x: MediaExcerpt | null): string {
  const name = fileName(path);
  const off = x ? excerptOff(x) : null;
  const lines = x?.text != null ? withoutFrontMatter(path, x.text).split("\n") : [];
  const all = expanded.has(key);
  const shown = all ? lines : lines.slice(0, CARD_LINES);
  const more = lines.length > CARD_LINES || x?.truncated;
  const note = cutNote(lines.length, shown.length, !!x?.truncated);
  const disabled = off ? " disabled" : "";
  return (
    `<div class="md-card-h" data-md-shown="${excerptStamp(x)}"><span class="md-card-i" aria-hidden="true">${icon(isCodeFile(path) ? "fileCode" : "fileText", 14)}</span>` +
    `<span class="md-card-n" title="${esc(path)}">${esc(name)}</span>` +
    `<span class="md-card-s muted">${x ? esc(off ?? sizeText(x.size)) : ""}</span>` +
    `<button type="button" class="md-card-open"${disabled}>Open ${esc(name)}</button>` +
    `<button type="button" class="md-card-reveal"${disabled}>Show in ${FILE_MANAGER}</button></div>` +
    (shown.length && !off ? `<pre class="md-card-t">${esc(shown.join("\n"))}</pre>` : "") +
    (more && !off
      ? `<button type="button" class="md-card-more">${all ? "Show less" : `Show all ${lines.length}${x?.truncated ? "+" : ""} lines`}</button>`
      : "") +
    (note && !off ? `<p class="md-card-note muted">${esc(note)}</p>` : "")
  );
}

// ------------------------------------------------------------------ filling

// Tiles and cards fill once they come within 300 px of what their list
// shows: the margin counts from the list that scrolls them (the window when
// none does), as a margin of the window alone stops at the list's edge.
const observers = new WeakMap<Element, IntersectionObserver>();
let windowObserver: IntersectionObserver | null = null;
let rowSizes: ResizeObserver | null = null;

function scrollerOf(el: Element): Element | null {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

function observerFor(root: Element | null): IntersectionObserver {
  const known = root ? observers.get(root) : windowObserver;
  if (known) return known;
  const obs = new IntersectionObserver(
    (entries) => {
      for (const e of entries)
        if (e.isIntersecting) {
          obs.unobserve(e.target);
          if (e.target.classList.contains("md-card")) void fillCard(e.target as HTMLElement);
          else void fillTile(e.target as HTMLElement);
        }
    },
    { root, rootMargin: "300px 0px" },
  );
  if (root) observers.set(root, obs);
  else windowObserver = obs;
  return obs;
}

function watch(el: Element): void {
  observerFor(scrollerOf(el)).observe(el);
}

function showTile(tile: HTMLElement, info: MediaInfo): void {
  const name = fileName(info.path || tile.dataset.mdPath!);
  const pdf = info.kind === "pdf";
  const off = info.token ? "" : offText(info);
  tile.setAttribute(
    "aria-label",
    [name, pdf ? "PDF" : "", off || (pdf && info.token ? pagesText(info.pages) : "")].filter(Boolean).join(", "),
  );
  const img = tile.querySelector<HTMLImageElement>("img");
  if (info.token && img && img.dataset.v === info.v && img.dataset.token === info.token) return;
  tile.classList.remove("is-ok", "is-off");
  if (!info.token) {
    tile.classList.add("is-off");
    tile.innerHTML = `<span class="md-tile-icon" aria-hidden="true">${icon(pdf ? "fileText" : "image", 20)}</span><span class="md-tile-off">${esc(off)}</span>`;
    return;
  }
  const extra = info.kind === "image" ? "thumb=320" : pdf ? "page=0&w=240" : "";
  tile.innerHTML =
    `<img alt="" data-v="${esc(info.v)}" data-token="${esc(info.token)}" src="${esc(mediaUrl(info, extra))}">` +
    (pdf ? `<span class="md-tile-badge">${esc(pagesText(info.pages))}</span>` : "");
  const pic = tile.querySelector("img")!;
  // A picture a newer answer has replaced no longer speaks for the tile.
  const current = () => tile.contains(pic);
  pic.addEventListener("load", () => current() && tile.classList.add("is-ok"), { once: true });
  pic.addEventListener(
    "error",
    () => {
      if (!current()) return;
      tile.classList.add("is-off");
      tile.innerHTML = `<span class="md-tile-off">${esc(offText(info))}</span>`;
    },
    { once: true },
  );
}

async function fillTile(tile: HTMLElement): Promise<void> {
  const p = placeOf(tile);
  try {
    showTile(tile, await askInfo(p, tile.dataset.mdPath!));
  } catch {
    tile.classList.remove("is-ok");
    tile.classList.add("is-off");
    const path = tile.dataset.mdPath!;
    tile.setAttribute("aria-label", [fileName(path), /\.pdf$/i.test(path) ? "PDF" : "", "No preview"].filter(Boolean).join(", "));
    tile.innerHTML = `<span class="md-tile-off">No preview</span>`;
  }
}

async function fillCard(card: HTMLElement): Promise<void> {
  const p = placeOf(card);
  const path = card.dataset.mdPath!;
  const key = requestKey(p.session, p.cwd, path);
  try {
    const x = await excerptCache.get(key, () => commands.mediaExcerpt(p, path));
    keepExcerpt(key, x);
    const shown = card.querySelector<HTMLElement>(".md-card-h")?.dataset.mdShown ?? "";
    if (card.isConnected && (shown !== excerptStamp(x) || !card.querySelector(".md-card-s")?.textContent))
      card.innerHTML = cardInner(key, path, x);
  } catch (e) {
    card.querySelector(".md-card-s")!.textContent = errorSentence("No excerpt", e);
  }
}

function layoutRow(row: HTMLElement): void {
  const tiles = [...row.querySelectorAll<HTMLElement>(".md-tile")];
  const { shown, more } = rowLayout(row.clientWidth, tiles.length);
  tiles.forEach((t, i) => {
    const hide = i >= shown;
    if (t.hidden !== hide) t.hidden = hide;
    if (!hide && !t.dataset.mdWatched) {
      t.dataset.mdWatched = "1";
      watch(t);
    }
  });
  let btn = row.querySelector<HTMLButtonElement>(".md-more");
  if (!more) {
    btn?.remove();
    return;
  }
  if (!btn) {
    btn = document.createElement("button");
    btn.type = "button";
    btn.className = "md-more";
    row.appendChild(btn);
  }
  btn.textContent = `+${more}`;
  btn.title = moreTitle(more);
  btn.dataset.mdPath = tiles[shown].dataset.mdPath!;
}

// Fills what a redrawn container holds: known facts at once, the rest as
// it comes into view.
export function afterDraw(root: HTMLElement): void {
  // Laid out in the next frame: hiding tiles changes the row's own size,
  // which within the observer's call would start another round at once.
  rowSizes ??= new ResizeObserver((entries) =>
    requestAnimationFrame(() => entries.forEach((e) => e.target.isConnected && layoutRow(e.target as HTMLElement))),
  );
  for (const row of root.querySelectorAll<HTMLElement>(".md-row")) {
    const p = placeOf(row);
    for (const t of row.querySelectorAll<HTMLElement>(".md-tile")) {
      const known = lastFacts.get(requestKey(p.session, p.cwd, t.dataset.mdPath!));
      if (known) showTile(t, known);
    }
    layoutRow(row);
    rowSizes.observe(row);
  }
  for (const card of root.querySelectorAll<HTMLElement>(".md-card")) watch(card);
}

function openFromTile(el: HTMLElement, path: string): void {
  const p = placeOf(el);
  const row = el.closest(".md-row");
  const list =
    row && row.closest(".dc-media") ? [...row.querySelectorAll<HTMLElement>(".md-tile")].map((t) => t.dataset.mdPath!) : undefined;
  openFileRequest({ folder: p.cwd, host: p.host, path, list, from: "tile" }).catch((e) =>
    toast(errorSentence("Could not open the file", e)),
  );
}

function revealOrOpen(p: MediaPlace, path: string, reveal: boolean, overViewer = false): void {
  commands
    .mediaOpen(p, path, reveal)
    .catch((e) => toast(errorSentence(reveal ? `Could not show it in ${FILE_MANAGER}` : "Could not open it", e), { overViewer }));
}

// One listener for every media container of the page.
export function wireMediaClicks(root: HTMLElement): void {
  root.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const tile = t.closest<HTMLElement>(".md-tile, .md-more");
    if (tile) {
      openFromTile(tile, tile.dataset.mdPath!);
      return;
    }
    const card = t.closest<HTMLElement>(".md-card");
    if (!card) return;
    const path = card.dataset.mdPath!;
    const p = placeOf(card);
    if (t.closest(".md-card-open")) revealOrOpen(p, path, false);
    else if (t.closest(".md-card-reveal")) revealOrOpen(p, path, true);
    else if (t.closest(".md-card-more")) {
      const key = requestKey(p.session, p.cwd, path);
      if (expanded.has(key)) expanded.delete(key);
      else expanded.add(key);
      card.innerHTML = cardInner(key, path, excerpts.get(key) ?? null);
    }
  });
}

// ------------------------------------------------------------------ viewer

interface Viewer {
  sessionKey: string | null;
  place: MediaPlace;
  list: string[];
  index: number;
  zoom: number | null;
  gen: number;
  page: number;
  info: MediaInfo | null;
  error: string | null;
  pages: IntersectionObserver | null;
  // The pages waiting out their time in view, and the stage's scroll
  // listener, both of the file shown now.
  waits: Map<Element, ReturnType<typeof setTimeout>>;
  unlisten: AbortController | null;
  timer: ReturnType<typeof setTimeout> | null;
  // Each page's last request: the width asked for and its image.
  requested: Map<number, { w: number; img: HTMLImageElement }>;
  focusBefore: Element | null;
}
let viewer: Viewer | null = null;
let focusOnDraw = false;

function viewerEl(): HTMLElement | null {
  return document.getElementById("md-viewer");
}

function cancelPages(v: Viewer): void {
  generation += 1;
  if (v.info?.kind === "pdf" && v.info.token) commands.mediaCancel(v.info.token, generation).catch(() => {});
}

function stopLoading(v: Viewer): void {
  cancelPages(v);
  stopPages(v);
  if (v.timer) clearTimeout(v.timer);
  v.timer = null;
  viewerEl()
    ?.querySelectorAll<HTMLImageElement>("img")
    .forEach((img) => {
      if (!img.complete) img.removeAttribute("src");
    });
}

export function openViewer(req: OpenRequest): void {
  const path = resolveAgainst(req.folder, req.path);
  const cur = hooks.current();
  // The file belongs to the shown session when the request names no folder,
  // names the session's own, or the path lies inside it.
  const mine = !!cur && (!req.folder || cur.cwd === req.folder || path.startsWith(cur.cwd.replace(/\/+$/, "") + "/"));
  const session = hooks.mediaList();
  const list = (req.list?.includes(path) ? req.list : session.includes(path) ? session : [path]).filter(isMediaPath);
  const focusBefore = viewer ? viewer.focusBefore : document.activeElement;
  if (viewer) stopLoading(viewer);
  viewer = {
    sessionKey: mine ? cur!.key : null,
    place: viewerPlace(cur, req.folder, req.host),
    list,
    index: Math.max(0, list.indexOf(path)),
    zoom: null,
    gen: generation + 1,
    page: 0,
    info: null,
    error: null,
    pages: null,
    waits: new Map(),
    unlisten: null,
    timer: null,
    requested: new Map(),
    focusBefore,
  };
  focusOnDraw = true;
  drawViewer();
  void loadFacts(viewer);
}

// An answer for an earlier visit (the viewer closed, or moved on, even back
// to the same file) is dropped.
async function loadFacts(v: Viewer): Promise<void> {
  const { gen } = v;
  const path = v.list[v.index];
  const current = () => viewer === v && v.gen === gen;
  try {
    const info = await askInfo(v.place, path, true);
    if (!current()) return;
    v.info = info;
  } catch (e) {
    if (!current()) return;
    v.error = errorText(e);
  }
  drawViewer();
}

export function closeViewer(): void {
  const v = viewer;
  if (!v) return;
  stopLoading(v);
  viewer = null;
  narrowWatch?.disconnect();
  narrowWatch = null;
  const el = viewerEl();
  el?.parentElement?.classList.remove("md-host");
  el?.remove();
  const back = v.focusBefore as HTMLElement | null;
  if (back?.isConnected && (document.activeElement === document.body || !document.activeElement)) back.focus();
}

function move(step: number): void {
  const v = viewer;
  if (!v || v.list.length < 2) return;
  const i = v.index + step;
  if (i < 0 || i >= v.list.length) return;
  stopLoading(v);
  Object.assign(v, { index: i, zoom: null, page: 0, info: null, error: null, gen: generation + 1, requested: new Map() });
  drawViewer();
  void loadFacts(v);
}

function presentFactor(): number {
  const img = viewerEl()?.querySelector<HTMLImageElement>(".md-stage img.md-pic");
  if (viewer?.zoom != null) return viewer.zoom;
  if (!img || !img.naturalWidth) return 1;
  return img.clientWidth / img.naturalWidth;
}

function setZoom(z: number | null): void {
  const v = viewer;
  if (!v || !v.info?.token) return;
  v.zoom = z;
  applyZoom();
  drawHead();
}

function applyZoom(): void {
  const v = viewer;
  const stage = viewerEl()?.querySelector<HTMLElement>(".md-stage");
  if (!v || !stage) return;
  const img = stage.querySelector<HTMLImageElement>("img.md-pic");
  if (img) {
    if (v.zoom == null) img.style.removeProperty("width");
    else img.style.width = `${Math.max(1, Math.round((img.naturalWidth || 1) * v.zoom))}px`;
    img.classList.toggle("is-zoomed", v.zoom != null);
  }
  if (v.info?.kind === "pdf") {
    sizePages(stage);
    if (v.timer) clearTimeout(v.timer);
    const { gen } = v;
    v.timer = setTimeout(() => {
      v.timer = null;
      if (!stillShows(v, gen)) return;
      cancelPages(v);
      askPagesAgain(v, stage);
    }, 280);
  }
}

function headButton(b: HeadButton): string {
  return `<button type="button" class="ui-btn is-secondary is-sm" data-md="${b.id}" title="${esc(b.label)}" aria-label="${esc(b.label)}"${b.disabled ? " disabled" : ""}>${esc(b.label)}</button>`;
}

// The navigation and zoom buttons of the head, which the narrow layout
// folds into "More".
function headGroups(v: Viewer): { nav: HeadButton[]; zoom: HeadButton[] } {
  const nav: HeadButton[] =
    v.list.length >= 2
      ? [
          { id: "prev", label: "Previous (←)", disabled: v.index === 0 },
          { id: "next", label: "Next (→)", disabled: v.index === v.list.length - 1 },
        ]
      : [];
  const zoom: HeadButton[] = v.info?.token
    ? [
        { id: "out", label: "Zoom out (−)", disabled: false },
        { id: "fit", label: v.zoom == null ? "Fit" : "Back to fit (0)", disabled: false },
        { id: "in", label: "Zoom in (+)", disabled: false },
      ]
    : [];
  return { nav, zoom };
}

function headMarkup(v: Viewer): string {
  const path = v.list[v.index];
  const info = v.info;
  const meta = info ? (info.kind === "pdf" && info.pages ? `Page ${v.page + 1} of ${info.pages}` : sizeText(info.size)) : "";
  const { nav, zoom } = headGroups(v);
  const navMarkup = nav.length
    ? `<span class="md-nav">${headButton(nav[0])}<span class="md-count">${v.index + 1} / ${v.list.length}</span>${headButton(nav[1])}</span>`
    : "";
  const zoomMarkup = zoom.length
    ? `<span class="md-zoom">${headButton(zoom[0])}` +
      `<button type="button" class="ui-btn is-secondary is-sm" data-md="fit" title="${esc(zoom[1].label)}">${v.zoom == null ? "Fit" : `${Math.round(v.zoom * 100)}%`}</button>` +
      `${headButton(zoom[2])}</span>`
    : "";
  const more =
    nav.length || zoom.length
      ? `<button type="button" class="ui-btn is-secondary is-sm md-more-btn" data-md="more" aria-haspopup="menu" aria-expanded="false">More</button>`
      : "";
  const acts =
    info && !info.missing && !info.hidden
      ? `<button type="button" class="ui-btn is-secondary is-sm" data-md="open">Open</button><button type="button" class="ui-btn is-secondary is-sm" data-md="reveal">Show in ${FILE_MANAGER}</button>`
      : "";
  return (
    `<button type="button" class="ui-btn is-secondary is-sm" data-md="back" title="Back (Esc)">Back</button>` +
    `<span class="md-title"><b>${esc(fileName(path))}</b> <span class="muted">${esc(v.place.host ? folderOf(path) : tildePath(folderOf(path), appInfo.home || ws.home))}</span></span>` +
    `<span class="md-meta muted">${esc(meta)}</span>${navMarkup}${zoomMarkup}${more}${acts}`
  );
}

// ------------------------------------------------------------------ "More" menu

function menuEl(): HTMLElement | null {
  return viewerEl()?.querySelector<HTMLElement>(".md-menu") ?? null;
}

function closeMoreMenu(focusButton: boolean): void {
  const menu = menuEl();
  if (!menu) return;
  menu.remove();
  const btn = viewerEl()?.querySelector<HTMLElement>("[data-md=more]");
  btn?.setAttribute("aria-expanded", "false");
  if (focusButton) btn?.focus();
}

function openMoreMenu(): void {
  const v = viewer;
  const el = viewerEl();
  const btn = el?.querySelector<HTMLElement>("[data-md=more]");
  if (!v || !el || !btn) return;
  closeMoreMenu(false);
  const { nav, zoom } = headGroups(v);
  const groups = moreMenuGroups([nav, zoom]);
  const menu = document.createElement("div");
  menu.className = "md-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "More");
  menu.innerHTML = groups
    .map((g) =>
      g
        .map(
          (e) =>
            `<button type="button" role="menuitem" class="md-menu-i" data-md="${e.id}"${e.disabled ? " disabled" : ""}>` +
            `<span class="md-menu-l">${esc(e.label)}</span>${e.hint ? `<kbd class="md-menu-k">${esc(e.hint)}</kbd>` : ""}</button>`,
        )
        .join(""),
    )
    .join(`<div class="md-menu-sep" role="separator"></div>`);
  el.querySelector(".md-head")!.appendChild(menu);
  menu.style.top = `${btn.offsetTop + btn.offsetHeight + 4}px`;
  menu.style.left = `${Math.max(4, Math.min(btn.offsetLeft, el.clientWidth - menu.offsetWidth - 4))}px`;
  btn.setAttribute("aria-expanded", "true");
  menu.querySelector<HTMLElement>(".md-menu-i:not([disabled])")?.focus();
}

function stageMarkup(v: Viewer): string {
  const info = v.info;
  if (v.error) return `<p class="md-msg" role="alert">${esc(v.error)}</p>`;
  if (!info) return `<p class="md-msg muted">Loading…</p>`;
  if (info.missing) return `<p class="md-msg">This file no longer exists.</p>`;
  if (info.hidden) return `<p class="md-msg">${esc(info.hidden)}</p>`;
  if (info.too_large) return `<p class="md-msg">Too large to show here (${esc(sizeText(info.size))}). Open it in Preview instead.</p>`;
  if (!info.token) return `<p class="md-msg">${esc(info.note ?? "No preview for this file. Open it in Preview instead.")}</p>`;
  if (info.kind === "pdf") {
    const n = info.pages ?? 1;
    const ratio = info.aspect ?? 0.7727;
    return Array.from(
      { length: n },
      (_, i) => `<div class="md-page" data-page="${i}" style="aspect-ratio:${ratio}"><span class="md-page-n">${i + 1}</span></div>`,
    ).join("");
  }
  return `<img class="md-pic" alt="${esc(info.name)}" src="${esc(mediaUrl(info))}">`;
}

function drawHead(): void {
  const v = viewer;
  const head = viewerEl()?.querySelector<HTMLElement>(".md-head");
  if (!v || !head) return;
  const focused = (document.activeElement as HTMLElement | null)?.dataset?.md;
  head.innerHTML = headMarkup(v);
  if (focused) {
    const usable = (b: HTMLButtonElement | null) => !!b && !b.disabled && b.getClientRects().length > 0;
    let el = head.querySelector<HTMLButtonElement>(`[data-md="${focused}"]`);
    if (!usable(el))
      el = head.querySelector<HTMLButtonElement>(`[data-md="${focused === "next" ? "prev" : focused === "prev" ? "next" : ""}"]`);
    if (usable(el)) el!.focus();
    else viewerEl()?.querySelector<HTMLElement>(".md-stage")?.focus();
  }
}

// A viewer of the shown session's file fills that session's pane; any other
// is a dialog over the whole window that keeps focus inside it.
function placeViewer(el: HTMLElement, v: Viewer): void {
  const own = v.sessionKey ? hooks.pane() : null;
  const pane = own && !own.hidden && own.getClientRects().length ? own : null;
  const host = pane ?? document.body;
  if (el.parentElement !== host) {
    el.parentElement?.classList.remove("md-host");
    host.appendChild(el);
  }
  host.classList.toggle("md-host", !!pane);
  el.classList.toggle("is-in-pane", !!pane);
  if (pane) el.removeAttribute("aria-modal");
  else el.setAttribute("aria-modal", "true");
}

function isModal(el: HTMLElement): boolean {
  return el.getAttribute("aria-modal") === "true";
}

function focusablesIn(el: HTMLElement): HTMLElement[] {
  return [
    ...el.querySelectorAll<HTMLElement>('button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])'),
  ].filter((e) => e.getClientRects().length > 0);
}

// The viewer's width decides its narrow layout; a change of the stage's
// width (the pane or the window resized) resizes a PDF's pages.
let narrowWatch: ResizeObserver | null = null;
function watchWidth(el: HTMLElement): void {
  narrowWatch?.disconnect();
  const stage = el.querySelector<HTMLElement>(".md-stage")!;
  let stageWidth = stage.clientWidth;
  narrowWatch = new ResizeObserver(() => {
    if (stage.clientWidth !== stageWidth) {
      stageWidth = stage.clientWidth;
      if (viewer?.info?.kind === "pdf") applyZoom();
    }
    const narrow = el.clientWidth < NARROW_VIEWER;
    if (el.classList.contains("is-narrow") === narrow) return;
    el.classList.toggle("is-narrow", narrow);
    if (!narrow) closeMoreMenu(false);
  });
  narrowWatch.observe(el);
}

function drawViewer(): void {
  const v = viewer;
  if (!v) return;
  let el = viewerEl();
  if (!el) {
    el = document.createElement("div");
    el.id = "md-viewer";
    el.className = "md-viewer media-viewer";
    el.setAttribute("role", "dialog");
    el.setAttribute("aria-label", "Media viewer");
    el.innerHTML = `<div class="md-head media-viewer-h"></div><div class="md-stage" tabindex="-1"></div>`;
    placeViewer(el, v);
    el.classList.toggle("is-narrow", el.clientWidth < NARROW_VIEWER);
    wireViewer(el);
    watchWidth(el);
  } else placeViewer(el, v);
  drawHead();
  const stage = el.querySelector<HTMLElement>(".md-stage")!;
  stage.innerHTML = stageMarkup(v);
  const img = stage.querySelector<HTMLImageElement>("img.md-pic");
  const { gen } = v;
  img?.addEventListener(
    "error",
    () => {
      if (stillShows(v, gen) && img.isConnected)
        stage.innerHTML = `<p class="md-msg">This image can't be shown here. Open it in Preview instead.</p>`;
    },
    { once: true },
  );
  img?.addEventListener("load", () => stillShows(v, gen) && applyZoom(), { once: true });
  if (v.info?.kind === "pdf" && v.info.token) startPages(v, stage);
  // A modal viewer always holds focus; one in a pane takes it when it opens
  // or when nothing has it, not from the terminal beside it.
  const active = document.activeElement;
  if (!el.contains(active) && (focusOnDraw || isModal(el) || !active || active === document.body)) stage.focus();
  focusOnDraw = false;
}

function sizePages(stage: HTMLElement): void {
  const w = pageShownWidth(stage.clientWidth, viewer?.zoom ?? null);
  stage.querySelectorAll<HTMLElement>(".md-page").forEach((p) => (p.style.width = `${w}px`));
}

function stopPages(v: Viewer): void {
  v.pages?.disconnect();
  v.pages = null;
  v.waits.forEach((t) => clearTimeout(t));
  v.waits.clear();
  v.unlisten?.abort();
  v.unlisten = null;
}

// Whether the viewer still shows the file of this generation.
function stillShows(v: Viewer, gen: number): boolean {
  return viewer === v && v.gen === gen;
}

function startPages(v: Viewer, stage: HTMLElement): void {
  stopPages(v);
  sizePages(stage);
  const { waits, gen } = v;
  v.pages = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) {
          clearTimeout(waits.get(e.target));
          waits.delete(e.target);
          continue;
        }
        waits.set(
          e.target,
          setTimeout(() => {
            waits.delete(e.target);
            if (stillShows(v, gen)) requestPage(v, e.target as HTMLElement, stage);
          }, 140),
        );
      }
    },
    { root: stage, rootMargin: "900px 0px" },
  );
  stage.querySelectorAll(".md-page").forEach((p) => v.pages!.observe(p));
  v.unlisten = new AbortController();
  stage.addEventListener("scroll", () => requestAnimationFrame(() => stillShows(v, gen) && updatePage(v, stage)), {
    passive: true,
    signal: v.unlisten.signal,
  });
}

// After a zoom or resize: pages near the visible area that were asked for
// are asked for again, at the new width when that is larger than the last
// one; the others that are now too small are watched again, so they are
// asked for once they come near.
function askPagesAgain(v: Viewer, stage: HTMLElement): void {
  const want = pageRequestWidth(pageShownWidth(stage.clientWidth, v.zoom), window.devicePixelRatio || 1);
  const box = stage.getBoundingClientRect();
  stage.querySelectorAll<HTMLElement>(".md-page").forEach((pg) => {
    const n = Number(pg.dataset.page);
    const r = pg.getBoundingClientRect();
    const near = r.bottom >= box.top - box.height && r.top <= box.bottom + box.height;
    if (near && (v.requested.has(n) || pg.querySelector("img"))) requestPage(v, pg, stage);
    else if ((v.requested.get(n)?.w ?? 0) < want) watchAgain(v, pg);
  });
}

// An observer reports a page once more only after it was let go.
function watchAgain(v: Viewer, page: HTMLElement): void {
  v.pages?.unobserve(page);
  v.pages?.observe(page);
}

// A page is asked for only at a width larger than its last request's. Of
// its images the newest to arrive stays; a failure marks the page failed,
// or, when a cancellation came since its request, lets the page be asked
// for again once it is back in view.
function requestPage(v: Viewer, page: HTMLElement, stage: HTMLElement): void {
  if (viewer !== v || !v.info) return;
  const n = Number(page.dataset.page);
  const width = pageRequestWidth(pageShownWidth(stage.clientWidth, v.zoom), window.devicePixelRatio || 1);
  if ((v.requested.get(n)?.w ?? 0) >= width) return;
  const gen = generation;
  const shows = v.gen;
  const img = document.createElement("img");
  v.requested.set(n, { w: width, img });
  img.alt = `Page ${n + 1}`;
  img.src = mediaUrl(v.info, `page=${n}&w=${width}&g=${gen}`);
  img.addEventListener("load", () => {
    if (!stillShows(v, shows) || img.parentElement !== page) return;
    page.style.aspectRatio = `${img.naturalWidth / img.naturalHeight}`;
    page.classList.add("is-shown");
    page.classList.remove("is-failed");
    for (const o of [...page.querySelectorAll("img")]) {
      if (o === img) break;
      o.remove();
    }
  });
  img.addEventListener("error", () => {
    // An image a newer one of the page already took the place of is done.
    const displaced = img.parentElement !== page;
    img.remove();
    if (displaced || !stillShows(v, shows)) return;
    if (gen === generation) {
      page.classList.add("is-failed");
      return;
    }
    if (v.requested.get(n)?.img === img) v.requested.delete(n);
    watchAgain(v, page);
  });
  page.appendChild(img);
}

function updatePage(v: Viewer, stage: HTMLElement): void {
  if (viewer !== v) return;
  // Measured against the stage itself: a page's top at or above a third of
  // the stage's height.
  const line = stage.getBoundingClientRect().top + stage.clientHeight / 3;
  let current = 0;
  stage.querySelectorAll<HTMLElement>(".md-page").forEach((p, i) => {
    if (p.getBoundingClientRect().top <= line) current = i;
  });
  if (current !== v.page) {
    v.page = current;
    const meta = viewerEl()?.querySelector(".md-meta");
    if (meta && v.info?.pages) meta.textContent = `Page ${current + 1} of ${v.info.pages}`;
  }
}

function wireViewer(el: HTMLElement): void {
  el.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>("[data-md]");
    const v = viewer;
    if (!b || !v) return;
    const what = b.dataset.md;
    if (what === "more") {
      if (menuEl()) closeMoreMenu(true);
      else openMoreMenu();
      return;
    }
    if (b.closest(".md-menu")) closeMoreMenu(true);
    else closeMoreMenu(false);
    if (what === "back") closeViewer();
    else if (what === "prev") move(-1);
    else if (what === "next") move(1);
    else if (what === "in") setZoom(zoomIn(presentFactor()));
    else if (what === "out") setZoom(zoomOut(presentFactor()));
    else if (what === "fit") setZoom(null);
    else if (what === "open" || what === "reveal") revealOrOpen(v.place, v.list[v.index], what === "reveal", true);
  });
  el.addEventListener(
    "wheel",
    (ev) => {
      if (!(ev.ctrlKey || ev.metaKey) || !viewer?.info?.token) return;
      ev.preventDefault();
      setZoom(wheelZoom(presentFactor(), ev.deltaY));
    },
    { passive: false },
  );
}

function onKey(ev: KeyboardEvent): void {
  const v = viewer;
  const el = viewerEl();
  if (!v || !el || !el.getClientRects().length) return;
  const at = document.activeElement;
  // A modal viewer keeps Tab inside it.
  if (ev.key === "Tab" && isModal(el) && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    const list = focusablesIn(el);
    const next = trapTarget(list.length, list.indexOf(at as HTMLElement), ev.shiftKey);
    ev.preventDefault();
    ev.stopImmediatePropagation();
    (list[next] ?? el.querySelector<HTMLElement>(".md-stage"))?.focus();
    return;
  }
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
  if (at && at !== document.body && !el.contains(at)) return;
  if (at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement || (at as HTMLElement | null)?.isContentEditable) return;
  const pdf = v.info?.kind === "pdf" || isPdf(v.list[v.index]);
  let done = true;
  // Escape closes the viewer, its "More" menu with it.
  if (ev.key === "Escape") {
    closeMoreMenu(false);
    closeViewer();
  } else if (ev.key === "ArrowLeft" && !pdf) move(-1);
  else if (ev.key === "ArrowRight" && !pdf) move(1);
  else if (ev.key === "+" || ev.key === "=") setZoom(zoomIn(presentFactor()));
  else if (ev.key === "-") setZoom(zoomOut(presentFactor()));
  else if (ev.key === "0") setZoom(null);
  else done = false;
  if (done) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }
}

export function viewerSessionKey(): string | null {
  return viewer?.sessionKey ?? null;
}

// Focus that leaves a modal viewer (a click elsewhere cannot reach the
// page under it, but a program can move focus) comes back to its stage.
function onFocusIn(ev: FocusEvent): void {
  const el = viewerEl();
  const t = ev.target as Node | null;
  if (!viewer || !el || !isModal(el) || !t || el.contains(t) || (t instanceof Element && t.closest(".ui-toast, .ui-toasts"))) return;
  el.querySelector<HTMLElement>(".md-stage")?.focus();
}

export function installViewer(): void {
  window.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocusIn, true);
  // The "More" menu closes on a press anywhere but in it or on its button.
  document.addEventListener(
    "pointerdown",
    (ev) => {
      const menu = menuEl();
      const t = ev.target as Element | null;
      if (menu && t && !menu.contains(t) && !t.closest?.("[data-md=more]")) closeMoreMenu(false);
    },
    true,
  );
  // The stage's own width is watched with the viewer; the window's resize
  // also covers a change of the device pixel ratio.
  window.addEventListener("resize", () => viewer && applyZoom());
  setLastResortOpener((req) =>
    commands.reviewOpenExternal(req.folder, req.line == null ? req.path.replace(/:\d+(?::\d+)?$/, "") : req.path, req.host),
  );
  registerFileOpener(150, (req) => {
    if (req.revision || !isMediaPath(req.path)) return false;
    openViewer(req);
    return true;
  });
}
