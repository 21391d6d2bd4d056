// The Plugins page: every agent's MCP servers and the skills, read from the
// core, with switches, removal with Undo and a filter. Every outside text
// (names, files, reasons, commands) reaches the page through the escapers.
import { attrs, cls, esc } from "../../core/escape";
import { ws } from "../../app/state";
import { badge, button, iconButton, pageHeader, searchField, switchControl, tabs } from "../../ui/components";
import { emptyState, notice } from "../../ui/notices";
import { showToast, toast } from "../../ui/toast";
import "./view.css";
import * as commands from "./commands";
import type { PluginsView, ServerRow, SkillInfo } from "./commands";
import {
  CLAUDE_PROJECT_NOTE, agentName, groupByAgent, groupNote, headerFacts, matchesFilter, problemsText, problemsTitle,
  serverFilterText, serverKey, serverLine, serverTitle, skillScopeLabel, statusOf, visibleServers,
} from "./logic";

interface PageState {
  tab: "servers" | "skills";
  filter: string;
  view: PluginsView | null;
  error: string | null;
  busy: boolean;
  readAt: number;
  pending: Map<string, ReturnType<typeof setTimeout>>;
}

const page: PageState = { tab: "servers", filter: "", view: null, error: null, busy: false, readAt: 0, pending: new Map() };
let root: HTMLElement | null = null;

function projectFolder(): string | null {
  const first = ws.state.projects.find((p) => typeof p.root === "string");
  return first ? (first.root as string) : null;
}

function place(s: ServerRow): commands.ServerPlace {
  return { cwd: projectFolder(), agent: s.agent, scope: s.scope, name: s.name };
}

async function read(force = false): Promise<void> {
  if (page.busy || (!force && page.view && Date.now() - page.readAt < 60_000)) return;
  page.busy = true;
  draw();
  try {
    page.view = await commands.pluginsRead(projectFolder());
    page.error = null;
    page.readAt = Date.now();
  } catch (e) {
    page.error = String(e);
  }
  page.busy = false;
  draw();
}

function serverRowMarkup(s: ServerRow): string {
  const st = statusOf(s);
  const key = serverKey(s);
  const title = [st.line, s.lock ?? ""].filter(Boolean).join(" · ");
  const sw = s.lock
    ? switchControl({ checked: s.enabled, label: `${s.name} on`, disabled: true })
    : s.editable
      ? switchControl({ checked: s.enabled, label: `${s.name} on` })
      : "";
  const swTitle = s.lock ?? (s.agent === "claude" && s.scope === "project" ? CLAUDE_PROJECT_NOTE : "");
  const details = [
    `File    ${s.file || "Built into Ondrel"}`,
    ...s.env.map((p) => `Env     ${p.name}=${p.value}`),
    ...s.headers.map((p) => `Header  ${p.name}: ${p.value}`),
    ...(swTitle ? [`Switch  ${swTitle}`] : []),
  ].join("\n");
  return (
    `<li${attrs({ class: cls("plugins-row", !s.enabled && "is-off"), "data-key": key, "data-filter": serverFilterText(s) })}>` +
    `<div class="plugins-row-main"><span class="plugins-row-t">${esc(serverTitle(s))}</span>` +
    `<span class="plugins-row-s">${esc(serverLine(s))}</span></div>` +
    `<span${attrs({ class: "plugins-status", title, "data-state": st.state })}>${esc(st.word)}</span>` +
    (sw ? `<span${attrs({ "data-act": "switch", title: swTitle || undefined })}>${sw}</span>` : "") +
    (s.editable ? iconButton({ icon: "close", label: `Remove ${s.name}`, size: "sm", data: { act: "remove" } }) : "") +
    (s.enabled && s.test?.ok === false ? notice({ tone: "warn", title: `${s.name} did not connect`, body: s.test.error ?? "" }) : "") +
    `<details class="plugins-details"><summary>Details</summary><pre>${esc(details)}</pre></details>` +
    `</li>`
  );
}

function serversTab(view: PluginsView): string {
  const servers = visibleServers(view, new Set(page.pending.keys()));
  let out = view.problems.length ? notice({ tone: "warn", title: problemsTitle(view.problems), body: problemsText(view.problems) }) : "";
  if (!servers.length)
    return out + emptyState({ title: "No MCP servers yet", body: "An MCP server gives agents tools: a forge, a database, a browser. Add one for an agent here." });
  for (const g of groupByAgent(servers)) {
    const note = groupNote(g.agent);
    out +=
      `<section class="plugins-group" data-group="${esc(g.agent)}"><h2>${esc(agentName(g.agent))}</h2>` +
      (note ? `<p class="plugins-note">${esc(note)}</p>` : "") +
      `<ul class="plugins-rows">${g.rows.map(serverRowMarkup).join("")}</ul></section>`;
  }
  return out + `<p class="plugins-nomatch" hidden>No server matches the filter</p>`;
}

function skillRow(s: SkillInfo): string {
  const text = [s.name, s.description, agentName(s.agent), skillScopeLabel(s), s.plugin ?? ""].join(" ").toLowerCase();
  return (
    `<li${attrs({ class: cls("plugins-row", !s.enabled && "is-off"), title: s.path, "data-filter": text })}>` +
    `<div class="plugins-row-main"><span class="plugins-row-t">${esc(s.name)}</span>` +
    `<span class="plugins-row-s">${esc(s.description || s.path)}</span></div>` +
    badge({ label: skillScopeLabel(s), title: s.path }) +
    (s.enabled ? "" : badge({ label: "Plugin off", title: "Its plugin is turned off in Claude Code" })) +
    `</li>`
  );
}

