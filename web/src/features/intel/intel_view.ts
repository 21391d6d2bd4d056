// The project's Intelligence tab: code tools (index state, explain, callers
// and callees, impact), sources (issues, reviews and pipelines of the
// providers Ondrel lists), and the project's policies (the enforced policy
// and the rules of the project settings sheet, drawn in place). Also the knowledge entry actions (new entry, edit, relate,
// history, remove) used from the Knowledge tab and the entry sheet.
import { nav, navigate, projectTabShown, projectTabStrip, requestRender } from "../../app/frame";
import { attrs, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { onAccountChange } from "../account_scope/scope";
import { button, sectionHeading } from "../../ui/components";
import { emptyState, errorLine, loadingLine, notice } from "../../ui/notices";
import { ask, toast } from "../../ui/toast";
import { factId, type Fact } from "../knowledge/logic";
import { knowledgeCache, loadKnowledge, markKnowledgeStale, placeOf } from "../knowledge/view";
import { openConnectors } from "../plugins";
import { providerCheck, providersRead, type ProviderCheck, type ProvidersAnswer } from "../plugins/commands";
import { rulesBox, showRules } from "../policy_layers";
import { proposal } from "../tasks/propose";
import * as commands from "./commands";
import { forgetFolderGraphs } from "./graph_store";
import {
  capsFrom,
  composePlaces,
  CODE_TOOLS,
  emptyItemsText,
  enforcedPolicyRows,
  ENTRY_KINDS,
  entryActions,
  Every,
  explainTask,
  hasState,
  indexState,
  keyFromValue,
  kindLabel,
  knowledgeFromItem,
  NO_CAPS,
  noPlaceText,
  providerQueryArgs,
  reasonNotice,
  relateLabel,
  RELATIONS,
  REMOTE_WHY,
  snapshotOf,
  sourcesFrom,
  splitEntryId,
  taskProposalOf,
  toolOffered,
  type Caps,
  type Item,
  type Source,
} from "./intel_logic";

// ------------------------------------------------------------------ what Ondrel offers

const caps = new Every<Caps>(60_000, NO_CAPS);
let capsAsked = false;

export function currentCaps(redraw: () => void): Caps {
  if (hasBridge() && caps.due()) {
    void caps
      .load(
        async () => capsFrom(await commands.intelCaps()),
        () => NO_CAPS,
      )
      .then((loaded) => {
        capsAsked = true;
        if (loaded) redraw();
      });
  }
  return caps.value;
}

const remoteOf = (project: string) => placeOf(project).host !== null;

// ------------------------------------------------------------------ per project

interface Card {
  busy: boolean;
  title: string;
  html: string;
}

interface ProjectState {
  index: Every<Read | null>;
  providers: Every<ProvidersAnswer | null>;
  checks: Map<string, { at: number; check: ProviderCheck }>;
  results: Map<string, { at: number; answer: { items: Item[]; truncated: boolean } | { error: string } }>;
  code: Card | null;
  source: Card | null;
  pick: { provider: string; kind: string; state: string; query: string };
  indexNote: string;
  shownItems?: Item[];
}

const states = new Map<string, ProjectState>();
function stateOf(project: string): ProjectState {
  let s = states.get(project);
  if (!s) {
    s = {
      index: new Every<Read | null>(30_000, null),
      providers: new Every<ProvidersAnswer | null>(120_000, null),
      checks: new Map(),
      results: new Map(),
      code: null,
      source: null,
      pick: { provider: "", kind: "", state: "open", query: "" },
      indexNote: "",
    };
    states.set(project, s);
  }
  return s;
}

const why = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A read's answer, or the page's own refusal for a project on another computer.
type Read = commands.ReadAnswer | { ok: false; text: string; json: null };

async function read(project: string, tool: string, args: Record<string, unknown>): Promise<Read> {
  if (remoteOf(project)) return { ok: false, text: REMOTE_WHY, json: null };
  return commands.intelRead(project, tool, args);
}

// ------------------------------------------------------------------ the tab

let section: HTMLElement | null = null;
let drawnHtml = "";

function codeTools(project: string, c: Caps, s: ProjectState): string {
  let html = sectionHeading({ label: "Code tools" });
  if (!c.service) return html + `<p class="muted" id="in-code-off">Ondrel is not running, so code understanding is not available here.</p>`;
  if (!CODE_TOOLS.some((t) => toolOffered(c, t))) return html + `<p class="muted">Ondrel on this computer offers no code tools.</p>`;
  if (toolOffered(c, "ctx_index")) {
    if (s.index.due() && !remoteOf(project))
      void s.index
        .load(
          () => read(project, "ctx_index", { action: "status" }),
          () => null,
        )
        .then(draw);
    const st = indexState(s.index.value?.json);
    html += `<div class="in-index" id="in-index">`;
    if (!st) html += `<p class="muted">Index unknown: Ondrel did not say.</p>`;
    else
      html +=
        `<ul class="in-index-rows">${st.rows.map((r) => `<li><strong>${esc(r.label)}</strong> ${esc(r.state)}</li>`).join("")}</ul>` +
        (st.files !== null ? `<p class="muted">${st.files} files in the code graph</p>` : "");
    html +=
      button({ label: "Build index", size: "sm", data: { in: "build" } }) +
      (s.indexNote ? `<p class="muted" id="in-index-note">${esc(s.indexNote)}</p>` : "") +
      `</div>`;
  }
  const rows: string[] = [];
  if (toolOffered(c, "ctx_compose"))
    rows.push(
      `<label class="in-row">Explain this <input type="text" id="in-question" placeholder="A question about the code"></label>${button({ label: "Explain this", size: "sm", data: { in: "explain" } })}`,
    );
  if (toolOffered(c, "ctx_callgraph"))
    rows.push(
      `<label class="in-row">Callers and callees <input type="text" id="in-symbol" placeholder="A function or method"></label>` +
        button({ label: "Callers", size: "sm", data: { in: "callers" } }) +
        button({ label: "Callees", size: "sm", data: { in: "callees" } }),
    );
  if (toolOffered(c, "ctx_graph"))
    rows.push(
      `<label class="in-row">Impact of a change <input type="text" id="in-path" placeholder="A file of the project"></label>${button({ label: "Impact", size: "sm", data: { in: "impact" } })}`,
    );
  html += rows.map((r) => `<div class="in-tool">${r}</div>`).join("");
  if (s.code) html += cardMarkup("in-code-card", s.code);
  return html;
}

function cardMarkup(id: string, c: Card): string {
  return `<div class="in-card" id="${id}" aria-live="polite"><h4>${esc(c.title)}</h4>${c.busy ? loadingLine("Asking Ondrel…") : c.html}</div>`;
}

function sourcesOf(project: string, c: Caps, s: ProjectState): { sources: Source[]; off: boolean } {
  if (c.providers && !remoteOf(project) && s.providers.due())
    void s.providers
      .load(
        () => providersRead(project),
        (e) => ({ available: false, why: why(e) }),
      )
      .then(draw);
  const a: ProvidersAnswer | null = remoteOf(project) ? { available: false, why: REMOTE_WHY } : s.providers.value;
  return sourcesFrom(c.providers, a);
}

function sourcesSection(project: string, c: Caps, s: ProjectState): string {
  let html = sectionHeading({ label: "Sources" });
  if (!toolOffered(c, "ctx_provider"))
    return (
      html +
      emptyState({
        title: "No sources here",
        body: c.service ? "Ondrel on this computer offers no providers." : "Ondrel is not running, so sources are not available here.",
      })
    );
  const { sources, off } = sourcesOf(project, c, s);
  if (!sources.length)
    return (
      html +
      (off
        ? emptyState({
            title: "Providers are off",
            body: "Ondrel's providers are turned off, so it lists no issues, reviews or pipelines.",
          })
        : emptyState({ title: "No providers", body: "No provider Ondrel knows here lists issues, reviews or pipelines." }))
    );
  const p = sources.find((x) => x.id === s.pick.provider) ?? sources[0]!;
  if (!p.kinds.includes(s.pick.kind)) s.pick.kind = p.kinds[0]!;
  s.pick.provider = p.id;
  const opt = (v: string, l: string, on: boolean) => `<option${attrs({ value: v, selected: on ? "" : undefined })}>${esc(l)}</option>`;
  html +=
    `<div class="in-source-pick">` +
    `<label>Provider <select id="in-provider">${sources.map((x) => opt(x.id, x.name, x.id === p.id)).join("")}</select></label>` +
    `<label>Kind <select id="in-kind">${p.kinds.map((k) => opt(k, kindLabel(p.id, k), k === s.pick.kind)).join("")}</select></label>` +
    (hasState(s.pick.kind)
      ? `<label>State <select id="in-state">${[
          ["open", "Open"],
          ["closed", "Closed"],
          ["all", "All"],
        ]
          .map(([v, l]) => opt(v!, l!, v === s.pick.state))
          .join("")}</select></label>`
      : "") +
    `<label>Search <input type="text" id="in-query"${attrs({ value: s.pick.query })}></label>` +
    button({ label: "List", size: "sm", variant: "primary", data: { in: "list" } }) +
    button({ label: "Configure", size: "sm", variant: "quiet", data: { in: "configure" } }) +
    `</div>`;
  if (s.source) html += cardMarkup("in-source-card", s.source);
  return html;
}

const enforced = new Every<unknown>(60_000, null);

function enforcedPanel(project: string): string {
  if (remoteOf(project)) return "";
  if (enforced.due())
    void enforced
      .load(
        () => commands.intelEnforcedPolicy(),
        () => ({ available: false }),
      )
      .then(draw);
  const rows = enforcedPolicyRows(enforced.value, project);
  if (!rows) return "";
  return `<div class="in-card" id="in-enforced"><h4>Enforced policy</h4><dl class="in-rows">${rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("")}</dl></div>`;
}

function policiesSection(project: string): string {
  return sectionHeading({ label: "Policies" }) + enforcedPanel(project) + rulesBox(project, placeOf(project).host ?? "", "tab");
}

function knowledgeSection(project: string, c: Caps): string {
  if (!c.knowledge.remember) return "";
  return (
    sectionHeading({ label: "Knowledge" }) +
    `<div class="in-tool">${button({ label: "New entry", size: "sm", data: { "in-new": project } })}</div>`
  );
}

export function drawIntelTab(): void {
  const shown = projectTabShown() === "intel" && nav.view === "project" && !!nav.project;
  if (section) section.hidden = !shown;
  if (!section || !shown || !hasBridge()) return;
  const project = nav.project!;
  const c = currentCaps(draw);
  const s = stateOf(project);
  const name = project.split("/").filter(Boolean).pop() ?? project;
  const keep = (id: string) => section!.querySelector<HTMLInputElement>(`#${id}`)?.value;
  const kept = { q: keep("in-question"), sym: keep("in-symbol"), path: keep("in-path"), query: keep("in-query") };
  const focus = document.activeElement?.id;
  // Nothing is said before the first answer: the stand-in caps would say
  // Ondrel is not running.
  const body = !capsAsked
    ? ""
    : codeTools(project, c, s) + sourcesSection(project, c, s) + knowledgeSection(project, c) + policiesSection(project);
  const html = `<div class="in-page"${attrs({ "data-project": project })}><h1 class="kn-title">${esc(name)}</h1>${projectTabStrip("intel")}<div class="in-body">${body}</div></div>`;
  // Unchanged markup is left alone, so a field keeps its caret.
  // The Policies box reads with the caps kept here rather than asking again.
  const rulesCaps = capsAsked ? { ...c } : undefined;
  if (html === drawnHtml && section.firstElementChild) return showRules(section, rulesCaps);
  drawnHtml = html;
  section.innerHTML = html;
  showRules(section, rulesCaps);
  const put = (id: string, v: string | undefined) => {
    const el = section!.querySelector<HTMLInputElement>(`#${id}`);
    if (el && v !== undefined) el.value = v;
  };
  put("in-question", kept.q);
  put("in-symbol", kept.sym);
  put("in-path", kept.path);
  put("in-query", kept.query);
  if (focus) section.querySelector<HTMLElement>(`#${focus}`)?.focus();
}
const draw = drawIntelTab;

// ------------------------------------------------------------------ code calls

function placesMarkup(text: string): string {
  const p = composePlaces(text);
  if (!p.places.length) return `<p>${esc(noPlaceText(p.chunks))}</p>`;
  return (
    `<ul class="in-places">${p.places.map((x) => `<li><code>${esc(x.path)}${x.line !== null ? `:${x.line}` : ""}</code></li>`).join("")}</ul>` +
    `<details><summary>What Ondrel said</summary><pre class="in-text">${esc(text)}</pre></details>`
  );
}

async function runCode(project: string, title: string, tool: string, args: Record<string, unknown>, compose: boolean): Promise<void> {
  const s = stateOf(project);
  const card: Card = { busy: true, title, html: "" };
  s.code = card;
  draw();
  try {
    const a = await read(project, tool, args);
    card.html = !a.ok ? `<p>${esc(a.text)}</p>` : compose ? placesMarkup(a.text) : `<pre class="in-text">${esc(a.text)}</pre>`;
  } catch (e) {
    card.html = errorLine("Ondrel did not answer.", e);
  }
  card.busy = false;
  if (s.code === card) draw();
}

export function explainFile(project: string, path: string): void {
  void runCode(project, `Explain ${path}`, "ctx_compose", { task: explainTask(path) }, true);
}
export function impactOfFile(project: string, path: string): void {
  void runCode(project, `Impact of ${path}`, "ctx_graph", { action: "impact", path }, false);
}

// A file's "Explain this" and "Impact", shown in the Intelligence tab.
export function fileToolsMarkup(path: string): string {
  const c = caps.value;
  const out = [
    toolOffered(c, "ctx_compose") ? button({ label: "Explain this", size: "sm", data: { "in-file": "explain", "in-path": path } }) : "",
    toolOffered(c, "ctx_graph") ? button({ label: "Impact", size: "sm", data: { "in-file": "impact", "in-path": path } }) : "",
  ].join("");
  return out ? `<div class="in-entry-acts">${out}</div>` : "";
}

export function runFileTool(project: string, el: HTMLElement): boolean {
  const path = el.dataset.inPath;
  if (!path) return false;
  nav.project = project;
  nav.projectTab = "intel";
  navigate("project");
  if (el.dataset.inFile === "explain") explainFile(project, path);
  else impactOfFile(project, path);
  return true;
}

async function buildIndex(project: string): Promise<void> {
  const s = stateOf(project);
  let ok = false;
  try {
    ok = (await read(project, "ctx_index", { action: "build" })).ok;
  } catch {
    ok = false;
  }
  s.indexNote = ok
    ? "Ondrel is building the index for this project. Ask again in a minute."
    : "Ondrel could not start the index. Try again later.";
  // The state is asked again when its 30 seconds are up, not at once.
  draw();
}

// ------------------------------------------------------------------ sources

const SOURCE_LIFE = 120_000;

async function listSource(project: string, c: Caps): Promise<void> {
  const s = stateOf(project);
  const { sources } = sourcesOf(project, c, s);
  const p = sources.find((x) => x.id === s.pick.provider);
  if (!p) return;
  const card: Card = { busy: true, title: `${p.name} · ${kindLabel(p.id, s.pick.kind)}`, html: "" };
  s.source = card;
  const done = (html: string) => {
    card.busy = false;
    card.html = html;
    if (s.source === card) draw();
  };
  if (p.status === "not_configured")
    return done(notice({ tone: "info", title: `${p.name} is not set up`, body: `Ondrel has no ${p.name} settings for this project.` }));
  draw();
  const key = [p.id, s.pick.kind, hasState(s.pick.kind) ? s.pick.state : "", s.pick.query.trim()].join("\n");
  let got = s.results.get(key);
  if (!got || Date.now() - got.at >= SOURCE_LIFE) {
    let answer: { items: Item[]; truncated: boolean } | { error: string };
    try {
      const a = await read(
        project,
        "ctx_provider",
        providerQueryArgs({ provider: p.id, kind: s.pick.kind, state: s.pick.state, query: s.pick.query }),
      );
      answer = !a.ok ? { error: a.text } : snapshotOf(a.json, Date.now());
    } catch (e) {
      answer = { error: why(e) };
    }
    got = { at: Date.now(), answer };
    if (!("error" in answer)) s.results.set(key, got);
  }
  const a = got.answer;
  if (!("error" in a)) {
    if (!a.items.length) return done(`<p class="muted">${esc(emptyItemsText(s.pick.kind, s.pick.state))}</p>`);
    s.shownItems = a.items;
    return done(
      `<ul class="in-items">${a.items.map((it, i) => itemMarkup(it, i, !!c.knowledge.remember)).join("")}</ul>` +
        (a.truncated ? `<p class="muted">More exist than shown.</p>` : ""),
    );
  }
  const failed = (extra = "") =>
    done(
      notice({
        tone: "warn",
        title: `No answer from ${p.name}`,
        body: `Ondrel could not list it${a.error ? ` (${a.error})` : ""}. It may not be set up for this project, or it may be unreachable now.${extra}`,
      }),
    );
  if (!(c.provider_check && p.checkable)) return failed();
  card.html = `<p class="muted">${esc(`${p.name} did not answer; Ondrel is checking why…`)}</p>`;
  card.busy = false;
  draw();
  let check = s.checks.get(p.id);
  if (!check || Date.now() - check.at >= SOURCE_LIFE) {
    try {
      check = { at: Date.now(), check: await providerCheck(project, p.id) };
      s.checks.set(p.id, check);
    } catch {
      return failed();
    }
  }
  const n = check.check.connected ? null : reasonNotice(p.name, check.check.reason);
  if (!n) return failed();
  done(
    notice({
      tone: "warn",
      title: n.title,
      body: a.error ? `${n.body} · ${a.error}` : n.body,
      action: n.setup ? button({ label: "Connectors", size: "sm", data: { in: "connectors" } }) : undefined,
    }),
  );
}

function itemMarkup(it: Item, i: number, remember: boolean): string {
  const meta = [it.state, it.author, it.labels.join(", "), it.age].filter(Boolean).join(" · ");
  return (
    `<li class="in-item"><strong>${esc(it.id)}</strong> ${it.url ? `<a href="${esc(it.url)}" target="_blank" rel="noopener">${esc(it.title)}</a>` : esc(it.title)}` +
    (meta ? ` <span class="muted">${esc(meta)}</span>` : "") +
    ` ${button({ label: "Propose a task", size: "sm", variant: "quiet", data: { "in-task": String(i) } })}` +
    (remember ? button({ label: "Remember", size: "sm", variant: "quiet", data: { "in-remember": String(i) } }) : "") +
    `</li>`
  );
}

async function configureSource(project: string): Promise<void> {
  const s = stateOf(project);
  const card: Card = { busy: true, title: "Provider setup", html: "" };
  s.source = card;
  draw();
  const part = async (args: Record<string, unknown>) => {
    try {
      const a = await read(project, "ctx_provider", args);
      return `<pre class="in-text">${esc(a.text)}</pre>`;
    } catch (e) {
      return errorLine("Ondrel did not answer.", e);
    }
  };
  const first = await part({ action: "configure", provider: s.pick.provider });
  const second = await part({ action: "configure", resource: "template" });
  card.busy = false;
  card.html = first + second;
  if (s.source === card) draw();
}

// ------------------------------------------------------------------ knowledge entries

function factsOf(project: string): Fact[] {
  const k = knowledgeCache.get(project)?.k;
  return k?.ok ? k.facts : [];
}

// Runs one knowledge action, then reads the project's knowledge again and
// runs `after` (the open sheet's redraw) when the list is back; once it went
// through, the project's relations are read afresh too.
async function act(project: string, verb: string, args: Record<string, unknown>, after?: () => void): Promise<void> {
  try {
    if (remoteOf(project)) throw new Error(REMOTE_WHY);
    const a = await commands.intelKnowledge(project, verb, args);
    toast(a.message);
  } catch (e) {
    toast(`The knowledge was not changed: ${why(e)}`, { error: true });
    // Nothing changed here, but the list may be what is out of date.
    await loadKnowledge(project, true);
    after?.();
    return;
  }
  // The relations go first: the marking draws the project's map at once.
  forgetFolderGraphs(project);
  markKnowledgeStale(project);
  // Waits for the reload the marking's redraw may already have started.
  await loadKnowledge(project, true);
  after?.();
}

function fieldMarkup(id: string, label: string, control: string): string {
  return `<label class="in-field" for="${id}"><span>${esc(label)}</span>${control}</label>`;
}

export async function newEntry(
  project: string,
  preset?: { category: string; key: string; value: string },
  after?: () => void,
): Promise<void> {
  const kinds = ENTRY_KINDS.map(
    (k) => `<option${attrs({ value: k, selected: k === (preset?.category ?? "fact") ? "" : undefined })}>${esc(k)}</option>`,
  ).join("");
  const body =
    fieldMarkup("in-kn-kind", "Kind", `<select id="in-kn-kind">${kinds}</select>`) +
    fieldMarkup(
      "in-kn-value",
      "What Ondrel should know",
      `<textarea id="in-kn-value" rows="4" autofocus>${esc(preset?.value ?? "")}</textarea>`,
    ) +
    fieldMarkup("in-kn-key", "Key (optional)", `<input type="text" id="in-kn-key"${attrs({ value: preset?.key ?? "" })}>`);
  let got: { category: string; key: string; value: string } | null = null;
  const choice = await ask({
    title: "New knowledge entry",
    body,
    actions: [{ id: "remember", label: "Remember", primary: true }],
    check: (_id, dlg) => {
      const value = dlg.querySelector<HTMLTextAreaElement>("#in-kn-value")!.value;
      const key = dlg.querySelector<HTMLInputElement>("#in-kn-key")!.value.trim();
      got = { category: dlg.querySelector<HTMLSelectElement>("#in-kn-kind")!.value, key: key || keyFromValue(value), value };
      return true;
    },
  });
  const g = got as { category: string; key: string; value: string } | null;
  if (choice !== "remember" || !g || !g.value.trim()) return;
  await act(project, "remember", g, after);
}

async function editEntry(project: string, id: string, c: Caps, after: () => void): Promise<void> {
  const parts = splitEntryId(id);
  if (!parts) return;
  const old = factsOf(project).find((f) => factId(f) === id)?.text ?? "";
  let text = old;
  const choice = await ask({
    title: `Edit ${id}`,
    body: `<textarea id="in-kn-edit" rows="5" aria-label="Text" autofocus>${esc(old)}</textarea>`,
    actions: [{ id: "save", label: "Save", primary: true }],
    check: (_id, dlg) => {
      text = dlg.querySelector<HTMLTextAreaElement>("#in-kn-edit")!.value;
      return true;
    },
  });
  if (choice !== "save" || !text.trim() || text === old) return;
  await act(project, c.knowledge.edit ? "edit" : "remember", { ...parts, value: text }, after);
}

async function relateEntry(project: string, id: string, after: () => void): Promise<void> {
  const others = factsOf(project)
    .filter((f) => factId(f) && factId(f) !== id)
    .slice(0, 400);
  if (!others.length) {
    await ask({ title: "Relate this entry", lines: ["There is no other entry to relate it to."], cancel: "Close" });
    return;
  }
  let picked = { relation: "", to: "" };
  const choice = await ask({
    title: "Relate this entry",
    body:
      fieldMarkup(
        "in-kn-rel",
        "Relation",
        `<select id="in-kn-rel">${RELATIONS.map(([v, l]) => `<option value="${v}">${esc(l)}</option>`).join("")}</select>`,
      ) +
      fieldMarkup(
        "in-kn-to",
        "To",
        `<select id="in-kn-to">${others.map((f) => `<option${attrs({ value: factId(f)! })}>${esc(relateLabel(f.text || factId(f)!))}</option>`).join("")}</select>`,
      ),
    actions: [{ id: "relate", label: "Relate", primary: true }],
    check: (_id, dlg) => {
      picked = {
        relation: dlg.querySelector<HTMLSelectElement>("#in-kn-rel")!.value,
        to: dlg.querySelector<HTMLSelectElement>("#in-kn-to")!.value,
      };
      return true;
    },
  });
  if (choice !== "relate" || !picked.to) return;
  await act(project, "relate", { from: id, to: picked.to, relation: picked.relation }, after);
}

async function removeEntry(project: string, id: string, after: () => void): Promise<void> {
  const parts = splitEntryId(id);
  if (!parts) return;
  const choice = await ask({
    title: "Remove this entry?",
    lines: [`Ondrel forgets ${id} in ${project}. Agents working there no longer recall it.`],
    actions: [{ id: "remove", label: "Remove", primary: true, danger: true }],
  });
  if (choice === "remove") await act(project, "remove", parts, after);
}

async function entryHistory(project: string, id: string): Promise<void> {
  const parts = splitEntryId(id);
  if (!parts) return;
  let body: string;
  try {
    const a = await read(project, "ctx_knowledge", { action: "timeline", category: parts.category });
    body =
      a.ok && a.text.trim() ? `<pre class="in-text">${esc(a.text)}</pre>` : a.ok ? `<p>Nothing recorded.</p>` : `<p>${esc(a.text)}</p>`;
  } catch (e) {
    body = errorLine("Ondrel did not answer.", e);
  }
  await ask({ title: `History of ${id}`, body, cancel: "Close" });
}

// The action buttons of an entry, for the entry sheet.
export function entryActionsMarkup(project: string, id: string, redraw: () => void): string {
  const c = currentCaps(redraw);
  const labels = { edit: "Edit", relate: "Relate", history: "History", remove: "Remove" } as const;
  const acts = entryActions(c, id);
  if (!acts.length) return "";
  return `<div class="in-entry-acts">${acts.map((a) => button({ label: labels[a], size: "sm", variant: a === "remove" ? "quiet" : "secondary", data: { "in-entry": a, "in-id": id, "in-project": project } })).join("")}</div>`;
}

export function runEntryAction(el: HTMLElement, after: () => void): boolean {
  const a = el.dataset.inEntry;
  const id = el.dataset.inId;
  const project = el.dataset.inProject;
  if (!a || !id || !project) return false;
  const c = caps.value;
  if (a === "edit") void editEntry(project, id, c, after);
  else if (a === "relate") void relateEntry(project, id, after);
  else if (a === "remove") void removeEntry(project, id, after);
  else if (a === "history") void entryHistory(project, id);
  return true;
}

// The Knowledge tab's "New entry" button, when Ondrel offers remembering.
export function newEntryButton(project: string): string {
  return currentCaps(requestRender).knowledge.remember ? button({ label: "New entry", size: "sm", data: { "in-new": project } }) : "";
}

// ------------------------------------------------------------------ wiring

function onClick(ev: Event): void {
  const t = ev.target as Element;
  const project = nav.project;
  if (!project) return;
  const s = stateOf(project);
  const b = t.closest<HTMLElement>("[data-in]");
  const value = (id: string) => section?.querySelector<HTMLInputElement>(`#${id}`)?.value.trim() ?? "";
  const item = t.closest<HTMLElement>("[data-in-task], [data-in-remember]");
  if (item) {
    const it = s.shownItems?.[Number(item.dataset.inTask ?? item.dataset.inRemember)];
    const src = sourcesOf(project, caps.value, s).sources.find((x) => x.id === s.pick.provider);
    if (!it || !src) return;
    if (item.dataset.inTask !== undefined) {
      const d = taskProposalOf(src.name, it);
      proposal.draft = { project, title: d.title, goal: d.text, acceptance: "", errors: {}, status: "", busy: false };
      nav.projectTab = "tasks";
      navigate("project");
    } else if (caps.value.knowledge.remember) void newEntry(project, knowledgeFromItem(src.id, src.name, s.pick.kind, it));
    return;
  }
  switch (b?.dataset.in) {
    case "build":
      return void buildIndex(project);
    case "explain": {
      const q = value("in-question");
      if (q) void runCode(project, "Explain this", "ctx_compose", { task: q }, true);
      return;
    }
    case "callers":
    case "callees": {
      const sym = value("in-symbol");
      if (sym)
        void runCode(
          project,
          `${b.dataset.in === "callers" ? "Callers" : "Callees"} of ${sym}`,
          "ctx_callgraph",
          { action: b.dataset.in, symbol: sym },
          false,
        );
      return;
    }
    case "impact": {
      const p = value("in-path");
      if (p) impactOfFile(project, p);
      return;
    }
    case "list":
      s.pick.query = value("in-query");
      return void listSource(project, caps.value);
    case "configure":
      return void configureSource(project);
    case "connectors":
      return openConnectors();
  }
}

function onChange(ev: Event): void {
  const t = ev.target as HTMLSelectElement;
  if (!nav.project) return;
  const s = stateOf(nav.project);
  if (t.id === "in-provider") s.pick.provider = t.value;
  else if (t.id === "in-kind") s.pick.kind = t.value;
  else if (t.id === "in-state") s.pick.state = t.value;
  else return;
  s.source = null;
  draw();
}

export function mountIntelTab(el: HTMLElement): void {
  section = el;
  el.hidden = true;
  el.addEventListener("click", onClick);
  el.addEventListener("change", onChange);
}

export function installIntelActions(): void {
  // "New entry" and the entry actions work wherever they are drawn.
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const n = t.closest<HTMLElement>("[data-in-new]");
    if (n?.dataset.inNew) void newEntry(n.dataset.inNew);
  });
  onAccountChange(() => {
    caps.drop();
    enforced.drop();
    states.clear();
  });
}
