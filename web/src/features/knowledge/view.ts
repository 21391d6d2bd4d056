// A project's knowledge in the interface: one answer per project kept 60
// seconds and marked stale by the daemon's "knowledge_changed", the
// Knowledge panel in a session's inspector, and the project view's
// Knowledge tab with its Entries and Sources.
import "./view.css";

import { nav, navigate, projectTabCounts, projectTabShown, projectTabStrip, requestRender } from "../../app/frame";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { live, ws } from "../../app/state";
import { attrs, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { errorSentence } from "../../core/errors";
import { badge, button, list, row, searchField, sectionHeading, segmented } from "../../ui/components";
import { emptyState, errorLine, loadingLine, onRetry } from "../../ui/notices";
import { companionMissing, missingCompanionNotice, onInstallPanel } from "../companion/view";
import { sessionLifecycle } from "../sessions/view";
import { hostProjects, probes } from "../sessions/hosts";
import { placeOfFolder } from "../sessions/logic";
import { toast } from "../../ui/toast";
import * as commands from "./commands";
import {
  changedRoot,
  entriesFoot,
  factIcon,
  factId,
  factLine,
  factTooltip,
  filterFacts,
  KINDS,
  knowledgeSources,
  sourceLine,
  sourcesFoot,
  kindLabel,
  knowledgeCount,
  knowledgeReason,
  normRoot,
  nothingLeftText,
  panelFacts,
  timeOf,
  type Fact,
  type KnowledgeAnswer,
} from "./logic";

const LIFE = 60_000;

interface Entry {
  at: number;
  busy: boolean;
  k?: KnowledgeAnswer;
}

export const knowledgeCache = new Map<string, Entry>();
const stale = new Set<string>();
// The request under way for a project, so that a caller asking while one is
// out waits for its answer.
const underWay = new Map<string, Promise<void>>();

// The place command calls pass for a folder: on the host a session there
// or its project runs on, else this computer.
export function placeOf(folder: string): { cwd: string; host: string | null } {
  const projects = hostProjects();
  return placeOfFolder(
    folder,
    ws.state.sessions.map((x) => ({
      cwd: typeof x.cwd === "string" ? x.cwd : "",
      ...(typeof x.host === "string" && x.host ? { host: x.host } : {}),
      ...(typeof x.rcwd === "string" && x.rcwd ? { rcwd: x.rcwd } : {}),
    })),
    projects,
    projects.flatMap((p) => (p.runsOn ? [{ alias: p.runsOn }] : [])),
    (alias) => probes.get(alias)?.home ?? undefined,
  );
}

export async function loadKnowledge(project: string, force = false): Promise<void> {
  let entry = knowledgeCache.get(project);
  if ((!entry || !entry.busy) && stale.has(project)) {
    stale.delete(project);
    force = true;
  }
  if (entry?.busy) return underWay.get(project);
  if (!force && entry?.k && Date.now() - entry.at < LIFE) return;
  entry = { at: entry?.at ?? 0, busy: true, ...(entry?.k ? { k: entry.k } : {}) };
  knowledgeCache.set(project, entry);
  const epoch = accountEpoch();
  const request = (async () => {
    let answer: KnowledgeAnswer;
    try {
      answer = await commands.projectKnowledge({ ...placeOf(project), force });
    } catch (e) {
      answer = { ok: false, reason: e instanceof Error ? e.message : String(e), facts: [] };
    }
    // Read for an account that is no longer signed in: the reset dropped it.
    if (epoch !== accountEpoch()) return;
    // A change reported while this read ran leaves the entry stale: the next draw reads again.
    knowledgeCache.set(project, { at: stale.has(project) ? 0 : Date.now(), busy: false, k: answer });
    redraw(project);
    // Every tab of the project carries the count, not only Knowledge.
    if (project === nav.project && noteTabCount(project) && projectTabShown() !== "knowledge") requestRender();
  })();
  underWay.set(project, request);
  try {
    await request;
  } finally {
    if (underWay.get(project) === request) underWay.delete(project);
  }
}

// Another account sees other knowledge: what was read is forgotten and the
// panel reads it again. The stale marks stay: a project marked before the
// change is still read with force.
onAccountChange(() => {
  knowledgeCache.clear();
  underWay.clear();
  requestRender();
});

export function markKnowledgeStale(root: string | null): void {
  const want = root === null ? null : normRoot(root);
  for (const [project, entry] of knowledgeCache)
    if (want === null || normRoot(project) === want) {
      stale.add(project);
      entry.at = 0;
    }
  redraw(null);
}

function redraw(project: string | null): void {
  if (nav.view === "session") drawKnowledgePanel();
  if (nav.view === "project" && (project === null || nav.project === project)) drawProjectView();
}

function wantFresh(project: string, projectView: boolean): Entry | undefined {
  const entry = knowledgeCache.get(project);
  if (!entry || (Date.now() - entry.at >= LIFE && !(projectView && entry.busy))) void loadKnowledge(project);
  return knowledgeCache.get(project);
}

// The project's Knowledge tab, on its Entries view.
export function openProjectKnowledge(project: string): void {
  nav.project = project;
  nav.projectTab = "knowledge";
  knView = "entries";
  navigate("project");
  drawProjectView();
}

// ------------------------------------------------------------------ the session's panel

function factRow(f: Fact, data: Record<string, string>): string {
  const at = timeOf(f.updated);
  return row({
    title: f.text,
    sub: factLine(f),
    icon: factIcon(f),
    kind: "page",
    wrap: true,
    data,
    ...(at === null ? {} : { meta: at }),
  }).replace(/^<(button|div)/, (m) => `${m} title="${esc(factTooltip(f))}"`);
}

function panelBlock(): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById("insp-knowledge");
  if (!el) {
    el = document.createElement("section");
    el.id = "insp-knowledge";
    el.className = "kn-panel";
    pad.append(el);
    el.addEventListener("click", (ev) => {
      const go = (ev.target as Element).closest<HTMLElement>("[data-kn-open]");
      if (go?.dataset.knOpen) openProjectKnowledge(go.dataset.knOpen);
    });
  }
  return el;
}

