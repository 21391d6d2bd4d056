// The Plugins page: every agent's MCP servers and the skills, read from the
// core per project, with switches, removal with Undo, a filter, the Add MCP
// server sheet and the Add skill dialog. Every outside text (names, files,
// reasons, commands) reaches the page through the escapers.
import { rawErrorText, refusalSentence } from "../../core/errors";
import { rolesLoad } from "../../core/commands";
import { attrs, cls, countText, esc } from "../../core/escape";
import { ws } from "../../app/state";
import { navigate } from "../../app/frame";
import { badge, button, dot, iconButton, pageHeader, searchField, select, switchControl, tabs } from "../../ui/components";
import { emptyState, notice } from "../../ui/notices";
import { ask, showToast, toast } from "../../ui/toast";
import "./view.css";
import { field, showFieldError } from "./form";
import { connectorsBusy, connectorsClick, connectorsCount, connectorsSignature, connectorsTab, readConnectors } from "./connectors_view";
import * as commands from "./commands";
import type { PluginsView, ServerRow, SkillInfo, TestResult } from "./commands";
import { fitArea } from "../../ui/fit";
import {
  CLAUDE_PROJECT_NOTE,
  type AddField,
  type AddForm,
  type ProjectChoice,
  TRANSPORT_CHOICES,
  addPlaceChoices,
  agentName,
  checkAddForm,
  detailLines,
  groupByAgent,
  groupNote,
  headerFacts,
  matchesFilter,
  pickProject,
  problemsText,
  problemsTitle,
  rejectionField,
  failedTest,
  questionLines,
  serverFilterText,
  pendingKey,
  serverKey,
  serverLine,
  serverTitle,
  skillFolderName,
  skillPlaceChoices,
  skillRolesBadge,
  skillScopeLabel,
  statusOf,
  visibleServers,
} from "./logic";

interface Answer {
  at: number;
  busy: boolean;
  again: boolean; // a forced read asked for while this one ran
  view: PluginsView | null;
  error: string | null;
}

type Tab = "servers" | "skills" | "connectors";

interface PageState {
  tab: Tab;
  filter: string;
  chosen: string | null;
  answers: Map<string, Answer>;
  roles: { at: number; list: Array<{ name: string; skills: string[] }> };
  // Pending removals by their record key; `fired` once the grace period's
  // timer has run, after which Undo no longer acts.
  pending: Map<string, { timer: ReturnType<typeof setTimeout>; fired: boolean }>;
  // Tests running and answers that came in, by record key: an answer lands
  // on its row also when the view was read again while the test ran.
  testing: Set<string>;
  answered: Map<string, { test: TestResult; at: number }>;
  switching: Set<string>;
  // Switched rows by record key, with the time the core took the change
  // (none while the call runs): a read that began before it shows the new
  // state all the same.
  switched: Map<string, { on: boolean; at: number | null }>;
  // Removals whose call has not answered yet, by record key.
  removing: Set<string>;
}

const page: PageState = {
  tab: "servers",
  filter: "",
  chosen: null,
  answers: new Map(),
  roles: { at: 0, list: [] },
  pending: new Map(),
  testing: new Set(),
  answered: new Map(),
  switching: new Set(),
  switched: new Map(),
  removing: new Set(),
};
let root: HTMLElement | null = null;
// One skill add at a time: two adds of one name would share the core's
// temporary folder. While one runs, "Add skill" shows it and does nothing.
let skillAdding = false;

const REMOTE_NOTE =
  "This project runs on a remote computer: its project servers, skills and connectors are there and not listed here. These are the ones on this computer.";

// ------------------------------------------------------------------ the shown project

function projects(): ProjectChoice[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => {
      const root = p.root as string;
      const name = typeof p.name === "string" && p.name ? p.name : (root.split("/").filter(Boolean).pop() ?? root);
      const text = (v: unknown) => (typeof v === "string" && v && v !== "local" ? v : undefined);
      const host = text(p.host);
      // This computer's companion keeps the connectors: a project on a host has none here.
      return { root, name, remote: !!host, ...(host ? {} : { connectors: root }) };
    });
}

