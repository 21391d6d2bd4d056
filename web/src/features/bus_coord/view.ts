// Who works on what: the "Files in use" and "Agent notes" panes of the
// Messages view. The view places the two rows and hands this module the
// main area when one of them is chosen; the pane state lives as long as the
// page.
import "./view.css";
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, codeBlock } from "../../ui/components";
import { icon } from "../../ui/icons";
import { callout, emptyState, loadingLine } from "../../ui/notices";
import { toast } from "../../ui/toast";
import { busAgentBrief, busDiaries, busLeaseClaim, busLeaseRelease, busLeases } from "./commands";
import { addProject as addAProject } from "../project/view";
import {
  canReserve,
  clockTime,
  diaryJson,
  diaryKey,
  endColumn,
  entryLabel,
  holderName,
  kindLabel,
  leaseName,
  ME,
  neededVersion,
  notGrantedNote,
  pathPlaceholder,
  resourcePlaceholder,
  fromHome,
  sameProject,
  shortName,
  stripError,
  timeLeft,
  type AgentDiary,
  type BusLease,
  type LeaseAnswer,
  leasesOf,
} from "./logic";

export type CoordKey = "leases" | "diaries";

export interface CoordPlace {
  host: string | null;
  folder: string;
}

// What the Messages view hands the panes.
export interface CoordContext {
  roots: () => string[];
  // Where a project's agents work: on a host (its folder there), or here.
  placeOf: (root: string) => CoordPlace;
  name: (agentId: string) => string;
  redraw: () => void;
}

export const COORD_TEXTS = {
  section: "Who works on what",
  leases: {
    label: "Files in use",
    tooltip:
      "Files agents are editing right now. An agent reserves a file while it changes it, so no two agents change the same file at once.",
    fact: "Files agents are editing, so no two change one at once",
  },
  diaries: {
    label: "Agent notes",
    tooltip: "What each agent noted while it worked: what it found, decided or got stuck on",
    fact: "What agents noted while they worked, read only",
  },
};
const LEASES_NOT_OFFERED = "This version of Ondrel cannot show which files agents are editing. Update Ondrel to see them here.";
const DIARIES_UNREADABLE = "Agent notes could not be read.";

interface Loaded<T> {
  busy: boolean;
  value: T | null;
  error: string;
}

interface LoadedDiaries extends Loaded<AgentDiary[]> {
  // The computer they were read on: a host, or null for this one, and its
  // home folder when the answer names it.
  on: string | null;
  home: string;
}

const pane = {
  project: null as string | null,
  leases: null as Loaded<LeaseAnswer> | null,
  diaries: null as LoadedDiaries | null,
  open: null as string | null,
  ask: null as string | null,
  adv: null as CoordKey | null,
  busy: false,
  claim: { kind: "path", resource: "", minutes: "15", note: "" },
  brief: { task: "", busy: false, text: null as string | null, error: "" },
};

let ctx: CoordContext | null = null;

export function isCoordKey(key: string): key is CoordKey {
  return key === "leases" || key === "diaries";
}

export function coordRowsMarkup(active: string): string {
  const rowOf = (key: CoordKey, ic: string) =>
    `<li><button type="button" class="bus-row coord-row${active === key ? " is-active" : ""}" data-conv="${key}" title="${esc(COORD_TEXTS[key].tooltip)}">` +
    `<span class="bus-row-t">${icon(ic, 14)} ${esc(COORD_TEXTS[key].label)}</span></button></li>`;
  return `<h3 class="bus-sec">${esc(COORD_TEXTS.section)}</h3><ul class="bus-rows" id="coord-rows">${rowOf("leases", "hand")}${rowOf("diaries", "fileText")}</ul>`;
}

function placeOf(root: string): CoordPlace {
  return ctx?.placeOf(root) ?? { host: null, folder: root };
}

// A chosen project that left the list gives way to the first one, and what
// was loaded or opened for it goes with it.
function chosenProject(): string | null {
  const roots = ctx?.roots() ?? [];
  if (!pane.project || !roots.includes(pane.project)) choose(roots[0] ?? null);
  return pane.project;
}

