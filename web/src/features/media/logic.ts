// The media views' pure pieces: the facts and excerpts the core answers,
// picture addresses, tiles and cards per conversation item, sizes, zoom
// steps and PDF page widths, and the request caches.
import { isMediaFile } from "../../app/openers";
import type { AnswerOf } from "../../core/ipc";

// kind: "image", "svg" or "pdf".
export type MediaInfo = AnswerOf<"media_info">;

// kind: "image", "svg", "pdf", "text" or "file".
export type MediaExcerpt = AnswerOf<"media_excerpt">;

export interface MediaCandidate {
  path: string;
  at: number;
  via: "read" | "written" | "result" | "attached";
}

export const FILE_MANAGER = "Files";
export const ZOOM_STEPS = [0.1, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4, 6, 8];
export const TILE_WIDTH = 112;
export const TILE_GAP = 8;
export const CARD_LINES = 8;

export function isMediaPath(path: string): boolean {
  return isMediaFile(path);
}

export function isPdf(path: string): boolean {
  return /\.pdf$/i.test(path);
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function folderOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? (i === 0 ? "/" : "") : path.slice(0, i);
}

// The picture's address under the "cloudmedia" scheme.
export function mediaUrl(info: Pick<MediaInfo, "token" | "v">, extra = ""): string {
  return `cloudmedia://localhost/${info.token}?v=${encodeURIComponent(info.v)}${extra ? `&${extra}` : ""}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  const mb = bytes / 1048576;
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export function pagesText(pages: number | null): string {
  if (pages === null || pages === undefined) return "PDF";
  return pages === 1 ? "1 page" : `${pages} pages`;
}

// The short text of a tile that shows no picture.
export function offText(info: MediaInfo): string {
  if (info.missing) return "Gone";
  if (info.hidden) return "Withheld";
  if (info.too_large) return sizeText(info.size);
  return "No preview";
}

export function excerptOff(x: MediaExcerpt): string | null {
  if (x.missing) return "Gone";
  if (x.hidden) return "Withheld";
  return null;
}

// How many tiles of a row show in a width, and how many hide behind "+n".
// A row with room for one tile only shows that tile, with no "+n".
export function rowLayout(width: number, count: number): { shown: number; more: number } {
  const fit = Math.max(1, Math.floor((width + TILE_GAP) / (TILE_WIDTH + TILE_GAP)));
  if (count <= fit) return { shown: count, more: 0 };
  if (fit === 1) return { shown: 1, more: 0 };
  const shown = fit - 1;
  return { shown, more: count - shown };
}

// The note under a file card whose excerpt was cut, once all its lines show.
export function cutNote(lines: number, shown: number, truncated: boolean): string | null {
  return truncated && shown >= lines ? `The first ${lines} lines. Open shows the whole file.` : null;
}

export function moreTitle(n: number): string {
  return n === 1 ? "1 more file" : `${n} more files`;
}

export function zoomIn(factor: number): number {
  return ZOOM_STEPS.find((s) => s > factor + 0.001) ?? 8;
}

export function zoomOut(factor: number): number {
  const below = ZOOM_STEPS.filter((s) => s < factor - 0.001);
  return below.length ? below[below.length - 1] : 0.1;
}

export function wheelZoom(factor: number, deltaY: number): number {
  return Math.min(8, Math.max(0.1, factor * Math.exp(-deltaY / 300)));
}

// A PDF page's shown width and the width asked of the core.
export function pageShownWidth(stageWidth: number, zoom: number | null): number {
  return Math.max(160, Math.round(Math.min(stageWidth - 48, 980) * (zoom ?? 1)));
}

export function pageRequestWidth(shown: number, dpr: number): number {
  const w = Math.ceil((shown * dpr) / 200) * 200;
  return Math.min(2400, Math.max(200, w));
}

export interface ItemGroup {
  at: number;
  paths: string[];
  mine: boolean;
}

// Media tiles and file cards per display item.
export function groupCandidates(media: MediaCandidate[]): { tiles: Map<number, ItemGroup>; cards: Map<number, ItemGroup> } {
  const tiles = new Map<number, ItemGroup>();
  const cards = new Map<number, ItemGroup>();
  const mineOf = new Map<string, boolean>();
  for (const c of media) {
    const sort = isMediaPath(c.path) ? "m" : "f";
    const key = `${sort}${c.at}`;
    mineOf.set(key, (mineOf.get(key) ?? true) && c.via === "attached");
    const groups = sort === "m" ? tiles : cards;
    let g = groups.get(c.at);
    if (!g) groups.set(c.at, (g = { at: c.at, paths: [], mine: false }));
    if (g.paths.includes(c.path)) continue;
    if (sort === "f" && g.paths.length >= 6) continue;
    g.paths.push(c.path);
  }
  for (const [at, g] of tiles) {
    g.paths = [...g.paths.filter((p) => !isPdf(p)), ...g.paths.filter((p) => isPdf(p))].slice(0, 24);
    g.mine = mineOf.get(`m${at}`) ?? false;
  }
  for (const [at, g] of cards) g.mine = mineOf.get(`f${at}`) ?? false;
  return { tiles, cards };
}

// The session's media list, which the viewer pages through: its media
// candidates in their order, then the media among its artifacts, newest
// first, each path once.
// An artifact's path that is not absolute counts from the session's folder.
export function sessionMediaList(media: MediaCandidate[], artifacts: Array<{ path: string; ts: string }>, folder: string): string[] {
  const newest = [...artifacts].sort((a, b) => (a.ts < b.ts ? 1 : a.ts > b.ts ? -1 : 0));
  const paths = [...media.map((c) => c.path), ...newest.map((a) => resolveAgainst(folder, a.path))];
  return [...new Set(paths)].filter(isMediaPath);
}

// A Markdown file's text without its front matter: a first line "---" up to
// the next line "---", empty or with either line end.
const FRONT_MATTER = /^---\r?\n(?:[\s\S]*?\r?\n)?---[ \t]*(?:\r?\n|$)/;
export function withoutFrontMatter(path: string, text: string): string {
  if (!/\.(md|mdx|markdown)$/i.test(path)) return text;
  return text.replace(FRONT_MATTER, "");
}

const CODE_EXT = new Set(
  "rs ts tsx mts js jsx mjs cjs py rb go java kt swift c h cc cpp hpp cs php sh bash zsh sql lua scala dart vue svelte css scss html htm xml".split(
    " ",
  ),
);
export function isCodeFile(path: string): boolean {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 && CODE_EXT.has(name.slice(dot + 1).toLowerCase());
}

// A relative path of an opener request resolved against its folder.
export function resolveAgainst(folder: string, path: string): string {
  if (path.startsWith("/")) return path;
  return `${folder.replace(/\/+$/, "")}/${path.replace(/^\.\//, "")}`;
}

// A request cache: answers younger than 20 s are reused, failures dropped,
// at most 600 keys (the oldest goes first).
export class RequestCache<T> {
  private readonly map = new Map<string, { at: number; p: Promise<T> }>();
  constructor(
    private readonly ttl = 20000,
    private readonly max = 600,
    private readonly now: () => number = Date.now,
  ) {}
  get(key: string, ask: () => Promise<T>, force = false): Promise<T> {
    const hit = this.map.get(key);
    if (hit && !force && this.now() - hit.at < this.ttl) return hit.p;
    const p = ask();
    this.map.delete(key);
    this.map.set(key, { at: this.now(), p });
    p.catch(() => {
      if (this.map.get(key)?.p === p) this.map.delete(key);
    });
    while (this.map.size > this.max) this.map.delete(this.map.keys().next().value as string);
    return p;
  }
  size(): number {
    return this.map.size;
  }
}

export function requestKey(session: string | null, folder: string, path: string): string {
  return `${session ?? ""}\n${folder}\n${path}`;
}

// ------------------------------------------------------------------ viewer head

export interface HeadButton {
  id: string;
  label: string; // as the button names itself, e.g. "Previous (←)"
  disabled: boolean;
}

export interface MenuEntry {
  id: string;
  label: string;
  hint: string | null;
  disabled: boolean;
}

// A label that ends in a key in parentheses gives that key as its hint.
export function splitKeyHint(label: string): { label: string; hint: string | null } {
  const m = /^(.*\S)\s*\(([^()]{1,8})\)$/.exec(label);
  return m ? { label: m[1], hint: m[2] } : { label, hint: null };
}

// The "More" menu of a narrow viewer: the navigation and zoom buttons the
// narrow head hides, one group each, empty groups left out.
export function moreMenuGroups(groups: HeadButton[][]): MenuEntry[][] {
  return groups
    .filter((g) => g.length > 0)
    .map((g) =>
      g.map((b) => {
        const { label, hint } = splitKeyHint(b.label);
        return { id: b.id, label, hint, disabled: b.disabled };
      }),
    );
}

// The width under which the viewer's head folds its navigation and zoom
// buttons into "More".
export const NARROW_VIEWER = 560;

// Where Tab goes inside a focus trap: the next element, or the previous one
// with Shift, wrapping at the ends; from outside the list, the first (or
// the last with Shift).
export function trapTarget(count: number, at: number, back: boolean): number {
  if (count <= 0) return -1;
  if (at < 0) return back ? count - 1 : 0;
  return back ? (at - 1 + count) % count : (at + 1) % count;
}

// Where a viewer asks for a file's facts: the shown session's place when the
// request names no folder; else the request's folder, with the session's
// agent id only when that folder is the session's own (what its agent wrote
// is allowed there alone).
export function viewerPlace(
  shown: { cwd: string; host: string | null; session: string | null } | null,
  folder: string,
  host: string | null,
): { cwd: string; host: string | null; session: string | null } {
  if (shown && !folder) return { cwd: shown.cwd, host: shown.host, session: shown.session };
  return { cwd: folder, host, session: shown && folder === shown.cwd ? shown.session : null };
}