function skillsTab(view: PluginsView): string {
  if (!view.skills.length)
    return emptyState({
      title: "No skills yet",
      body: "A skill is a folder with instructions (a SKILL.md file) that an agent loads when its task fits. Add one from a folder on this computer.",
    });
  let out = "";
  for (const g of groupByAgent(view.skills))
    out += `<section class="plugins-group"><h2>${esc(agentName(g.agent))}</h2><ul class="plugins-rows">${g.rows.map(skillRow).join("")}</ul></section>`;
  return out + `<p class="plugins-nomatch" hidden>No skill matches the filter</p>`;
}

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

function draw(): void {
  if (!root) return;
  const view = page.view;
  const pending = new Set(page.pending.keys());
  const count = (n: number | undefined) => (view ? n : undefined);
  const body = view
    ? (page.error ? notice({ tone: "warn", title: "Could not read them again", body: page.error }) : "") +
      (page.tab === "servers" ? serversTab(view) : skillsTab(view))
    : page.error
      ? notice({ tone: "stop", title: "Could not read the agents' settings", body: page.error, action: button({ label: "Try again", data: { act: "retry" } }) })
      : `<p class="plugins-loading">Reading the agents' settings…</p>`;
  root.innerHTML =
    `<div class="view-pad plugins-page">` +
    pageHeader({ title: "Plugins", crumb: { label: "Ondrel" }, facts: headerFacts(view, pending) }) +
    tabs({
      items: [
        { id: "servers", label: "MCP servers", count: count(view ? visibleServers(view, pending).length : undefined) },
        { id: "skills", label: "Skills", count: count(view?.skills.length) },
      ],
      active: page.tab,
      label: "Plugins",
      id: "plugins-tabs",
    }) +
    searchField({ id: "plugins-filter", value: page.filter, placeholder: page.tab === "servers" ? "Filter servers or tools" : "Filter skills", short: "Filter" }) +
    `<div class="plugins-body">${body}</div></div>`;
  applyFilter();
}

function rowOf(target: HTMLElement): ServerRow | undefined {
  const key = target.closest<HTMLElement>(".plugins-row")?.dataset.key;
  return page.view?.servers.find((s) => serverKey(s) === key);
}

async function flip(s: ServerRow): Promise<void> {
  const on = !s.enabled;
  s.enabled = on;
  draw();
  try {
    await commands.setEnabled(place(s), on);
    toast(on ? `${s.name} is on: ${agentName(s.agent)} starts it in its next session` : `${s.name} is off: ${agentName(s.agent)} no longer starts it`);
  } catch (e) {
    s.enabled = !on;
    toast(`${s.name} was not turned ${on ? "on" : "off"}. ${String(e)}`, { error: true });
  }
  draw();
}

async function remove(s: ServerRow): Promise<void> {
  const key = serverKey(s);
  if (page.pending.has(key)) return;
  let due: number;
  try {
    due = (await commands.removeServer(place(s))).due;
  } catch (e) {
    toast(`${s.name} was not removed. ${String(e)}`, { error: true });
    return;
  }
  const settleLater = async () => {
    try {
      for (const failure of await commands.settle()) toast(failure, { error: true });
    } catch (e) {
      toast(`${s.name} was not removed. ${String(e)}`, { error: true });
    }
    page.pending.delete(key);
    if (page.view) page.view.servers = page.view.servers.filter((x) => serverKey(x) !== key);
    await read(true);
  };
  page.pending.set(key, setTimeout(() => void settleLater(), Math.max(0, due - Date.now()) + 50));
  draw();
  showToast(`Removed ${s.name} from ${agentName(s.agent)}`, { label: "Undo", run: () => void undo(s, key) }, 5000);
}

async function undo(s: ServerRow, key: string): Promise<void> {
  const timer = page.pending.get(key);
  if (timer === undefined) return;
  clearTimeout(timer);
  try {
    const undone = await commands.undoRemove(place(s));
    page.pending.delete(key);
    if (!undone) {
      if (page.view) page.view.servers = page.view.servers.filter((x) => serverKey(x) !== key);
      toast(`${s.name} was already removed`);
    }
  } catch (e) {
    page.pending.delete(key);
    toast(`${s.name} could not be put back. ${String(e)}`, { error: true });
    await read(true);
  }
  draw();
}

export function mountPlugins(section: HTMLElement): void {
  root = section;
  section.addEventListener("click", (ev) => {
    const t = ev.target as HTMLElement;
    const tab = t.closest<HTMLElement>("[data-tab], [role=tab]");
    const tabId = tab?.dataset.tab ?? tab?.dataset.id;
    if (tabId === "servers" || tabId === "skills") {
      page.tab = tabId;
      draw();
      return;
    }
    const act = t.closest<HTMLElement>("[data-act]")?.dataset.act;
    const s = rowOf(t);
    if (act === "retry") void read(true);
    else if (act === "switch" && s) void flip(s);
    else if (act === "remove" && s) void remove(s);
  });
  section.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id !== "plugins-filter") return;
    page.filter = t.value;
    requestAnimationFrame(applyFilter);
  });
  // Read when the view is shown; an answer older than a minute is read again.
  new MutationObserver(() => {
    if (!section.hidden) void read();
  }).observe(section, { attributes: true, attributeFilter: ["hidden"] });
  draw();
  if (!section.hidden) void read();
}