function choose(root: string | null): void {
  if (root === pane.project) return;
  pane.project = root;
  pane.leases = null;
  pane.diaries = null;
  pane.open = null;
  pane.ask = null;
  pane.brief.text = null;
  pane.brief.error = "";
}

// ------------------------------------------------------------------ loading

function redraw(): void {
  ctx?.redraw();
}

async function loadLeases(force: boolean): Promise<void> {
  const root = chosenProject();
  if (!root) return;
  if (pane.leases && (!force || pane.leases.busy)) return;
  const st: Loaded<LeaseAnswer> = { busy: true, value: pane.leases?.value ?? null, error: "" };
  pane.leases = st;
  redraw();
  try {
    st.value = await busLeases(root);
    st.error = "";
  } catch (err) {
    st.error = stripError(rawErrorText(err));
  }
  st.busy = false;
  // The state was dropped when another project was chosen meanwhile: this
  // answer is not that project's and leaves its load alone.
  if (pane.leases === st) redraw();
}

async function loadDiaries(force: boolean): Promise<void> {
  const root = chosenProject();
  if (!root) return;
  const host = placeOf(root).host;
  // Another computer's diaries (the project moved) are not these.
  if (pane.diaries && pane.diaries.on !== host) pane.diaries = null;
  if (pane.diaries && (!force || pane.diaries.busy)) return;
  const st: LoadedDiaries = { busy: true, value: pane.diaries?.value ?? null, error: "", on: host, home: pane.diaries?.home ?? "" };
  pane.diaries = st;
  redraw();
  try {
    const a = await busDiaries(host);
    if (a.ok === true) {
      st.value = Array.isArray(a.diaries) ? a.diaries : [];
      st.error = "";
      st.home = typeof a.home === "string" ? a.home : "";
    } else st.error = a.error || DIARIES_UNREADABLE;
  } catch (err) {
    st.error = stripError(rawErrorText(err));
  }
  st.busy = false;
  if (pane.diaries === st) redraw();
}

// Loads the pane's data once; "Refresh" forces it.
export function coordShown(key: CoordKey): void {
  if (key === "leases") void loadLeases(false);
  else void loadDiaries(false);
}

// ------------------------------------------------------------------ drawing

function toolRow(key: CoordKey): string {
  const roots = ctx?.roots() ?? [];
  const busy = key === "leases" ? pane.leases?.busy : pane.diaries?.busy;
  const select =
    roots.length >= 2
      ? `<label class="coord-project">Project <select id="coord-project" class="ui-input is-sm">${roots
          .map((r) => `<option value="${esc(r)}" title="${esc(r)}"${r === pane.project ? " selected" : ""}>${esc(shortName(r))}</option>`)
          .join("")}</select></label>`
      : "";
  const refresh = `<button type="button" class="ui-btn is-quiet is-sm${busy ? " is-spinning" : ""}" id="coord-refresh" data-pane="${key}">${icon("reset", 14)}<span class="ui-btn-l">Refresh</span></button>`;
  return `<div class="coord-tools">${select}${refresh}</div>`;
}

function noProject(body: string): string {
  return emptyState({
    title: "No project yet",
    body,
    actions: button({ label: "Add project…", id: "coord-add-project", variant: "primary", size: "sm" }),
  });
}

