// Answer pages in the conversation: cards in place of a whole HTML page or
// a Mermaid diagram an agent answered with (and of HTML files it named),
// and the viewer that shows one in a sandboxed frame with no network by
// default. Diagrams are drawn by the Mermaid library, loaded on first use.
import { esc } from "../../core/escape";
import { button, switchControl } from "../../ui/components";
import { icon } from "../../ui/icons";
import { markdownHtml } from "../../ui/markdown";
import { showToast } from "../../ui/toast";
import { answerPageSave, readPageFile, saveDialog } from "./commands";
import {
  DIAGRAM_MESSAGE,
  ESCAPE_MESSAGE,
  PageCache,
  acceptedSvg,
  diagramDocument,
  followsTheme,
  pageDocument,
  pageTitle,
  parsedMetaLeft,
  saveName,
  sizeText,
  splitAnswer,
  withError,
  withoutMetas,
  type AnswerPart,
  type DiagramLook,
} from "./logic";
import { cleanSvg } from "./svg_clean";

export const pages = new PageCache();

// The split of each answer, reused while its text and the turn's files are the same.
const parsed = new Map<string, { text: string; files: string; parts: AnswerPart[]; found: string[] }>();
const PARSED_AT_MOST = 512;

function splitOf(key: string, text: string, written: readonly string[]) {
  const files = written.join("\n");
  const had = parsed.get(key);
  if (had && had.text === text && had.files === files) return had;
  const s = splitAnswer(text, written);
  const entry = { text, files, parts: s.parts, found: s.files };
  parsed.delete(key);
  parsed.set(key, entry);
  if (parsed.size > PARSED_AT_MOST) parsed.delete(parsed.keys().next().value!);
  return entry;
}

type Place = { cwd: string; host: string | null };

function card(o: { kind: "page" | "diagram" | "file"; key: string; title: string; meta: string; path?: string; place?: Place }): string {
  const verb = o.kind === "page" ? "Open page" : o.kind === "diagram" ? "Open diagram" : "Open view";
  // A file card keeps where its conversation's files are read: its folder and computer.
  const where = o.place ? ` data-ap-cwd="${esc(o.place.cwd)}"${o.place.host ? ` data-ap-host="${esc(o.place.host)}"` : ""}` : "";
  return (
    `<button type="button" class="ap-card" data-ap-kind="${o.kind}" data-ap-key="${esc(o.key)}"${o.path ? ` data-ap-path="${esc(o.path)}"` : ""}${where}` +
    ` aria-label="${esc(`${verb}: ${o.title}, ${o.meta}`)}">` +
    `<span class="ap-card-i">${icon(o.kind === "diagram" ? "diagram" : "fileText", 18)}</span>` +
    `<span class="ap-card-b"><span class="ap-card-t">${esc(o.title)}</span><span class="ap-card-m muted">${esc(o.meta)}</span></span>` +
    `<span class="ap-card-a">${icon("chevronRight", 16)}</span></button>`
  );
}

const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) || "/" : "");
const nameOf = (path: string) => path.slice(path.lastIndexOf("/") + 1);

// The markup of an agent's answer with its pages, diagrams and files as
// cards; null when the answer is plain text.
export function answerMarkup(key: string, text: string, written: readonly string[], place: Place): string | null {
  const s = splitOf(key, text, written);
  if (s.parts.length === 1 && s.parts[0]!.kind === "md" && !s.found.length) return null;
  let out = "";
  for (const p of s.parts) {
    if (p.kind === "md") {
      if (p.text.trim()) out += `<div class="ap-md">${markdownHtml(p.text)}</div>`;
      continue;
    }
    const diagram = p.kind === "diagram";
    pages.put(p.key, { source: p.source, title: p.title, diagram });
    out +=
      card({ kind: p.kind, key: p.key, title: p.title, meta: diagram ? "Mermaid diagram" : `HTML page · ${sizeText(p.source.length)}` }) +
      `<details class="ap-src"><summary>Show source</summary><pre>${esc(p.source)}</pre></details>`;
  }
  for (const f of s.found)
    out += card({ kind: "file", key: `file:${f}`, title: nameOf(f), meta: folderOf(f) || "HTML file", path: f, place });
  return out;
}

// ------------------------------------------------------------------ the viewer