// The project of the focused session, when it belongs to one.
function currentRoot(): string | null {
  const s = ws.state.sessions.find((x) => x.id === ws.state.focused);
  const cwd = typeof s?.cwd === "string" ? s.cwd : "";
  const inside = projects().filter((p) => cwd === p.root || cwd.startsWith(p.root.replace(/\/+$/, "") + "/"));
  return inside.sort((a, b) => b.root.length - a.root.length)[0]?.root ?? null;
}

function shownProject(): ProjectChoice | null {
  return pickProject(projects(), page.chosen, currentRoot());
}

// The folder the core reads for: the shown project when it is on this computer.
function localFolder(): string | null {
  const p = shownProject();
  return p && !p.remote ? p.root : null;
}

function answerOf(folder: string | null): Answer {
  const key = folder ?? "";
  let a = page.answers.get(key);
  if (!a) {
    a = { at: 0, busy: false, again: false, view: null, error: null };
    page.answers.set(key, a);
  }
  return a;
}

function place(s: ServerRow, folder: string | null): commands.ServerPlace {
  return { cwd: folder, agent: s.agent, scope: s.scope, name: s.name };
}

// ------------------------------------------------------------------ reading

async function read(force = false, folder = localFolder()): Promise<void> {
  const a = answerOf(folder);
  // A forced read while one runs follows it: the one running may predate
  // what the caller changed.
  if (a.busy && force) a.again = true;
  if (a.busy || (!force && a.at && Date.now() - a.at < 60_000)) return;
  a.busy = true;
  draw();
  const started = Date.now();
  try {
    a.view = await commands.pluginsRead(folder);
    a.error = null;
    // A test that answered while this read ran is newer than what it read.
    for (const [k, got] of page.answered) if (got.at < started) page.answered.delete(k);
    for (const [k, got] of page.switched) if (got.at !== null && got.at < started) page.switched.delete(k);
    for (const row of a.view.servers) {
      const mark = pendingKey(row, folder);
      const got = page.answered.get(mark);
      if (got) row.test = got.test;
      const sw = page.switched.get(mark);
      if (sw) row.enabled = sw.on;
    }
  } catch (e) {
    a.error = rawErrorText(e);
  }
  // A failed read is not tried again before the next one is due.
  a.at = Date.now();
  a.busy = false;
  draw();
  if (a.again) {
    a.again = false;
    await read(true, folder);
  }
}

async function readRoles(): Promise<void> {
  if (page.roles.at && Date.now() - page.roles.at < 300_000) return;
  page.roles.at = Date.now();
  let list: Array<{ name: string; skills: string[] }> = [];
  try {
    const doc = (await rolesLoad()) as { roles?: unknown };
    if (Array.isArray(doc?.roles))
      list = doc.roles
        .filter((r): r is { name: unknown; skills?: unknown } => !!r && typeof r === "object")
        .map((r) => ({
          name: typeof r.name === "string" ? r.name : "",
          skills: Array.isArray(r.skills) ? r.skills.filter((x): x is string => typeof x === "string") : [],
        }))
        .filter((r) => r.name);
  } catch {
    list = [];
  }
  page.roles.list = list;
  draw();
}

function refresh(): void {
  void read();
  void readRoles();
  const at = shownProject()?.connectors;
  if (at) void readConnectors(at, false, draw);
}

// ------------------------------------------------------------------ servers

// The status dot of each state of a row.
const DOTS: Record<string, string> = { working: "working", live: "done", error: "error", off: "idle", idle: "idle" };