function leaseRow(l: BusLease, now: number): string {
  const name = leaseName(l);
  const kind = kindLabel(l.resource_kind);
  const holder = holderName(l.owner, ctx!.name);
  const left = timeLeft(l.expires_at, now);
  const key = `l:${l.lease_ref}`;
  const open = pane.open === key;
  const aria = [`${kind} ${name}`, `held by ${holder}`, left].filter((x) => x).join(", ");
  const meta = [holder, left].filter((x) => x).join(" · ");
  const head =
    `<button type="button" class="coord-head" data-open="${esc(key)}" aria-expanded="${open}" aria-label="${esc(aria)}" title="${esc(l.resource_ref)}">` +
    `<span class="coord-lead">${esc(kind)}</span><span class="coord-title">${esc(name)}</span>` +
    `<span class="coord-meta">${esc(meta)}</span><span class="coord-end">${esc(endColumn(l.expires_at, now))}</span></button>`;
  if (!open) return `<li class="coord-item">${head}</li>`;
  const until = [clockTime(l.expires_at, now), left].filter((x) => x).join(" · ") || "—";
  const heldTitle = holder !== l.owner && holder !== "You" ? ` title="${esc(l.owner)}"` : "";
  const facts =
    `<dl class="coord-facts"><dt>On</dt><dd><code>${esc(l.resource_ref)}</code></dd>` +
    `<dt>Held by</dt><dd${heldTitle}>${esc(holder)}</dd><dt>Until</dt><dd>${esc(until)}</dd>` +
    `<dt>Reservation</dt><dd><code>${esc(l.lease_ref)}</code></dd></dl>`;
  let actions: string;
  if (pane.ask === l.lease_ref) {
    const own = l.owner === ME;
    const short = shortName(name);
    const question = own ? `your reservation of ${short}?` : `${holder}’s reservation of ${short}?`;
    const body = own
      ? "Others can reserve it right away."
      : "The agent is not asked: it loses the reservation now and others can reserve it. Its work on it goes on unless it checks again.";
    actions =
      `<div class="coord-ask" role="alertdialog" aria-label="Release"><p class="coord-ask-t"><strong>Release</strong> ${esc(question)}</p><p class="coord-ask-b">${esc(body)}</p>` +
      `<div class="coord-ask-a">${button({ label: "Cancel", id: "coord-release-cancel", size: "sm" })}` +
      button({
        label: "Release reservation",
        id: "coord-release-yes",
        size: "sm",
        armed: true,
        loading: pane.busy,
        data: { lease: l.lease_ref },
      }) +
      `</div></div>`;
  } else {
    actions = button({
      label: "Release…",
      id: "coord-release",
      size: "sm",
      title: "Free it so others can reserve it",
      disabled: pane.busy,
      data: { lease: l.lease_ref },
    });
  }
  return `<li class="coord-item is-open">${head}<div class="coord-body" role="region" aria-label="${esc(`Reservation of ${name}`)}">${facts}${actions}</div></li>`;
}

function reserveCard(leases: BusLease[]): string {
  const c = pane.claim;
  const fieldLabel =
    c.kind === "symbol" ? "Symbol (a function or type)" : c.kind === "work_graph_node" ? "Work Graph node" : "File in the project";
  const kinds = [
    ["path", "File"],
    ["symbol", "Symbol"],
    ["work_graph_node", "Node"],
  ]
    .map(([v, t]) => `<option value="${v}"${c.kind === v ? " selected" : ""}>${t}</option>`)
    .join("");
  return (
    `<div class="coord-card" id="coord-reserve"><h3>Reserve a file yourself</h3>` +
    `<label>Reserve <select id="coord-kind" class="ui-input is-sm">${kinds}</select></label>` +
    `<label>${esc(fieldLabel)} <input id="coord-resource" class="ui-input is-sm coord-mono" value="${esc(c.resource)}" placeholder="${esc(resourcePlaceholder(c.kind, leases))}"></label>` +
    `<p class="coord-hint">Agents that want to edit it are told you have it until the time runs out.</p>` +
    `<label>Minutes <input id="coord-minutes" class="ui-input is-sm" type="number" min="1" max="60" value="${esc(c.minutes)}"></label>` +
    (c.note ? callout({ tone: "error", title: "Not reserved", body: c.note }) : "") +
    button({
      label: "Reserve",
      id: "coord-reserve-go",
      variant: "primary",
      size: "sm",
      loading: pane.busy,
      title: "Hold it for 1 to 60 minutes; agents that ask for it are told you hold it",
      disabled: !canReserve(c.resource, c.minutes, pane.busy),
    }) +
    `</div>`
  );
}

