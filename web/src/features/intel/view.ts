// The knowledge entry sheet: an entry's linked entries, anchors, tasks and
// docs as a list ("Linked") or a map ("Map"), opened from a knowledge row;
// files open as a preview inside the sheet, with Back.
import { openFileRequest } from "../../app/openers";
import { onAccountChange } from "../account_scope/scope";
import { esc } from "../../core/escape";
import { badge, button, list, row, segmented } from "../../ui/components";
import { emptyLine, loadingLine } from "../../ui/notices";
import { listStep } from "../../ui/roving";
import { toast } from "../../ui/toast";
import { openDocsView } from "../docs";
import { factId } from "../knowledge/logic";
import { knowledgeCache, placeOf } from "../knowledge/view";
import { knowledgeAnchorFile, type AnchorPreview } from "./commands";
import { graphClient, projectGraphs } from "./graph_store";
import { entryActionsMarkup, fileToolsMarkup, runEntryAction, runFileTool } from "./intel_view";
import {
  anchorFocusLine,
  anchorFolderText,
  clipLabel,
  EMPTY_LINKED,
  isConflicting,
  linkedGroups,
  MAP_H,
  MAP_W,
  mapLayout,
  MORE_LINKS,
  nodeBadge,
  nodeIcon,
  nodeTitle,
  graphMissing,
  graphReason,
  graphRoot,
  graphTruncated,
  type GraphNode,
  type RelationGraph,
} from "./graph_logic";

type Page = { kind: "entry"; id: string } | { kind: "file"; path: string; symbol?: string };

let dialog: HTMLDialogElement | null = null;
let folder = "";
let stack: Page[] = [];
let show: "linked" | "map" = "linked";
let graph: RelationGraph | null = null;
let preview: AnchorPreview | null = null;

function sheet(): HTMLDialogElement {
  if (dialog) return dialog;
  dialog = document.createElement("dialog");
  dialog.id = "kg-sheet";
  dialog.className = "kg-sheet";
  dialog.addEventListener("click", onClick);
  // Escape is taken before the dialog sees it (onSheetEscape).
  dialog.addEventListener("cancel", (ev) => ev.preventDefault());
  document.body.appendChild(dialog);
  return dialog;
}

function shortName(p: string): string {
  return p.split("/").filter(Boolean).pop() ?? p;
}

// An entry as a project's knowledge list gives it, when it is loaded.
function listedIn(project: string, id: string): { text: string; status: string } | undefined {
  const k = knowledgeCache.get(project)?.k;
  return k && "facts" in k ? k.facts.find((f) => factId(f) === id) : undefined;
}

const listedFact = (id: string) => listedIn(folder, id);

function linkedMarkup(g: RelationGraph): string {
  const groups = linkedGroups(g);
  if (!groups.length) return emptyLine(EMPTY_LINKED) + (graphTruncated(g) ? emptyLine(MORE_LINKS) : "");
  const blocks = groups.map((grp) => {
    const rows = grp.nodes.map((n) => {
      const b = nodeBadge(n, listedFact(n.id)?.status);
      return row({
        title: nodeTitle(n),
        icon: nodeIcon(n),
        trail: b ? badge({ label: b.label, tone: b.warn ? "warn" : "neutral" }) : "",
        data: { "kg-node": n.id },
      });
    });
    return `<h3 class="kg-group">${esc(grp.label)}</h3>` + list({ rows, label: grp.label });
  });
  return blocks.join("") + (graphTruncated(g) ? `<p class="muted">${esc(MORE_LINKS)}</p>` : "");
}

function mapMarkup(g: RelationGraph, captionTail = ""): string {
  const m = mapLayout(g);
  const cx = MAP_W / 2;
  const cy = MAP_H / 2;
  const mark = (n: GraphNode, x: number, y: number, cls: string) =>
    `<g class="kg-mark ${cls}${isConflicting(n) ? " kg-conflict" : ""}" data-kg-node="${esc(n.id)}" tabindex="0" role="button">` +
    `<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="6"></circle>` +
    `<text x="${x.toFixed(1)}" y="${(y + 18).toFixed(1)}">${esc(clipLabel(n.label))}</text></g>`;
  let lines = "";
  let marks = "";
  for (const f of m.first) {
    lines += `<line class="${f.rel === "contradicts" ? "kg-contra" : ""}" x1="${cx}" y1="${cy}" x2="${f.x.toFixed(1)}" y2="${f.y.toFixed(1)}"></line>`;
    marks += mark(f.node, f.x, f.y, "kg-first");
    for (const c of f.children) {
      lines += `<line class="${c.rel === "contradicts" ? "kg-contra" : ""}" x1="${f.x.toFixed(1)}" y1="${f.y.toFixed(1)}" x2="${c.x.toFixed(1)}" y2="${c.y.toFixed(1)}"></line>`;
      marks += mark(c.node, c.x, c.y, "kg-second");
    }
    if (f.marker)
      marks += `<g class="kg-more" data-kg-more="1" tabindex="0" role="button"><text x="${f.marker.x.toFixed(1)}" y="${f.marker.y.toFixed(1)}">+${f.marker.more}<title>${f.marker.more} more links</title></text></g>`;
  }
  const root = m.root ? mark(m.root, cx, cy, "kg-root") : "";
  return (
    `<svg class="kg-map" viewBox="0 0 ${MAP_W} ${MAP_H}" role="group" aria-label="Knowledge map">${lines}${marks}${root}</svg>` +
    `<p class="muted kg-caption">${esc(m.caption + captionTail)}</p>`
  );
}