function serverRowMarkup(s: ServerRow): string {
  const key = serverKey(s);
  const testing = page.testing.has(pendingKey(s, localFolder()));
  const st = statusOf(s, Date.now(), testing);
  const title = [st.line, s.lock ?? ""].filter(Boolean).join(" · ");
  const sw = s.lock
    ? switchControl({ checked: s.enabled, label: `${s.name} on`, disabled: true })
    : s.editable
      ? switchControl({ checked: s.enabled, label: `${s.name} on`, disabled: page.switching.has(key) })
      : "";
  const swTitle = s.lock ?? (s.agent === "claude" && s.scope === "project" ? CLAUDE_PROJECT_NOTE : "");
  return (
    `<li${attrs({ class: cls("plugins-row", !s.enabled && "is-off"), "data-key": key, "data-filter": serverFilterText(s, ws.home) })}>` +
    `<div class="plugins-row-main"><span class="plugins-row-t">${esc(serverTitle(s))}</span>` +
    `<span class="plugins-row-s">${esc(serverLine(s, ws.home))}</span></div>` +
    `<span${attrs({ class: "plugins-status", title, "data-state": st.state })}>${dot({ state: DOTS[st.state] ?? "idle", size: "sm" })}${esc(st.word)}</span>` +
    (s.scope !== "roles"
      ? button({
          icon: "play",
          label: "Test",
          title: `Start ${s.name} and list its tools`,
          size: "sm",
          variant: "quiet",
          data: { act: "test" },
          disabled: !s.enabled || testing,
          loading: testing,
        })
      : "") +
    (sw
      ? `<span${attrs({ "data-act": "switch", title: swTitle || undefined, "aria-busy": page.switching.has(key) ? "true" : undefined })}>${sw}</span>`
      : "") +
    (s.editable ? iconButton({ icon: "trash", label: `Remove ${s.name}`, size: "sm", data: { act: "remove" } }) : "") +
    (s.enabled && s.test?.ok === false ? notice({ tone: "warn", title: `${s.name} did not connect`, body: s.test.error ?? "" }) : "") +
    `<details class="plugins-details"><summary>Details</summary><pre>${esc(detailLines(s, ws.home).join("\n"))}</pre></details>` +
    `</li>`
  );
}

const ADD_SERVER = () => button({ label: "Add server", icon: "plus", data: { act: "add-server" } });
const ADD_SKILL = () =>
  button({ label: "Add skill", icon: "plus", disabled: skillAdding, loading: skillAdding, data: { act: "add-skill" } });

function serversTab(view: PluginsView): string {
  const servers = visibleServers(view, new Set(page.pending.keys()), localFolder());
  let out = view.problems.length ? notice({ tone: "warn", title: problemsTitle(view.problems), body: problemsText(view.problems) }) : "";
  if (!servers.length)
    return (
      out +
      emptyState({
        title: "No MCP servers yet",
        body: "An MCP server gives agents tools: a forge, a database, a browser. Add one for an agent here.",
        actions: ADD_SERVER(),
      })
    );
  for (const g of groupByAgent(servers)) {
    const note = groupNote(g.agent);
    out +=
      `<section class="plugins-group" data-group="${esc(g.agent)}"><h2>${esc(agentName(g.agent))}</h2>` +
      (note ? `<p class="plugins-note">${esc(note)}</p>` : "") +
      `<ul class="plugins-rows">${g.rows.map(serverRowMarkup).join("")}</ul></section>`;
  }
  return out + `<p class="plugins-nomatch" hidden>No server matches the filter</p>`;
}

// ------------------------------------------------------------------ skills

function skillRow(s: SkillInfo): string {
  const roles = skillRolesBadge(s.name, page.roles.list);
  const roleNames = page.roles.list.filter((r) => r.skills.includes(s.name)).map((r) => r.name);
  const text = [s.name, s.description, agentName(s.agent), skillScopeLabel(s), s.plugin ?? "", ...roleNames].join(" ").toLowerCase();
  return (
    `<li${attrs({ class: cls("plugins-row", !s.enabled && "is-off"), title: s.path, "data-filter": text })}>` +
    `<div class="plugins-row-main"><span class="plugins-row-t">${esc(s.name)}</span>` +
    `<span class="plugins-row-s">${esc(s.description || s.path)}</span></div>` +
    badge({ label: skillScopeLabel(s), title: s.path }) +
    (roles ? badge({ label: roles.label, title: roles.title }) : "") +
    (s.enabled ? "" : badge({ label: "Plugin off", title: "Its plugin is turned off in Claude Code" })) +
    `</li>`
  );
}