function advanced(key: CoordKey, note: string, card: string): string {
  const open = pane.adv === key;
  return (
    `<div class="coord-adv"><button type="button" class="coord-adv-h" id="coord-adv-${key}" aria-expanded="${open}" aria-label="${esc(`Advanced: ${note}`)}">` +
    `${icon(open ? "chevron" : "chevronRight", 12)}<span>Advanced</span> <span class="coord-note">${esc(note)}</span></button>${open ? card : ""}</div>`
  );
}

function leasesPane(): string {
  const root = chosenProject();
  if (!root) return noProject("Add a project to see which of its files agents are editing right now.");
  const st = pane.leases;
  const a = st?.value ?? null;
  let body = "";
  if (st?.busy && !a) body = loadingLine("Loading files in use…");
  else if (st?.error) body = callout({ tone: "error", title: "Could not load", reason: "the files in use", body: st.error });
  else if (a && a.offered === false) {
    const v = neededVersion(a.error);
    body = callout({
      tone: "info",
      title: "Not available",
      reason: "in this version of Ondrel",
      body: LEASES_NOT_OFFERED + (v ? ` It needs Ondrel ${v} or newer.` : ""),
    });
  } else if (a && a.ok === false)
    body = callout({ tone: "error", title: "Could not load", reason: "the files in use", body: a.error ?? "" });
  else if (a) {
    const leases = a.leases ?? [];
    const now = Date.now();
    body = leases.length
      ? `<ul class="coord-list" id="coord-leases" aria-label="Files in use">${leases.map((l) => leaseRow(l, now)).join("")}</ul>`
      : emptyState({
          title: "No file is reserved right now",
          body: "An agent reserves a file while it edits it, so no other agent changes the same file at the same time. The files agents are editing show here.",
        });
  }
  if (!(a && a.offered === false)) body += advanced("leases", "Reserve a file yourself", reserveCard(leasesOf(a)));
  return toolRow("leases") + body;
}

function diaryRow(d: AgentDiary): string {
  const name = ctx!.name(d.agent_id);
  const key = diaryKey(d);
  const open = pane.open === key;
  const first = d.entries[0];
  const meta = [d.agent_type ?? "", first ? `${entryLabel(first.type)}: ${first.content}` : ""].filter((x) => x).join(" · ");
  const n = `${d.entries.length} entries`;
  const aria = [`Notes of ${name}`, n, d.agent_type ?? "", clockTime(d.updated_at, Date.now())].filter((x) => x).join(", ");
  const head =
    `<button type="button" class="coord-head" data-open="${esc(key)}" aria-expanded="${open}" aria-label="${esc(aria)}" title="${esc(`${d.agent_id}\n${d.project_root}`)}">` +
    `<span class="coord-lead">${esc(String(d.entries.length))}</span><span class="coord-title">${esc(name)}</span>` +
    `<span class="coord-meta">${esc(meta)}</span><span class="coord-end">${esc(endColumn(d.updated_at, Date.now()))}</span></button>`;
  if (!open) return `<li class="coord-item">${head}</li>`;
  const entries = d.entries.length
    ? `<ol class="coord-timeline" aria-label="${esc(`Entries of ${name}`)}">${d.entries
        .map(
          (e) =>
            `<li><span class="coord-tag${e.type === "blocker" ? " is-warn" : ""}">${esc(entryLabel(e.type))}</span> <span class="coord-text">${esc(e.content)}</span>` +
            (e.context ? `<span class="coord-note">${esc(e.context)}</span>` : "") +
            `<time>${esc(clockTime(e.at, Date.now()))}</time></li>`,
        )
        .join("")}</ol>`
    : `<p class="coord-note">Nothing recorded yet.</p>`;
  const copy = button({
    label: "Copy as JSON",
    icon: "copy",
    size: "sm",
    title: "All of its notes, as Ondrel keeps them",
    data: { "copy-diary": key },
  });
  return `<li class="coord-item is-open">${head}<div class="coord-body">${entries}${copy}</div></li>`;
}