function entryBody(): string {
  if (!graph) return loadingLine("Checking…");
  if (!graph.ok)
    return (
      `<p>Links unknown: Ondrel did not answer.</p><p class="muted">${esc(graphReason(graph))}</p>` +
      `<button class="btn" data-kg-retry="1">Try again</button>`
    );
  if (graphMissing(graph)) return emptyLine("Ondrel has no entry with this id.");
  const root = graph.nodes.find((n) => n.id === graphRoot(graph!));
  const warn =
    root?.review === "gone" ? "The code it rests on is gone." : root?.review === "to_verify" ? "The code it rests on changed." : "";
  const entryId = (stack.at(-1) as { id: string }).id;
  const listed = listedFact(entryId);
  const status = listed?.status ?? (root?.status && root.status !== "local" ? root.status : "");
  const head =
    `<h2 class="kg-heading">${esc(listed?.text ?? (root?.kind === "fact" ? root.label : entryId))}</h2>` +
    (status ? badge({ label: status, tone: status === "conflicting" ? "warn" : "neutral" }) : "") +
    (warn ? `<p class="kg-warn">${esc(warn)}</p>` : "");
  const tabs = segmented({
    id: "kg-show",
    label: "Show",
    size: "sm",
    active: show,
    items: [
      { id: "linked", label: "Linked" },
      { id: "map", label: "Map" },
    ],
  });
  const id = (stack.at(-1) as { id: string }).id;
  return (
    head +
    entryActionsMarkup(folder, id, draw) +
    tabs +
    `<div class="kg-body">${show === "linked" ? linkedMarkup(graph) : mapMarkup(graph)}</div>`
  );
}

function fileHead(page: { path: string; symbol?: string }): string {
  const title = shortName(page.path) + (page.symbol ? ` · ${page.symbol}` : "");
  const where = anchorFolderText(preview?.path ?? page.path);
  return `<h2 class="kg-heading">${esc(title)}</h2>` + (where ? `<p class="muted kg-where">${esc(where)}</p>` : "");
}

function fileBody(page: { path: string; symbol?: string }): string {
  if (!preview) return fileHead(page) + loadingLine();
  if (!preview.ok)
    return (
      fileHead(page) +
      `<p>No preview: Ondrel did not answer.</p><p class="muted">${esc(preview.reason ?? "")}</p>` +
      `<button class="btn" data-kg-retry="1">Try again</button>`
    );
  if (preview.content === undefined) return fileHead(page) + emptyLine("No preview.");
  const lines = preview.content.split("\n");
  if (lines.at(-1) === "") lines.pop();
  const hit = anchorFocusLine(lines, page.symbol);
  const numbered = lines
    .map((l, i) => {
      const row = `<span class="kg-ln">${i + 1}</span>${esc(l)}`;
      return i + 1 === hit ? `<span class="kg-hit" data-kg-line="${i + 1}">${row}</span>` : row;
    })
    .join("\n");
  return (
    fileHead(page) +
    `<div class="in-entry-acts">${button({ label: "Open in editor", size: "sm", data: { "kg-open": String(hit ?? "") } })}` +
    `${button({ label: "Copy path", size: "sm", variant: "quiet", data: { "kg-copy": "1" } })}</div>` +
    fileToolsMarkup(page.path) +
    `<pre class="kg-file">${numbered}</pre>`
  );
}

// Opens the previewed file in the editor at the picked line and closes the
// sheet; or copies its path.
function fileAction(t: Element): boolean {
  const page = stack.at(-1);
  if (page?.kind !== "file") return false;
  const path = preview?.path ?? page.path;
  const open = t.closest<HTMLElement>("[data-kg-open]");
  if (open) {
    const line = Number(open.dataset.kgOpen) || null;
    openFileRequest({ folder, host: placeOf(folder).host, path, line, from: "knowledge" }).then(
      () => dialog?.close(),
      (err: unknown) => toast(`Could not open the file: ${err instanceof Error ? err.message : String(err)}`, { error: true }),
    );
    return true;
  }
  if (t.closest("[data-kg-copy]")) {
    void navigator.clipboard?.writeText(path);
    return true;
  }
  return false;
}