function skillsTab(view: PluginsView): string {
  if (!view.skills.length)
    return emptyState({
      title: "No skills yet",
      body: "A skill is a folder with instructions (a SKILL.md file) that an agent loads when its task fits. Add one from a folder on this computer.",
      actions: ADD_SKILL(),
    });
  let out = "";
  for (const g of groupByAgent(view.skills))
    out += `<section class="plugins-group" data-group="${esc(g.agent)}"><h2>${esc(agentName(g.agent))}</h2><ul class="plugins-rows">${g.rows.map(skillRow).join("")}</ul></section>`;
  return out + `<p class="plugins-nomatch" hidden>No skill matches the filter</p>`;
}

// ------------------------------------------------------------------ the page

function applyFilter(): void {
  if (!root) return;
  let any = false;
  for (const group of root.querySelectorAll<HTMLElement>(".plugins-group")) {
    let shown = 0;
    for (const row of group.querySelectorAll<HTMLElement>(".plugins-row")) {
      const ok = matchesFilter(row.dataset.filter ?? "", page.filter);
      row.hidden = !ok;
      if (ok) shown++;
    }
    group.hidden = shown === 0;
    any ||= shown > 0;
  }
  const none = root.querySelector<HTMLElement>(".plugins-nomatch");
  if (none) none.hidden = any || !page.filter;
}

function projectPicker(list: ProjectChoice[], shown: ProjectChoice | null): string {
  if (list.length < 2 || !shown) return "";
  return (
    `<div class="plugins-project"><span class="plugins-project-l">Project</span>` +
    select({
      id: "plugins-project",
      label: "Project",
      value: shown.root,
      options: list.map((p) => ({ value: p.root, label: p.name, note: p.root })),
    }) +
    `</div>`
  );
}

const PLACEHOLDERS: Record<Tab, string> = { servers: "Filter servers or tools", skills: "Filter skills", connectors: "Filter connectors" };

// What the page is built from; the page is left untouched while it stays
// the same.
let drawn = "";

function inputs(list: ProjectChoice[], shown: ProjectChoice | null, a: Answer): string {
  return JSON.stringify([
    page.tab,
    list,
    shown?.root ?? null,
    a.at,
    a.busy,
    a.error,
    page.roles.at,
    connectorsSignature(shown?.connectors ?? null),
    [...page.testing],
    [...page.switching],
    [...page.pending.keys()],
  ]);
}

// The render pass of the frame: while the page is shown, reads what is due
// and redraws only when something it shows changed.
// Opens the Plugins page at its Connectors tab.
export function openConnectors(): void {
  page.tab = "connectors";
  navigate("plugins");
}

export function renderPlugins(): void {
  if (!root || root.hidden) return;
  refresh();
  draw(false);
}