function briefCard(): string {
  const b = pane.brief;
  const leases = leasesOf(pane.leases?.value);
  let result = "";
  if (b.error) result = callout({ tone: "error", title: "No briefing", reason: b.error });
  else if (b.text !== null)
    result = codeBlock({
      text: b.text || "Ondrel answered with nothing.",
      copy: "Copy briefing",
      scroll: true,
      label: "Briefing",
      lang: b.text.trim().startsWith("{") ? "json" : undefined,
    });
  return (
    `<div class="coord-card" id="coord-brief"><h3>Preview a helper agent’s briefing</h3>` +
    `<label>Task <textarea id="coord-task" class="ui-input" rows="3" placeholder="${esc(`Update the setup steps in ${shortName(pathPlaceholder(leases))}`)}">${esc(b.task)}</textarea></label>` +
    `<p class="coord-hint">When an agent hands a task to a helper agent, Ondrel gives the helper a briefing: what it knows about this project that the task needs. Describe a task to see that briefing. Nothing changes.</p>` +
    button({ label: "Show briefing", id: "coord-brief-go", variant: "primary", size: "sm", loading: b.busy, disabled: !b.task.trim() }) +
    `<div id="coord-brief-out">${result}</div></div>`
  );
}

function diariesPane(): string {
  const root = chosenProject();
  if (!root) return noProject("Add a project to read what its agents noted while they worked.");
  const st = pane.diaries;
  let body = "";
  if (st?.busy && !st.value) body = loadingLine("Loading agent notes…");
  else if (st?.error) body = callout({ tone: "error", title: "Could not load", reason: "the agent notes", body: st.error });
  else if (st?.value) {
    // On a host, a folder written from the home folder is that host's.
    const place = placeOf(root);
    const home = place.host ? st.home : "";
    const folder = fromHome(place.folder, home);
    const mine = st.value.filter((d) => sameProject(fromHome(d.project_root, home), folder));
    body = mine.length
      ? `<ul class="coord-list" id="coord-diaries" aria-label="Agent notes">${mine.map(diaryRow).join("")}</ul>`
      : emptyState({
          title: "No notes yet",
          body: "While an agent works in this project, it notes what it found, what it decided and where it got stuck. Its notes show here as it writes them.",
        });
  }
  body += advanced("diaries", "Preview a helper agent’s briefing", briefCard());
  return toolRow("diaries") + body;
}

// The pane scrolls on its own: the conversations' scroll to their newest
// message does not take it along.
export function coordPaneMarkup(key: CoordKey): string {
  const t = COORD_TEXTS[key];
  const markup =
    `<div class="bus-conv-head"><h2 id="bus-conv-title">${esc(t.label)}</h2><p class="bus-facts">${esc(t.fact)}</p></div>` +
    `<div class="coord-scroll coord-pane" id="coord-${key}-pane">${key === "leases" ? leasesPane() : diariesPane()}</div>`;
  // A project chosen while drawing (the one before left the list, or the
  // first came) has nothing loaded yet: its load starts once this is drawn.
  if (pane.project && !(key === "leases" ? pane.leases : pane.diaries)) queueMicrotask(() => coordShown(key));
  return markup;
}

// ------------------------------------------------------------------ actions

function shown(): CoordKey | null {
  if (document.getElementById("coord-leases-pane")) return "leases";
  if (document.getElementById("coord-diaries-pane")) return "diaries";
  return null;
}

async function release(ref: string): Promise<void> {
  const l = leasesOf(pane.leases?.value).find((x) => x.lease_ref === ref);
  if (pane.busy || !l) return;
  pane.busy = true;
  redraw();
  const short = shortName(leaseName(l));
  try {
    const released = await busLeaseRelease(l.owner, l.lease_ref);
    toast(released ? `Released ${short}.` : `${short} was already free (the reservation ran out or was released).`);
  } catch (err) {
    toast(errorSentence("The reservation was not released", err), { error: true });
  }
  pane.busy = false;
  pane.ask = null;
  pane.open = null;
  redraw();
  await loadLeases(true);
}