let panelDrawn = "";

export function drawKnowledgePanel(): void {
  const el = panelBlock();
  if (!el) return;
  const s = nav.view === "session" ? ws.state.sessions.find((x) => x.id === nav.selected) : undefined;
  const project = s && s.queen !== true && typeof s.cwd === "string" && s.cwd ? s.cwd : null;
  if (!project || !hasBridge()) {
    el.hidden = true;
    el.innerHTML = panelDrawn = "";
    return;
  }
  const entry = wantFresh(project, false);
  const k = entry?.k;
  let html: string;
  if (!k) html = sectionHeading({ label: "Knowledge" }) + loadingLine("Checking…");
  else if (!k.ok || !k.facts.length) html = "";
  else {
    const n = knowledgeCount(k);
    const c = k.counts?.conflicting ?? 0;
    const rows = panelFacts(k.facts).map((f) => factRow(f, { "kn-open": project }));
    html =
      `<div class="kn-head">${sectionHeading({ label: "Knowledge", count: n })}` +
      (c > 0 ? badge({ label: `${c} conflicting`, tone: "warn", title: "Contested entries in this project" }) : "") +
      `</div>` +
      (rows.length ? list({ rows, label: "Knowledge" }) : `<p class="muted">Only measured entries so far.</p>`) +
      `<div class="kn-foot">${button({ label: "View all in project", size: "sm", variant: "quiet", data: { "kn-open": project } })}</div>`;
  }
  el.hidden = html === "";
  if (panelDrawn !== html) {
    panelDrawn = html;
    el.innerHTML = html;
    const count = el.querySelector<HTMLElement>(".ui-sec-c");
    if (count && k) count.title = `${knowledgeCount(k)} entries known in this project`;
  }
}

// ------------------------------------------------------------------ the project view

let section: HTMLElement | null = null;
let pageDrawn = "";
// Extra buttons of the tools row (the intelligence view's "New entry"), and
// the relation map shown for "Show as: Map".
let extraTools: (project: string) => string = () => "";
// `filter` names the list's filter, so the map knows when it changed.
type MapView = (project: string, facts: Array<{ text: string; id: string | null }>, redraw: () => void, filter: string) => string;
let mapView: MapView | null = null;
let showAs = "list";
export function setKnowledgeTools(f: (project: string) => string, map?: MapView): void {
  extraTools = f;
  if (map) mapView = map;
}
let filter = "";
let kind = "all";
let knView: "entries" | "sources" = "entries";
// The project the tab's choices belong to: another project starts afresh.
let choicesOf: string | null = null;

function tabCount(k: KnowledgeAnswer | undefined): string {
  const n = knowledgeCount(k);
  return n > 0 ? ` <span class="kn-tab-c">${n}</span>` : "";
}

// The Knowledge tab's count for the project's strip, whichever tab draws it;
// true when it changed.
function noteTabCount(project: string): boolean {
  const mark = tabCount(knowledgeCache.get(project)?.k);
  if (projectTabCounts.knowledge === mark) return false;
  projectTabCounts.knowledge = mark;
  return true;
}