function draw(force = true): void {
  if (!root) return;
  const list = projects();
  const shown = pickProject(list, page.chosen, currentRoot());
  const folder = shown && !shown.remote ? shown.root : null;
  const a = answerOf(folder);
  const sig = inputs(list, shown, a);
  if (!force && sig === drawn) return;
  drawn = sig;
  const view = a.view;
  const pending = new Set(page.pending.keys());
  const body =
    page.tab === "connectors"
      ? connectorsTab({ remote: !!shown?.remote && !shown.connectors, folder: shown?.connectors ?? null })
      : view
        ? (a.error ? notice({ tone: "warn", title: "Could not read them again", body: a.error }) : "") +
          (page.tab === "servers" ? serversTab(view) : skillsTab(view))
        : a.error
          ? notice({
              tone: "stop",
              title: "Could not read the agents' settings",
              body: a.error,
              action: button({ label: "Try again", data: { act: "retry" } }),
            })
          : `<p class="plugins-loading">Reading the agents' settings…</p>`;
  // Counts once an answer is there (0 too), "…" while the first read runs,
  // none after a failed first read.
  const count = (n: number) => (view ? countText(n) : a.busy ? "…" : undefined);
  const action = page.tab === "servers" ? "add-server" : "add-skill";
  const connectors = connectorsCount(shown?.connectors ?? null);
  const typing = document.activeElement?.id === "plugins-filter" ? (document.activeElement as HTMLInputElement).selectionStart : null;
  root.innerHTML =
    `<div class="view-pad plugins-page">` +
    pageHeader({
      title: "Plugins",
      crumb: { label: "Ondrel" },
      facts: headerFacts(view, pending, folder, connectors),
      actions:
        page.tab === "connectors"
          ? undefined
          : button({
              label: page.tab === "servers" ? "Add server" : "Add skill",
              icon: "plus",
              variant: "primary",
              disabled: !view || (action === "add-skill" && skillAdding),
              loading: action === "add-skill" && skillAdding,
              data: { act: action },
            }),
    }) +
    `<div${attrs({ class: "plugins-tabs", "aria-busy": a.busy || (page.tab === "connectors" && connectorsBusy(shown?.connectors ?? null)) ? "true" : undefined })}>` +
    tabs({
      items: [
        { id: "servers", label: "MCP servers", countLabel: count(view ? visibleServers(view, pending, folder).length : 0) },
        { id: "skills", label: "Skills", countLabel: count(view?.skills.length ?? 0) },
        { id: "connectors", label: "Connectors", count: connectors },
      ],
      active: page.tab,
      label: "Plugins",
      id: "plugins-tabs",
    }) +
    `</div>` +
    projectPicker(list, shown) +
    searchField({ id: "plugins-filter", value: page.filter, placeholder: PLACEHOLDERS[page.tab], short: "Filter" }) +
    (shown?.remote && page.tab !== "connectors" ? notice({ tone: "info", title: REMOTE_NOTE }) : "") +
    `<div class="plugins-body">${body}</div></div>`;
  const f = root.querySelector<HTMLInputElement>("#plugins-filter");
  if (typing !== null) {
    f?.focus();
    f?.setSelectionRange(typing, typing);
  }
  // The filter's long placeholder while it fits, else "Filter".
  if (f?.parentElement) fitArea(f.parentElement);
  applyFilter();
}

// ------------------------------------------------------------------ switch, remove, undo

function rowOf(target: HTMLElement): ServerRow | undefined {
  const key = target.closest<HTMLElement>(".plugins-row")?.dataset.key;
  return answerOf(localFolder()).view?.servers.find((s) => serverKey(s) === key);
}

async function flip(s: ServerRow): Promise<void> {
  const key = serverKey(s);
  // A locked switch is drawn disabled, but a click beside its knob still
  // lands on the wrapper: it does nothing either.
  if (s.lock || !s.editable || page.switching.has(key)) return;
  page.switching.add(key);
  const folder = localFolder();
  const mark = pendingKey(s, folder);
  const on = !s.enabled;
  // The row shown now: a read while the call runs replaces the answer.
  const set = (state: boolean): void => {
    s.enabled = state;
    const row = answerOf(folder).view?.servers.find((x) => serverKey(x) === key);
    if (row) row.enabled = state;
  };
  page.switched.set(mark, { on, at: null });
  set(on);
  draw();
  try {
    await commands.setEnabled(place(s, folder), on);
    page.switched.set(mark, { on, at: Date.now() });
    set(on);
    toast(
      on
        ? `${s.name} is on: ${agentName(s.agent)} starts it in its next session`
        : `${s.name} is off: ${agentName(s.agent)} no longer starts it`,
    );
  } catch (e) {
    page.switched.delete(mark);
    set(!on);
    toast(refusalSentence(`${s.name} was not turned ${on ? "on" : "off"}`, e), { error: true });
  }
  page.switching.delete(key);
  draw();
  root?.querySelector<HTMLElement>(`.plugins-row[data-key="${CSS.escape(key)}"] [data-act="switch"] button`)?.focus();
}