async function reserve(): Promise<void> {
  const root = chosenProject();
  const c = pane.claim;
  if (pane.busy || !root) return;
  pane.busy = true;
  c.note = "";
  redraw();
  const resource = c.resource.trim();
  try {
    const a = await busLeaseClaim({ projectRoot: root, kind: c.kind, resource, minutes: Number(c.minutes) });
    if (a.granted) {
      toast(`You hold ${shortName(resource)} for ${c.minutes} min.`);
      c.resource = "";
    } else c.note = notGrantedNote(a.held_by, ctx!.name);
  } catch (err) {
    c.note = stripError(rawErrorText(err));
  }
  pane.busy = false;
  redraw();
  await loadLeases(true);
}

async function showBriefing(): Promise<void> {
  const b = pane.brief;
  const root = chosenProject();
  const task = b.task.trim();
  if (b.busy || !task || !root) return;
  b.busy = true;
  b.text = null;
  b.error = "";
  redraw();
  try {
    b.text = (await busAgentBrief(root, task)).text;
  } catch (err) {
    b.error = stripError(rawErrorText(err));
  }
  b.busy = false;
  redraw();
}

async function copyDiary(key: string): Promise<void> {
  const d = pane.diaries?.value?.find((x) => diaryKey(x) === key);
  if (!d) return;
  try {
    if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
    await navigator.clipboard.writeText(diaryJson(d));
    toast("Notes copied as JSON.");
  } catch {
    toast("The notes could not be copied.", { error: true });
  }
}

// The project added (or picked again) is the one the pane shows next.
async function addProject(): Promise<void> {
  const root = await addAProject({ open: false });
  if (root && root !== pane.project) pickProject(root);
  else redraw();
}

function pickProject(root: string): void {
  choose(root);
  redraw();
  const key = shown();
  if (key) coordShown(key);
}

// The button states that typing changes, set without a redraw.
function refreshEnabled(): void {
  const go = document.getElementById("coord-reserve-go") as HTMLButtonElement | null;
  if (go) go.disabled = !canReserve(pane.claim.resource, pane.claim.minutes, pane.busy);
  const brief = document.getElementById("coord-brief-go") as HTMLButtonElement | null;
  if (brief) brief.disabled = !pane.brief.task.trim() || pane.brief.busy;
}

export function installCoordPanes(el: HTMLElement, context: CoordContext): void {
  ctx = context;
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (!t.closest(".coord-pane")) return;
    const head = t.closest<HTMLElement>("[data-open]");
    if (head) {
      const key = head.dataset.open!;
      pane.open = pane.open === key ? null : key;
      pane.ask = null;
      redraw();
      return;
    }
    const copy = t.closest<HTMLElement>("[data-copy-diary]");
    if (copy) {
      void copyDiary(copy.dataset.copyDiary!);
      return;
    }
    const btn = t.closest<HTMLButtonElement>("button");
    if (!btn || btn.disabled) return;
    if (btn.id === "coord-refresh") {
      if (btn.dataset.pane === "leases") void loadLeases(true);
      else void loadDiaries(true);
    } else if (btn.id === "coord-add-project") void addProject();
    else if (btn.id === "coord-release") {
      pane.ask = btn.dataset.lease!;
      redraw();
    } else if (btn.id === "coord-release-cancel") {
      pane.ask = null;
      redraw();
    } else if (btn.id === "coord-release-yes") void release(btn.dataset.lease!);
    else if (btn.id === "coord-reserve-go") void reserve();
    else if (btn.id === "coord-brief-go") void showBriefing();
    else if (btn.id === "coord-adv-leases" || btn.id === "coord-adv-diaries") {
      const key = btn.id.slice("coord-adv-".length) as CoordKey;
      pane.adv = pane.adv === key ? null : key;
      redraw();
    }
  });
  el.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id === "coord-resource") pane.claim.resource = t.value;
    else if (t.id === "coord-minutes") pane.claim.minutes = t.value;
    else if (t.id === "coord-task") pane.brief.task = t.value;
    else return;
    refreshEnabled();
  });
  el.addEventListener("change", (ev) => {
    const t = ev.target as HTMLSelectElement;
    if (t.id === "coord-kind") {
      pane.claim.kind = t.value;
      redraw();
    } else if (t.id === "coord-project") pickProject(t.value);
  });
}