const EXPLORE_PROMPT = [
  "Explore this project and keep what a new teammate should know.",
  "",
  "- Read the README, the build and test setup, and the main entry points.",
  "- Save each finding with ctx_knowledge (action remember; category decision, gotcha or procedure; a short key; one or two lines). When Tool Search does not list it, call ctx_call with name ctx_knowledge.",
  "- Save only what holds for the project, not what you did in this session. Do not change any file.",
  "- Finish with a short list of what you saved.",
].join("\n");

function exploreProject(project: string): void {
  const started = sessionLifecycle.startAgent(project, "Explore the project", EXPLORE_PROMPT, (refusal) =>
    toast(refusal === null ? "An agent is exploring the project" : errorSentence("The session did not start", new Error(refusal)), {
      error: refusal !== null,
    }),
  );
  if (!started) toast("The session did not start: its record was refused.", { error: true });
}

// What both views show in place of their content, when they have none.
function answerTrouble(project: string, k: KnowledgeAnswer | undefined): string | null {
  if (!k) return loadingLine("Checking…");
  if (!k.ok && !placeOf(project).host && companionMissing())
    return missingCompanionNotice("knowledge", "What agents learn about this project is kept by it, and shows here once it is.");
  if (!k.ok) {
    // An answer without a reason (the account changed) shows no detail.
    const reason = knowledgeReason(k);
    return errorLine("Knowledge unknown: Ondrel did not answer.", reason ? new Error(reason) : null, "kn-retry");
  }
  if (!k.facts.length)
    return emptyState({
      title: "Nothing known yet",
      body:
        k.reason || "Agents save what they learn about this project here: how it works, the decisions behind it and the pitfalls to avoid.",
      icon: "agent",
      actions: button({ label: "Ask an agent to explore this project", size: "sm", data: { "kn-explore": "1" } }),
    });
  return null;
}

function entriesBody(project: string, k: KnowledgeAnswer | undefined): string {
  const trouble = answerTrouble(project, k);
  if (trouble !== null || !k) return trouble ?? "";
  const counts = "counts" in k ? k.counts : { conflicting: 0, verified: 0, provisional: 0 };
  const marks = (["conflicting", "verified", "provisional"] as const)
    .filter((st) => counts[st] > 0)
    .map((st) => badge({ label: `${counts[st]} ${st}`, tone: st === "conflicting" ? "warn" : st === "verified" ? "neutral" : "quiet" }))
    .join("");
  const vaults = "vaults" in k ? k.vaults : [];
  const team = vaults.length
    ? badge({ label: `Team · ${vaults.join(", ")}`, tone: "quiet", title: `Shared with Team · ${vaults.join(", ")}` })
    : "";
  const bar = marks || team ? `<div class="kn-bar"><span class="kn-marks">${marks}</span>${team}</div>` : "";
  const kinds = segmented({
    id: "pk-kind",
    label: "Kind",
    size: "sm",
    active: kind,
    items: [{ id: "all", label: "All" }, ...KINDS.map((kd) => ({ id: kd, label: kindLabel(kd, k.facts) }))],
  });
  const tools =
    `<div class="kn-tools">${kinds}` +
    segmented({
      id: "pk-show",
      label: "Show as",
      size: "sm",
      active: showAs,
      items: [{ id: "list", label: "List" }, ...(mapView ? [{ id: "map", label: "Map" }] : [])],
    }) +
    searchField({ id: "pk-q", value: filter, placeholder: "Filter", label: "Filter knowledge" }) +
    extraTools(project) +
    `</div>`;
  return bar + tools + `<div id="pk-list">${rowsMarkup(project, k)}</div>`;
}

function rowsMarkup(project: string, k: KnowledgeAnswer): string {
  const shown = filterFacts(k.facts, filter, kind);
  if (showAs === "map" && mapView)
    return (
      mapView(
        project,
        shown.map((f) => ({ text: f.text, id: factId(f) })),
        () => {
          pageDrawn = "";
          drawProjectView();
        },
        `${kind}\n${filter}`,
      ) + `<span hidden data-project="${esc(project)}"></span>`
    );
  const rows = shown.map((f) => factRow(f, factId(f) ? { "kn-entry": factId(f)! } : {}));
  const foot = entriesFoot(k);
  return (
    (rows.length
      ? list({ rows, label: "Knowledge", id: "pk-rows" })
      : `<p class="muted kn-none">${esc(nothingLeftText(filter, kind))}</p>`) +
    (rows.length && foot ? `<p class="muted kn-foot-note" id="pk-foot">${esc(foot)}</p>` : "") +
    `<span hidden data-project="${esc(project)}"></span>`
  );
}