// The Test button: asks first for a definition the person may not have
// written; a refused call shows on the row without being stored.
async function test(s: ServerRow): Promise<void> {
  const key = serverKey(s);
  const folder = localFolder();
  const mark = pendingKey(s, folder);
  if (page.testing.has(mark)) return;
  page.testing.add(mark);
  draw();
  const where = place(s, folder);
  const land = (result: TestResult): void => {
    page.answered.set(mark, { test: result, at: Date.now() });
    s.test = result;
    const row = answerOf(folder).view?.servers.find((x) => serverKey(x) === key);
    if (row) row.test = result;
  };
  try {
    let answer = await commands.testServer(where, null);
    if ("confirm" in answer && answer.confirm) {
      const q = answer.confirm;
      const choice = await ask({
        title: `Test ${s.name}?`,
        lines: questionLines(q, ws.home),
        actions: [{ id: "run", label: q.transport === "stdio" ? "Run test" : "Connect", primary: true }],
      });
      answer = choice === "run" ? await commands.testServer(where, q.hash) : answer;
    }
    if (!("confirm" in answer)) land(answer);
  } catch (e) {
    land(failedTest(rawErrorText(e)));
  }
  page.testing.delete(mark);
  draw();
  root?.querySelector<HTMLElement>(`.plugins-row[data-key="${CSS.escape(key)}"] [data-act="test"]`)?.focus();
}

async function remove(s: ServerRow): Promise<void> {
  const folder = localFolder();
  const key = pendingKey(s, folder);
  // A second click while the first call runs, or once the removal is
  // pending, does nothing: its timer stays the only one.
  if (page.pending.has(key) || page.removing.has(key)) return;
  page.removing.add(key);
  let due: number;
  try {
    due = (await commands.removeServer(place(s, folder))).due;
  } catch (e) {
    toast(refusalSentence(`${s.name} was not removed`, e), { error: true });
    return;
  } finally {
    page.removing.delete(key);
  }
  const drop = () => {
    const v = answerOf(folder).view;
    if (v) v.servers = v.servers.filter((x) => serverKey(x) !== serverKey(s));
  };
  const settleLater = async () => {
    const mark = page.pending.get(key);
    if (mark) mark.fired = true;
    try {
      for (const failure of await commands.settle()) toast(failure, { error: true });
    } catch (e) {
      toast(refusalSentence(`${s.name} was not removed`, e), { error: true });
    }
    page.pending.delete(key);
    drop();
    await read(true, folder);
  };
  page.pending.set(key, {
    timer: setTimeout(() => void settleLater(), Math.max(0, due - Date.now()) + 50),
    fired: false,
  });
  draw();
  showToast(`Removed ${s.name} from ${agentName(s.agent)}`, { label: "Undo", run: () => void undo(s, key, folder, drop) }, 5000);
}

async function undo(s: ServerRow, key: string, folder: string | null, drop: () => void): Promise<void> {
  const mark = page.pending.get(key);
  if (!mark || mark.fired) return;
  clearTimeout(mark.timer);
  try {
    const undone = await commands.undoRemove(place(s, folder));
    page.pending.delete(key);
    if (undone) {
      // A read made meanwhile left the server out: it is back in its file.
      const v = answerOf(folder).view;
      if (v && !v.servers.some((x) => serverKey(x) === serverKey(s))) v.servers.push(s);
      await read(true, folder);
    } else {
      drop();
      toast(`${s.name} was already removed`);
    }
  } catch (e) {
    page.pending.delete(key);
    toast(refusalSentence(`${s.name} could not be put back`, e), { error: true });
    await read(true, folder);
  }
  draw();
}

// ------------------------------------------------------------------ the Add MCP server sheet

function textControl(id: string, multiline: boolean, autofocus = false): string {
  const common = { id, class: "ui-input is-mono", spellcheck: "false", autocomplete: "off", autocapitalize: "off", autofocus };
  return multiline ? `<textarea${attrs({ ...common, rows: "3" })}></textarea>` : `<input${attrs({ ...common, type: "text" })}>`;
}