function draw(): void {
  const d = sheet();
  const page = stack.at(-1);
  if (!page) return;
  const back = stack.length > 1 ? `<button class="btn" data-kg-back="1">Back</button>` : "";
  d.innerHTML =
    `<div class="kg-top"><h1>Knowledge · ${esc(shortName(folder))}</h1>${back}<button class="btn" data-kg-close="1">Close</button></div>` +
    `<section class="kg-panel" aria-label="Knowledge entry">${page.kind === "entry" ? entryBody() : fileBody(page)}</section>`;
  d.querySelector(".kg-hit")?.scrollIntoView({ block: "center" });
}

// Counts the sheet's loads: only the newest one draws its answer, so an
// older call that answers late (one sent before the account changed) does
// not cover a newer one.
let loads = 0;

async function load(force = false): Promise<void> {
  const page = stack.at(-1);
  if (!page) return;
  const n = ++loads;
  const newest = () => n === loads && stack.at(-1) === page;
  if (page.kind === "entry") {
    graph = null;
    draw();
    const g = await graphClient.related(folder, page.id, 2, force);
    if (newest()) {
      graph = g;
      draw();
    }
    return;
  }
  preview = null;
  draw();
  const p = await knowledgeAnchorFile({ ...placeOf(folder), path: page.path }).catch((e: unknown): AnchorPreview => ({
    ok: false,
    reason: e instanceof Error ? e.message : String(e),
  }));
  if (newest()) {
    preview = p;
    draw();
  }
}

function openNode(id: string): void {
  const n = graph?.nodes.find((x) => x.id === id);
  if (!n) return;
  if (n.kind === "fact") stack.push({ kind: "entry", id: n.id });
  else return openOther(n);
  void load();
}

// A node that is not an entry: a file's preview in the sheet, a task's
// notice, a documentation page in the Docs view.
function openOther(n: GraphNode): void {
  if ((n.kind === "file" || n.kind === "symbol") && n.path) {
    stack.push({ kind: "file", path: n.path, symbol: n.symbol });
    const d = sheet();
    if (!d.open) d.showModal();
    void load();
  } else if (n.kind === "task" && n.number !== undefined) toast(`Task #${n.number}: open it in Project › Tasks.`);
  else if (n.kind === "doc" && n.page) {
    dialog?.close();
    openDocsView(folder, n.page);
  }
}

function goBack(): void {
  stack.pop();
  void load();
}

// Escape goes back one page at a time and closes the sheet from its first;
// the view behind does not see it. A dialog or menu over the sheet takes
// it first.
function onSheetEscape(ev: KeyboardEvent): void {
  if (ev.key !== "Escape" || ev.defaultPrevented || !dialog?.open) return;
  if (document.querySelector(".ui-veil, .ui-menu:not(.is-inline)")) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (stack.length > 1) goBack();
  else dialog.close();
}

function onClick(ev: Event): void {
  const t = ev.target as Element;
  if (t.closest("[data-kg-close]")) return dialog?.close();
  if (t.closest("[data-kg-back]")) return goBack();
  if (t.closest("[data-kg-retry]")) return void load(true);
  if (fileAction(t)) return;
  const tool = t.closest<HTMLElement>("[data-in-file]");
  if (tool && runFileTool(folder, tool)) return dialog?.close();
  const act = t.closest<HTMLElement>("[data-in-entry]");
  const acted = folder;
  // After a change the sheet, when it still shows that folder, reads its
  // entry afresh so that the change shows at once.
  const again = () => {
    if (dialog?.open && folder === acted) void load(true);
  };
  if (act && runEntryAction(act, again)) return;
  const seg = t.closest<HTMLElement>("#kg-show [data-id]");
  if (seg?.dataset.id === "linked" || seg?.dataset.id === "map") {
    show = seg.dataset.id;
    return draw();
  }
  if (t.closest("[data-kg-more]")) {
    show = "linked";
    return draw();
  }
  const node = t.closest<HTMLElement>("[data-kg-node]");
  if (node?.dataset.kgNode) openNode(node.dataset.kgNode);
}

// ------------------------------------------------------------------ the project map

const centres = new Map<string, string>();
// The list's filter each project's map was last drawn under.
const filters = new Map<string, string>();
// Maps to read afresh (their "Try again"), by folder and centre.
const forced = new Set<string>();
let mapRedraw: () => void = () => undefined;