interface Viewer {
  key: string;
  title: string;
  meta: string;
  source: string | null;
  message: string | null;
  saveName: string;
  network: boolean;
  full: boolean;
  from: HTMLElement | null;
  expected: number;
  resets: number;
  held: boolean;
  diagram: boolean;
  svg: string | null; // null: not drawn yet; "": drawing failed
}

let viewer: Viewer | null = null;
let frame: HTMLIFrameElement | null = null;
let paneOf: () => HTMLElement | null = () => null;

export function setViewerPane(fn: () => HTMLElement | null): void {
  paneOf = fn;
}

// The Mermaid library as text, loaded once on first use.
let library: Promise<string> | null = null;
function loadLibrary(): Promise<string> {
  library ??= import("mermaid/dist/mermaid.min.js?raw").then((m) => m.default as string);
  library.catch(() => (library = null));
  return library;
}

function theme(): "light" | "dark" {
  const bg = getComputedStyle(document.body).backgroundColor;
  const m = /(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(bg);
  if (!m) return "light";
  const [r, g, b] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return 0.299 * r + 0.587 * g + 0.114 * b < 128 ? "dark" : "light";
}

// A colour of the interface as "rgb(r, g, b)", whatever space the web view
// writes it in: drawn on a pixel and read back.
// A translucent colour is read as it shows over `under`.
function rgbOf(color: string, under = "#ffffff"): string | null {
  const c = document.createElement("canvas");
  c.width = c.height = 1;
  const ctx = c.getContext("2d", { willReadFrequently: true });
  if (!ctx || !color) return null;
  ctx.fillStyle = under;
  ctx.fillRect(0, 0, 1, 1);
  ctx.fillStyle = "#010203";
  ctx.fillStyle = color;
  ctx.fillRect(0, 0, 1, 1);
  const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
  if (a === 0) return null;
  return `rgb(${r}, ${g}, ${b})`;
}

const familyName = (f: string) =>
  f
    .trim()
    .replace(/^["']|["']$/g, "")
    .toLowerCase();

// The faces behind the interface's font that a frame may use too: those
// made of fonts on this computer or carried as data (it loads nothing else).
function fontFaces(font: string): string {
  const names = new Set(font.split(",").map(familyName));
  let out = "";
  for (const sheet of document.styleSheets) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    for (const r of rules) {
      if (!(r instanceof CSSFontFaceRule) || !names.has(familyName(r.style.getPropertyValue("font-family")))) continue;
      if (/url\(/i.test(r.style.getPropertyValue("src").replace(/url\(\s*["']?data:[^)]*\)/gi, ""))) continue;
      out += r.cssText;
    }
  }
  return out;
}

function look(): DiagramLook {
  const probe = document.createElement("span");
  document.body.appendChild(probe);
  const raw = (v: string) => {
    probe.style.color = "";
    probe.style.color = `var(${v})`;
    return getComputedStyle(probe).color;
  };
  const background = rgbOf(raw("--surface-0"));
  const read = (v: string) => rgbOf(raw(v), background ?? "#ffffff");
  const colours = { background, text: read("--text-1"), line: read("--text-2"), accent: read("--accent"), surface: read("--surface-2") };
  probe.remove();
  const ok = Object.values(colours).every((c): c is string => c !== null);
  const font = getComputedStyle(document.body).fontFamily || "sans-serif";
  return { theme: theme(), font, faces: fontFaces(font), palette: ok ? (colours as DiagramLook["palette"]) : null };
}

function panel(): HTMLElement | null {
  return document.getElementById("ap-viewer");
}

function headMarkup(v: Viewer): string {
  const netLabel = v.network
    ? "Network allowed: the page can load from and send to the internet (https only)"
    : "Allow network: the page could then load from and send to the internet (https only)";
  return (
    button({ label: "Back", icon: "back", size: "sm", variant: "quiet", title: "Back (Esc)", data: { ap: "back" } }) +
    `<div class="ap-title"><b>${esc(v.title)}</b><span class="muted">${esc(v.meta)}</span></div>` +
    (v.diagram
      ? ""
      : `<label class="ap-net">${switchControl({ id: "ap-net", checked: v.network, label: netLabel })}<span class="muted" aria-hidden="true">${esc(netLabel)}</span></label>`) +
    button({ label: v.full ? "Back to the pane" : "Full size", size: "sm", variant: "quiet", data: { ap: "full" } }) +
    button({
      label: "Copy source",
      icon: "copy",
      size: "sm",
      variant: "quiet",
      title: v.diagram ? "Copy the Mermaid source" : undefined,
      data: { ap: "copy" },
      disabled: v.source === null,
    }) +
    button({
      label: "Save",
      icon: "download",
      size: "sm",
      title: v.diagram ? "Save the drawing as an SVG file" : "Save as an HTML file",
      data: { ap: "save" },
      disabled: v.source === null,
    })
  );
}

function message(text: string): void {
  const stage = panel()?.querySelector<HTMLElement>(".ap-stage");
  if (stage) stage.innerHTML = `<p class="ap-msg">${esc(text)}</p>`;
  frame = null;
}

// Whether the panel moved to another place.
function place(el: HTMLElement, v: Viewer): boolean {
  const pane = v.full ? null : paneOf();
  const host = pane ?? document.body;
  const moved = el.parentElement !== host;
  if (moved) {
    el.parentElement?.classList.remove("ap-host");
    host.appendChild(el);
  }
  host.classList.toggle("ap-host", !!pane);
  el.classList.toggle("is-in-pane", !!pane);
  if (pane) el.removeAttribute("aria-modal");
  else el.setAttribute("aria-modal", "true");
  // Over the window, Tab out of the frame's last element lands here and wraps to the head.
  const wrap = el.querySelector<HTMLElement>(".ap-wrap");
  if (pane) wrap?.removeAttribute("tabindex");
  else wrap?.setAttribute("tabindex", "0");
  return moved;
}

// The document goes in as srcdoc; the sandbox gives it an origin of its
// own, so it can reach neither this page nor its bridge.
function mountFrame(v: Viewer, doc: string, scheme: "light" | "dark"): void {
  const stage = panel()?.querySelector<HTMLElement>(".ap-stage");
  if (!stage || viewer !== v) return;
  const f = document.createElement("iframe");
  f.className = "ap-frame";
  f.setAttribute("sandbox", "allow-scripts");
  f.setAttribute("referrerpolicy", "no-referrer");
  f.title = v.title;
  f.dataset.scheme = scheme;
  f.addEventListener("load", onFrameLoad);
  v.expected = 1;
  f.srcdoc = doc;
  stage.replaceChildren(f);
  frame = f;
}

function onFrameLoad(ev: Event): void {
  const v = viewer;
  if (!v || ev.target !== frame) return;
  if (v.expected > 0) {
    v.expected--;
    return;
  }
  // One load more than expected: the page went elsewhere.
  v.resets++;
  panel()?.setAttribute("data-resets", String(v.resets));
  if (v.resets > 1) {
    showToast("The page keeps trying to go elsewhere and is not shown", undefined, { error: true });
    // Kept as the panel's message, so a change of theme does not show it again.
    v.message = "This page keeps trying to go elsewhere, so it is not shown. Copy source and Save still work.";
    message(v.message);
    return;
  }
  showToast("The page tried to go elsewhere and was put back");
  buildPage(v);
}

function buildPage(v: Viewer): void {
  if (v.source === null) return;
  const { text, held } = withoutMetas(v.source);
  const parsedLeft =
    !held &&
    parsedMetaLeft(
      new DOMParser().parseFromString(text.replace(/<noscript\b/gi, "<noembed").replace(/<\/noscript/gi, "</noembed"), "text/html"),
      text,
    );
  if (held || parsedLeft) {
    v.held = true;
    message("This page would send itself elsewhere as it opens, so it is not shown. Copy source and Save still work.");
    return;
  }
  const t = theme();
  mountFrame(v, pageDocument(text, { theme: t, network: v.network }), followsTheme(text) ? t : "light");
}

async function buildDiagram(v: Viewer): Promise<void> {
  if (v.source === null) return;
  message("Drawing the diagram…");
  let lib: string;
  try {
    lib = await loadLibrary();
  } catch (e) {
    if (viewer === v) message(withError("Could not start the diagram viewer", e));
    return;
  }
  if (viewer !== v) return;
  if (/<script/i.test(lib) || /<\/script/i.test(lib)) {
    message("The diagram viewer could not start. Copy source still works.");
    return;
  }
  v.svg = null;
  const l = look();
  mountFrame(v, diagramDocument(lib, v.source, v.title, l), l.theme);
}

function build(v: Viewer): void {
  if (v.message !== null) return message(v.message);
  if (v.diagram) void buildDiagram(v);
  else buildPage(v);
}

function drawViewer(): void {
  const v = viewer;
  if (!v) return;
  let el = panel();
  if (!el) {
    el = document.createElement("div");
    el.id = "ap-viewer";
    el.className = "ap-viewer";
    el.setAttribute("role", "dialog");
    el.innerHTML = `<div class="ap-head"></div><div class="ap-stage" tabindex="-1"></div><span class="ap-wrap"></span>`;
    wire(el);
  }
  // The head is drawn afresh and the panel may move: the control that had
  // the focus gets it back (the stage, for the frame).
  const had = document.activeElement instanceof HTMLElement && el.contains(document.activeElement) ? document.activeElement : null;
  const again = had && (had.id ? `#${CSS.escape(had.id)}` : had.dataset.ap ? `[data-ap="${had.dataset.ap}"]` : ".ap-stage");
  el.setAttribute("aria-label", v.title);
  const moved = place(el, v);
  el.querySelector<HTMLElement>(".ap-head")!.innerHTML = headMarkup(v);
  // A frame that moves loads its document again: it is built afresh, so
  // that load is not taken for the page going elsewhere.
  if (moved && frame) build(v);
  if (again) el.querySelector<HTMLElement>(again)?.focus();
}

function closeViewer(): void {
  const v = viewer;
  viewer = null;
  frame = null;
  const el = panel();
  el?.parentElement?.classList.remove("ap-host");
  el?.remove();
  if (v?.from?.isConnected) v.from.focus();
}

async function openCard(btn: HTMLElement): Promise<void> {
  closeViewer();
  const kind = btn.dataset.apKind;
  const key = btn.dataset.apKey ?? "";
  if (kind === "file") {
    const path = btn.dataset.apPath ?? "";
    const v: Viewer = base(key, nameOf(path), folderOf(path) || "HTML file", null, false, btn);
    viewer = v;
    drawViewer();
    try {
      const r = await readPageFile(btn.dataset.apCwd ?? "", btn.dataset.apHost ?? null, path);
      if (viewer !== v) return;
      if (r.refused) v.message = r.note || "Ondrel refused this file.";
      else if (r.too_large) v.message = "This page is too large to show.";
      else if (r.binary || r.not_utf8 || typeof r.text !== "string") v.message = "This file is not a text page.";
      else {
        v.source = r.text;
        const t = pageTitle(r.text);
        if (t !== "Page") v.title = t;
        v.meta = path;
        v.saveName = saveName(v.title, false);
      }
    } catch (e) {
      if (viewer !== v) return;
      v.message = withError("Could not read the page", e);
    }
    drawViewer();
    build(v);
    return;
  }
  const hit = pages.get(key);
  const diagram = kind === "diagram";
  const v = hit
    ? base(key, hit.title, diagram ? "Mermaid diagram" : `HTML page · ${sizeText(hit.source.length)}`, hit.source, diagram, btn)
    : base(key, diagram ? "Diagram" : "Page", "", null, diagram, btn);
  if (!hit) v.message = `This ${diagram ? "diagram" : "page"} is no longer loaded. Scroll to its answer again.`;
  viewer = v;
  drawViewer();
  build(v);
  panel()?.querySelector<HTMLElement>(".ap-stage")?.focus();
}

function base(key: string, title: string, meta: string, source: string | null, diagram: boolean, from: HTMLElement): Viewer {
  return {
    key,
    title,
    meta,
    source,
    message: null,
    saveName: saveName(title, diagram),
    network: false,
    full: false,
    from,
    expected: 0,
    resets: 0,
    held: false,
    diagram,
    svg: null,
  };
}

async function save(v: Viewer): Promise<void> {
  if (v.source === null) return;
  let text = v.source;
  if (v.diagram) {
    if (v.svg === null) return showToast("The diagram is still being drawn");
    if (v.svg === "")
      return showToast("This diagram could not be drawn, so there is nothing to save. Copy source still works.", undefined, {
        error: true,
      });
    const clean = cleanSvg(v.svg);
    if (clean === null) return showToast("This drawing could not be saved. Copy source still works.", undefined, { error: true });
    text = clean;
  }
  const failed = (e: unknown) =>
    showToast(withError(v.diagram ? "Could not save the diagram" : "Could not save the page", e), undefined, { error: true });
  let path: string | null;
  try {
    path = await saveDialog(
      v.diagram ? "Save the drawing" : "Save the page",
      v.saveName,
      v.diagram ? { name: "SVG image", extensions: ["svg"] } : { name: "HTML page", extensions: ["html", "htm"] },
    );
  } catch (e) {
    return failed(e);
  }
  // A cancelled dialog ends quietly.
  if (!path) return;
  try {
    await answerPageSave(path, text);
    showToast(`Saved ${nameOf(path)}`);
  } catch (e) {
    failed(e);
  }
}

function wire(el: HTMLElement): void {
  el.querySelector(".ap-wrap")!.addEventListener("focus", () => el.querySelector<HTMLElement>("[data-ap=back]")?.focus());
  el.addEventListener("click", (ev) => {
    const v = viewer;
    const btn = (ev.target as Element).closest<HTMLButtonElement>("button");
    if (!v || !btn || btn.disabled) return;
    if (btn.id === "ap-net") {
      v.network = !v.network;
      drawViewer();
      if (!v.held && v.resets <= 1 && v.message === null) {
        buildPage(v);
        showToast(v.network ? "This page may now load from and send to the internet (https only)" : "This page is offline again");
      }
      return;
    }
    const act = btn.dataset.ap;
    if (act === "back") closeViewer();
    else if (act === "full") {
      v.full = !v.full;
      drawViewer();
    } else if (act === "copy" && v.source !== null) {
      const src = v.source;
      navigator.clipboard.writeText(src).then(
        () => showToast("Source copied"),
        (e: unknown) => showToast(withError("Could not copy the source", e), undefined, { error: true }),
      );
    } else if (act === "save") void save(v);
  });
  el.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !ev.metaKey && !ev.ctrlKey && !ev.altKey) {
      ev.preventDefault();
      closeViewer();
      return;
    }
    // In full size the focus stays inside the panel.
    if (ev.key !== "Tab" || el.getAttribute("aria-modal") !== "true") return;
    const all = [...el.querySelectorAll<HTMLElement>("button:not([disabled]), iframe, [tabindex='-1'].ap-stage")].filter(
      (x) => x.getClientRects().length,
    );
    if (!all.length) return;
    const first = all[0]!;
    const last = all[all.length - 1]!;
    if (ev.shiftKey && document.activeElement === first) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && document.activeElement === last) {
      ev.preventDefault();
      first.focus();
    }
  });
}

function onMessage(ev: MessageEvent): void {
  const v = viewer;
  if (!v || !frame || ev.source !== frame.contentWindow || ev.origin !== "null") return;
  if (ev.data === ESCAPE_MESSAGE) return closeViewer();
  if (v.diagram && ev.data && typeof ev.data === "object" && (ev.data as { type?: unknown }).type === DIAGRAM_MESSAGE) {
    const svg = acceptedSvg((ev.data as { svg?: unknown }).svg);
    if (svg !== null) v.svg = svg;
    // The drawing's state, for the panel's readers.
    panel()?.setAttribute("data-drawn", v.svg ? "yes" : v.svg === "" ? "failed" : "");
  }
}

export function installViewer(): void {
  window.addEventListener("message", onMessage);
  document.addEventListener("click", (ev) => {
    const btn = (ev.target as Element | null)?.closest?.<HTMLElement>(".ap-card");
    if (btn) void openCard(btn);
  });
  // Escape with the focus nowhere in particular closes it too.
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && viewer && (document.activeElement === document.body || !document.activeElement)) closeViewer();
  });
  // The viewer closes when its card leaves the conversation; a change of
  // theme draws a diagram (or a page that follows it) again.
  new MutationObserver(() => {
    const v = viewer;
    if (v?.from && !v.from.isConnected) {
      const again = document.querySelector<HTMLElement>(`.ap-card[data-ap-key="${CSS.escape(v.key)}"]`);
      if (again) v.from = again;
      else closeViewer();
    }
  }).observe(document.body, { childList: true, subtree: true });
  const themeChanged = () => {
    const v = viewer;
    if (v && v.message === null && (v.diagram || (v.source !== null && followsTheme(v.source)))) build(v);
  };
  new MutationObserver(themeChanged).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  // Under "auto" the interface follows the system's appearance.
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (document.documentElement.dataset.theme === "auto") themeChanged();
  });
}