const FIELD_IDS: Record<AddField, string> = {
  agent: "pa-agent",
  name: "pa-name",
  transport: "pa-transport",
  target: "pa-target",
  args: "pa-args",
  env: "pa-env",
  headers: "pa-headers",
};

function showAddError(dlg: HTMLElement, f: AddField | null, message = ""): void {
  showFieldError(dlg, Object.values(FIELD_IDS), f ? FIELD_IDS[f] : null, message);
}

function readForm(dlg: HTMLElement): AddForm {
  const v = (id: string) => dlg.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${id}`)?.value ?? "";
  const sel = (id: string) => dlg.querySelector<HTMLElement>(`#${id}`)?.dataset.value ?? "";
  return {
    place: sel("pa-agent"),
    name: v("pa-name"),
    transport: sel("pa-transport"),
    target: v("pa-target"),
    args: v("pa-args"),
    env: v("pa-env"),
    headers: v("pa-headers"),
  };
}

async function addServerSheet(): Promise<void> {
  const folder = localFolder();
  const view = answerOf(folder).view;
  if (!view) return;
  const places = addPlaceChoices(view.agents);
  // The add that was sent last: closing the sheet while it runs does not
  // stop it, and once the core has taken the server the notice and the
  // fresh read follow all the same.
  let sent: Promise<{ name: string; agent: string } | null> = Promise.resolve(null);
  const body =
    field({
      id: "pa-agent",
      label: "Agent",
      hint: "The agent whose settings file gets the server, and where it applies.",
      control: select({ id: "pa-agent", label: "Agent", value: places[0]?.value ?? "", options: places }),
    }) +
    field({ id: "pa-name", label: "Name", hint: "Letters, digits, _ - and .", control: textControl("pa-name", false, true) }) +
    field({
      id: "pa-transport",
      label: "Connects as",
      control: select({ id: "pa-transport", label: "Connects as", value: "stdio", options: TRANSPORT_CHOICES }),
    }) +
    field({
      id: "pa-target",
      label: "Program or address",
      hint: "A local program: its command, such as npx. HTTP or SSE: its https:// address.",
      control: textControl("pa-target", false),
    }) +
    field({
      id: "pa-args",
      label: "Arguments",
      optional: true,
      hint: "A local program's arguments, one per line.",
      control: textControl("pa-args", true),
    }) +
    field({
      id: "pa-env",
      label: "Environment",
      optional: true,
      hint: "NAME=value, one per line. Write a secret as a reference, such as ${GITHUB_TOKEN} or op://vault/item/field.",
      control: textControl("pa-env", true),
    }) +
    field({
      id: "pa-headers",
      label: "Headers",
      optional: true,
      hint: "HTTP and SSE: Name: value, one per line, such as Authorization: Bearer ${API_TOKEN}.",
      control: textControl("pa-headers", true),
    });
  const asked = ask({
    title: "Add MCP server",
    lead: "Written to the agent's own settings file. Its next session starts the server.",
    body: `<div class="plugins-form" id="plugins-add-server">${body}</div>`,
    actions: [{ id: "add", label: "Add server", primary: true }],
    sheet: true,
    close: true,
    check: async (_id, dlg) => {
      // Checked against the rows the list shows: a server whose removal is
      // pending is not among them, and the core answers for its name.
      const checked = checkAddForm(readForm(dlg), visibleServers(view, new Set(page.pending.keys()), folder));
      if ("field" in checked) {
        showAddError(dlg, checked.field, checked.message);
        return false;
      }
      showAddError(dlg, null);
      const send = dlg.querySelector<HTMLButtonElement>('[data-action="add"]');
      send?.setAttribute("aria-busy", "true");
      const call = commands.addServer(folder, checked.agent, checked.scope, checked.name, checked.spec);
      sent = call.then(
        () => ({ name: checked.name, agent: checked.agent }),
        () => null,
      );
      try {
        await call;
      } catch (e) {
        send?.removeAttribute("aria-busy");
        const r = rejectionField(rawErrorText(e));
        showAddError(dlg, r.field, r.message);
        return false;
      }
      return true;
    },
  });
  await asked;
  const added = await sent;
  if (!added) return;
  page.answers.delete(folder ?? "");
  toast(`Added ${added.name} to ${agentName(added.agent)}`);
  await read(true, folder);
}