// The Knowledge tab's "Map": the entries of the list around one centre.
export function projectMapMarkup(
  project: string,
  facts: Array<{ text: string; id: string | null }>,
  redraw: () => void,
  filter = "",
): string {
  mapRedraw = redraw;
  // Another filter: the centre goes back to the first listed entry.
  if (filters.get(project) !== filter) centres.delete(project);
  filters.set(project, filter);
  if (!facts.length) return emptyLine("Nothing to map.");
  const ids = facts.filter((f) => f.id);
  if (!ids.length) return emptyLine("These entries have no id to map.");
  // The centre stays where a click put it, listed or not.
  const centre = centres.get(project) ?? ids[0]!.id!;
  const key = `${project}\n${centre}`;
  const g = projectGraphs.get(key);
  // Every draw asks the shared client: within its half minute it hands back
  // the graph already drawn; a newer one is drawn when it comes.
  void graphClient.related(project, centre, 2, forced.delete(key)).then((got) => {
    if (projectGraphs.get(key) === got) return;
    projectGraphs.set(key, got);
    mapRedraw();
  });
  if (!g) return loadingLine("Checking…");
  const root = g.nodes.find((n) => n.id === graphRoot(g));
  const text = ids.find((f) => f.id === centre)?.text ?? listedIn(project, centre)?.text ?? (root?.kind === "fact" ? root.label : centre);
  const head =
    `<div class="kg-centre"><span class="muted">The entry in the middle</span> <strong>${esc(text)}</strong> ` +
    `<button class="btn" data-kn-entry="${esc(centre)}">Details</button></div>`;
  let body: string;
  if (!g.ok)
    body =
      `<p>Links unknown: Ondrel did not answer.</p><p class="muted">${esc(graphReason(g))}</p>` +
      `<button class="btn" data-kg-map-retry="1">Try again</button>`;
  else if (graphMissing(g)) body = emptyLine("Ondrel has no entry with this id.");
  else body = mapMarkup(g, " · Click an entry to center it.");
  return `<div class="kg-project-map" data-kg-centre="${esc(centre)}">${head}${body}</div>`;
}

// A click on the project map: an entry becomes the centre, other nodes
// open, "+n" opens the centre's sheet. True when it was the map's.
function onProjectMapClick(ev: Event): void {
  const t = ev.target as Element;
  const map = t.closest<HTMLElement>(".kg-project-map");
  const project = map?.closest<HTMLElement>("[data-project]")?.dataset.project;
  if (!map || !project) return;
  const centre = map.dataset.kgCentre ?? "";
  const g = projectGraphs.get(`${project}\n${centre}`);
  if (t.closest("[data-kg-map-retry]")) {
    projectGraphs.delete(`${project}\n${centre}`);
    forced.add(`${project}\n${centre}`);
    return mapRedraw();
  }
  if (t.closest("[data-kg-more]")) return openEntrySheet(project, centre);
  const id = t.closest<HTMLElement>("[data-kg-node]")?.dataset.kgNode;
  const n = id ? g?.nodes.find((x) => x.id === id) : undefined;
  if (!n) return;
  if (n.kind === "fact") {
    centres.set(project, n.id);
    return mapRedraw();
  }
  folder = project;
  stack = [];
  graph = g ?? null;
  openOther(n);
}

// Opens the sheet of one entry of a project folder.
export function openEntrySheet(project: string, id: string): void {
  folder = project;
  stack = [{ kind: "entry", id }];
  show = "linked";
  const d = sheet();
  if (!d.open) d.showModal();
  void load();
}

// A click on a knowledge row that names an entry, inside a block that names
// its project, opens that entry's sheet.
export function installEntrySheet(): void {
  document.addEventListener("click", onProjectMapClick);
  document.addEventListener("keydown", onMapKey);
  document.addEventListener("keydown", onSheetEscape, true);
  // Another account knows other links: nothing read is kept, and what is
  // shown is read again.
  onAccountChange(() => {
    graphClient.clear();
    projectGraphs.clear();
    if (dialog?.open) void load();
    mapRedraw();
  });
}

// Arrow keys, Home and End move between a map's nodes; Enter and Space
// open the focused one as a click does.
function onMapKey(ev: KeyboardEvent): void {
  const t = ev.target as Element | null;
  const mark = t?.closest?.<SVGGElement>(".kg-map .kg-mark, .kg-map .kg-more");
  if (!mark) return;
  if (ev.key === "Enter" || ev.key === " ") {
    ev.preventDefault();
    mark.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    return;
  }
  const marks = [...mark.closest(".kg-map")!.querySelectorAll<SVGGElement>(".kg-mark, .kg-more")];
  const at = marks.indexOf(mark);
  const next = listStep(ev.key, at, marks.length);
  if (next < 0) return;
  ev.preventDefault();
  marks[next]!.focus();
}