function sourcesBody(project: string, k: KnowledgeAnswer | undefined): string {
  const trouble = answerTrouble(project, k);
  if (trouble !== null || !k) return trouble ?? "";
  const groups = knowledgeSources(k.facts);
  const foot = sourcesFoot(k);
  return (
    `<p class="muted">Where this project's entries come from.</p>` +
    groups
      .map(
        (g) =>
          sectionHeading({ label: g.label, count: g.count }) +
          list({
            label: g.label,
            rows: g.rows.map((r) => {
              const at = timeOf(r.updated);
              return row({
                title: r.name,
                sub: sourceLine(r),
                icon: g.kind === "cloud" ? "hexagon" : "fileText",
                kind: "page",
                wrap: true,
                warn: r.conflicting > 0,
                ...(at === null ? {} : { meta: at }),
              });
            }),
          }),
      )
      .join("") +
    (foot ? `<p class="muted kn-foot-note">${esc(foot)}</p>` : "")
  );
}

export function drawProjectView(): void {
  if (section) section.hidden = projectTabShown() !== "knowledge";
  if (!section || nav.view !== "project" || !nav.project) return;
  const project = nav.project;
  if (choicesOf !== project) {
    choicesOf = project;
    filter = "";
    kind = "all";
    knView = "entries";
  }
  const entry = wantFresh(project, true);
  const k = entry?.k;
  // Another tab's strip drawn before this one gets the count on the next draw.
  if (noteTabCount(project) && projectTabShown() !== "knowledge") requestRender();
  const name = project.split("/").filter(Boolean).pop() ?? project;
  const html =
    `<div class="kn-page"><h1 class="kn-title">${esc(name)}</h1>` +
    projectTabStrip("knowledge") +
    `<div class="kn-views">${segmented({
      id: "pk-view",
      label: "Knowledge views",
      size: "sm",
      active: knView,
      items: [
        { id: "entries", label: "Entries" },
        { id: "sources", label: "Sources" },
      ],
    })}</div>` +
    `<div id="pk-body"${attrs({ "data-project": project, "data-view": knView })}>${knView === "sources" ? sourcesBody(project, k) : entriesBody(project, k)}</div></div>`;
  if (pageDrawn === html) return;
  // The whole view follows the answer; a person typing in the filter keeps
  // the focus and the caret there.
  const box = document.activeElement as HTMLInputElement | null;
  const caret =
    box?.id === "pk-q" && section.contains(box)
      ? { start: box.selectionStart, end: box.selectionEnd, dir: box.selectionDirection ?? undefined }
      : null;
  pageDrawn = html;
  section.innerHTML = html;
  const again = caret ? section.querySelector<HTMLInputElement>("#pk-q") : null;
  if (!again || !caret) return;
  again.focus();
  if (caret.start !== null && caret.end !== null) again.setSelectionRange(caret.start, caret.end, caret.dir);
}

function mount(el: HTMLElement): void {
  section = el;
  onRetry(el, "kn-retry", () => nav.project && loadKnowledge(nav.project, true));
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (t.closest("[data-kn-explore]") && nav.project) {
      exploreProject(nav.project);
      return;
    }
    const view = t.closest<HTMLElement>("#pk-view [data-id]");
    if (view?.dataset.id === "entries" || view?.dataset.id === "sources") {
      knView = view.dataset.id;
      pageDrawn = "";
      drawProjectView();
      return;
    }
    const as = t.closest<HTMLElement>("#pk-show [data-id]");
    if (as?.dataset.id) {
      showAs = as.dataset.id;
      pageDrawn = "";
      drawProjectView();
      return;
    }
    const seg = t.closest<HTMLElement>("#pk-kind [data-id]");
    if (seg?.dataset.id) {
      kind = seg.dataset.id;
      pageDrawn = "";
      drawProjectView();
    }
  });
  el.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id !== "pk-q" || !nav.project) return;
    filter = t.value;
    const k = knowledgeCache.get(nav.project)?.k;
    const lst = el.querySelector("#pk-list");
    if (k?.ok && lst) lst.innerHTML = rowsMarkup(nav.project, k);
  });
}

export function installKnowledgeViews(registerView: (v: "project", m: (el: HTMLElement) => void) => void): void {
  registerView("project", mount);
  // The daemon's change events: one marking 2 s after the first. A
  // (re)connection of the channel, which may have missed some, marks every
  // project.
  live.onLive(["knowledge_changed"], (payload) => markKnowledgeStale(changedRoot(payload)), 2000);
  // After an installation from its notice, every project's knowledge is read again.
  onInstallPanel("knowledge", { redraw: () => redraw(null), then: () => markKnowledgeStale(null) });
}