// ------------------------------------------------------------------ the Add skill dialog

async function addSkillDialog(): Promise<void> {
  if (skillAdding) return;
  skillAdding = true;
  draw();
  try {
    await addSkillSteps();
  } finally {
    skillAdding = false;
    draw();
  }
}

async function addSkillSteps(): Promise<void> {
  // A picker that does not open ends the dialog as a cancel does.
  const source = await commands.pickFolder("Choose a skill folder").catch(() => null);
  if (!source) return;
  const folder = localFolder();
  const options = skillPlaceChoices(folder !== null);
  let chosen = options[0]!.value;
  let failure = "";
  for (;;) {
    const body =
      (failure ? notice({ tone: "warn", title: "The skill was not added", body: failure }) : "") +
      `<div class="plugins-form" id="plugins-add-skill">` +
      field({
        id: "ps-skill",
        label: "Skill",
        hint: "The folder's name becomes the skill's name.",
        control: `<input${attrs({ id: "ps-skill", class: "ui-input", type: "text", readonly: true, value: skillFolderName(source) })}>`,
      }) +
      field({
        id: "ps-agent",
        label: "Agent",
        hint: "The agent that loads it, and where it applies.",
        control: select({ id: "ps-agent", label: "Agent", value: chosen, options }),
      }) +
      `</div>`;
    const choice = await ask({
      title: "Add skill",
      lead: "Copies the folder into the agent's skills. Its next session can use it.",
      body,
      actions: [{ id: "add", label: "Add skill", primary: true }],
      sheet: true,
      close: true,
      check: (_id, dlg) => {
        chosen = dlg.querySelector<HTMLElement>("#ps-agent")?.dataset.value ?? chosen;
        return true;
      },
    });
    if (choice !== "add") return;
    const [agent, scope] = chosen.split("|") as [string, string];
    try {
      const done = await commands.addSkill(folder, agent, scope, source);
      await read(true, folder);
      toast(`Added the skill ${done.name} to ${agentName(agent)}`);
      return;
    } catch (e) {
      failure = rawErrorText(e);
    }
  }
}

// ------------------------------------------------------------------ mounting

export function mountPlugins(section: HTMLElement): void {
  root = section;
  section.addEventListener("click", (ev) => {
    const t = ev.target as HTMLElement;
    const tab = t.closest<HTMLElement>("[data-tab], [role=tab]");
    const tabId = tab?.dataset.tab ?? tab?.dataset.id;
    if (tabId === "servers" || tabId === "skills" || tabId === "connectors") {
      page.tab = tabId;
      draw();
      return;
    }
    const act = t.closest<HTMLElement>("[data-act]")?.dataset.act;
    if (connectorsClick(act, t, shownProject()?.connectors ?? null, draw)) return;
    const s = rowOf(t);
    if (act === "retry") void read(true);
    else if (act === "switch" && s) void flip(s);
    else if (act === "remove" && s) void remove(s);
    else if (act === "test" && s) void test(s);
    else if (act === "add-server") void addServerSheet();
    else if (act === "add-skill") void addSkillDialog();
  });
  section.addEventListener("ui-change", (ev) => {
    const t = ev.target as HTMLElement;
    if (t.id !== "plugins-project") return;
    page.chosen = (ev as CustomEvent<string>).detail;
    draw();
    refresh();
  });
  section.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id !== "plugins-filter") return;
    page.filter = t.value;
    requestAnimationFrame(applyFilter);
  });
  // Read when the view is shown; an answer older than a minute is read again.
  new MutationObserver(() => {
    if (!section.hidden) {
      draw();
      refresh();
    }
  }).observe(section, { attributes: true, attributeFilter: ["hidden"] });
  draw();
  if (!section.hidden) refresh();
}
