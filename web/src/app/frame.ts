// The window frame: top bar, sidebar, the panel with every view, the
// inspector and the resize separators; navigation, the render pass and the
// window title. Views of features are filled by what they registered.
import * as commands from "../core/commands";
import { attrs, esc } from "../core/escape";
import { hasBridge } from "../core/ipc";
import { intentTracker, locationKey, longFrames, renderScheduler } from "../core/schedule";
import { button, iconButton, list, row, relTime, sectionHeading, slot } from "../ui/components";
import { icon } from "../ui/icons";
import { actionMenuOpenAt, closeMenu, openActionMenu } from "../ui/menu";
import { VIEWS, SETTINGS_TABS, titleGroupText, windowTitle, type ViewName } from "./nav";
import { focusSelectedTerminal, projectMenuItems, registeredViews, runRenderers, runViewEntry, sessionTitle, type Mount } from "./registry";
import { drawSettings, requestSettingsDraw, settingsOpened, settingsPage } from "./settings";
import { persist, shortcuts, ws } from "./state";
import { composeView, placeholderView } from "./views";

export const nav = {
  view: "compose" as ViewName,
  prev: null as ViewName | null,
  selected: null as string | null,
  project: null as string | null,
  projectTab: "sessions",
  settingsTab: "account",
  sideOpen: true,
  inspOpen: false,
  onboarded: false,
};

export const appInfo: { data?: string; version?: string; home?: string; user?: string; fullName?: string } = {};

const ALL_VIEWS = VIEWS.map((v) => v.name as ViewName);

// ------------------------------------------------------------------ markup

function topBar(): string {
  return (
    `<header class="tb" data-drag-region>` +
    `<div class="tb-left" data-drag-region>${iconButton({ id: "tb-side", icon: "sidebar", label: "Sidebar", pressed: nav.sideOpen, controls: "side", kbd: shortcuts.kbd("sidebar") })}</div>` +
    `<div class="tb-title" role="group" data-drag-region><span id="tb-title-t">Ondrel Code</span></div>` +
    `<div class="tb-right" data-drag-region>` +
    slot({ id: "tb-needs" }) +
    slot({ id: "tb-mode" }) +
    slot({ id: "tb-ssh" }) +
    button({ id: "tb-search", label: "Search", icon: "search", variant: "quiet", size: "sm", kbd: shortcuts.kbd("palette") }) +
    iconButton({
      id: "tb-insp",
      icon: "details",
      label: "Details",
      pressed: nav.inspOpen,
      controls: "insp",
      kbd: shortcuts.kbd("details"),
    }) +
    `</div></header>`
  );
}

function viewSection(v: (typeof VIEWS)[number]): string {
  let inner = "";
  if (v.name === "compose") inner = composeView();
  else if (v.name !== "settings") inner = placeholderView(v.name as ViewName);
  if (v.inner) inner = `<div id="${v.inner}" class="${v.column ? "view-fill is-column" : "view-fill"}">${inner}</div>`;
  return `<section${attrs({ id: `view-${v.name}`, class: `view is-${v.kind}`, hidden: true, "aria-label": v.label })}>${inner}</section>`;
}

export function appFrame(): string {
  return (
    `<div id="app" class="ui-frame" data-view="session">` +
    topBar() +
    `<aside id="side" class="side"></aside>` +
    `<div class="ui-sep" role="separator" aria-orientation="vertical" tabindex="0" aria-label="Sidebar width" aria-controls="side" data-col="side"></div>` +
    `<main id="panel" class="panel">${VIEWS.map(viewSection).join("")}</main>` +
    `<div class="ui-sep" role="separator" aria-orientation="vertical" tabindex="0" aria-label="Inspector width" aria-controls="insp" data-col="insp"></div>` +
    `<aside id="insp" class="insp" tabindex="-1"><div class="insp-pad">${sectionHeading({ label: "Details" })}<p class="muted">Select a session to see its details.</p></div></aside>` +
    `</div>`
  );
}

export const counts = {
  tasks: 0,
  review: 0,
  unreadMessages: false,
  teamConnected: false,
  teamUnread: 0,
  logLine: "",
  // The default agent program is signed out on this computer.
  agentSignedOut: false,
};

function navRows(): string {
  const r = (view: ViewName, title: string, ic: string, extra: Partial<Parameters<typeof row>[0]> = {}) =>
    row({ title, icon: ic, go: view, selected: nav.view === view, data: { view }, ...extra });
  const rows = [
    r("compose", "Get started", "play", { hidden: nav.onboarded && !counts.agentSignedOut, id: "nav-compose" }),
    r("bus", "Messages", "bus", {
      kbd: shortcuts.kbd("messages"),
      trail: counts.unreadMessages ? `<span class="ui-dot is-accent is-sm" role="img" aria-label="Unread messages for you"></span>` : "",
    }),
    r("tasks", "Tasks", "tasks", { kbd: shortcuts.kbd("tasks"), count: counts.tasks }),
    r("log", "Log", "fileText", { kbd: shortcuts.kbd("log"), sub: counts.logLine || undefined }),
    r("review", "Review", "eye", { count: counts.review > 0 ? counts.review : undefined }),
    r("plugins", "Plugins", "plugins"),
    r("automations", "Automations", "execute"),
    // Landing's entry is there but stays hidden and takes no click.
    r("landing", "Landing", "landing", { hidden: true, id: "nav-landing", go: undefined }),
  ];
  return list({ id: "nav-list", label: "Navigation", rows });
}

// "Chat" shows for a team this computer is in, or when a question waits;
// it always comes under its "Team" heading.
export function teamChatHidden(): boolean {
  return !counts.teamConnected && counts.teamUnread === 0;
}

function teamRows(): string {
  return (
    sectionHeading({ label: "Team", id: "team-h", hidden: teamChatHidden() }) +
    list({
      id: "team-list",
      label: "Team",
      rows: [
        row({ title: "Rules", icon: "flag", go: "rules", selected: nav.view === "rules", data: { view: "rules" } }),
        row({
          title: "Chat",
          icon: "reply",
          go: "teamchat",
          selected: nav.view === "teamchat",
          data: { view: "teamchat" },
          count: counts.teamUnread,
          hidden: teamChatHidden(),
        }),
      ],
    })
  );
}

function newSessionButton(): string {
  return button({
    id: "side-new",
    label: "New session",
    icon: "plus",
    variant: "primary",
    kbd: shortcuts.kbd("session.new"),
    title: "Starts an Orchestrator session. For an agent session in a project, use + on the project.",
  });
}

function sidebarMarkup(): string {
  return (
    `<div class="side-head"><div id="cloud-st" class="side-cloud" hidden></div>` +
    newSessionButton() +
    `</div><div class="side-scroll">` +
    `<div id="side-nav">${navRows()}</div>` +
    `<div id="side-team">${teamRows()}</div>` +
    `<div id="side-needs" hidden><div id="side-needs-s" hidden></div><div id="side-needs-d" hidden></div></div>` +
    `<div id="side-queen" class="side-group">${sectionHeading({ label: "Orchestrator" })}${list({ rows: [row({ title: "Orchestrator", icon: "agent", sub: "Plans the work and starts the agents", quiet: true, id: "queen-row" })] })}</div>` +
    `<div id="side-projects" class="side-group"></div>` +
    `<div id="side-sessions" class="side-group">${sectionHeading({ label: "Sessions", count: 0 })}<p class="side-empty">No sessions yet.</p></div>` +
    `<div id="side-status"><div id="update" hidden></div></div>` +
    `</div>` +
    `<div class="side-foot">${list({ label: "You and Ondrel", rows: [row({ id: "me-row", title: appInfo.fullName || appInfo.user || "You", icon: "user", sub: "Account and settings" })] })}</div>`
  );
}

// ------------------------------------------------------------------ navigation

const views = () => document.getElementById("app")!;
const scheduler = renderScheduler(() => renderPass());

export function requestRender(): void {
  scheduler.request();
}

function isOpenMenu(): boolean {
  return !!document.querySelector(".ui-menu:not(.is-inline):not([hidden])");
}

function visibleModal(): boolean {
  return [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].some(
    (e) => !e.closest("[hidden]") && e.getBoundingClientRect().width > 0,
  );
}

export const intents = intentTracker({
  now: () => performance.now(),
  location: () => locationKey(nav.view, nav.selected, nav.project, nav.projectTab),
  blocked: () => isOpenMenu() || visibleModal(),
});

export function navigate(view: ViewName): void {
  const from = nav.view;
  nav.prev = from;
  nav.view = view;
  const app = views();
  app.dataset.view = view;
  for (const v of ALL_VIEWS) {
    const el = document.getElementById(`view-${v}`);
    if (el) el.hidden = v !== view;
  }
  if (view === "settings" && from !== "settings") drawSettings();
  if (view === "compose" && from !== "compose") document.querySelector(".compose-drop")?.setAttribute("hidden", "");
  loadOnOpen(view);
  if (view !== from) runViewEntry(view);
  if (sideClick) closeDrawerOnNavigate();
  requestRender();
  // The session view gives the keys to the selected session's terminal
  // once it shows (a chat takes them itself).
  if (view === "session")
    requestAnimationFrame(() => {
      if (nav.view === "session" && !paletteShown()) focusSelectedTerminal();
    });
}

export function selectSession(id: string): void {
  nav.selected = id;
  navigate("session");
}

// Brings the sidebar into view: the drawer opens in a narrow window, a
// closed column opens (and stays open) otherwise.
export function showSidebar(): void {
  if (drawerMode) {
    if (!views().classList.contains("is-drawer-open")) setDrawer(true);
    return;
  }
  if (nav.sideOpen) return;
  nav.sideOpen = true;
  persist();
  renderPass();
}

export function goHome(): void {
  navigate(nav.onboarded ? "overview" : "compose");
}

export function stepBack(): void {
  if (nav.selected) selectSession(nav.selected);
  else goHome();
}

// Sessions as the side bar lists them; the Orchestrator's is not among them.
function shownSessions(): string[] {
  return ws.state.sessions.filter((s) => s.queen !== true && typeof s.id === "string").map((s) => s.id as string);
}

// "session.n" selects the index-th listed session; "session.step" the one
// before (index 0) or after (index 1) the selected one, round the list.
// With none of them selected, before is the last and after the first.
export function selectListedSession(by: "session.n" | "session.step", index: number): void {
  const list = shownSessions();
  if (!list.length) return;
  let target: string | undefined;
  if (by === "session.n") target = list[index];
  else {
    const at = nav.selected ? list.indexOf(nav.selected) : -1;
    const n = list.length;
    target = list[at < 0 ? (index === 0 ? n - 1 : 0) : (at + (index === 0 ? n - 1 : 1)) % n];
  }
  if (target) selectSession(target);
}

// Closes the palette when it is open, and says whether it is; the palette
// says how.
let paletteCloser: () => void = () => undefined;
let paletteShown: () => boolean = () => false;

export function setPaletteCloser(close: () => void, shown: () => boolean): void {
  paletteCloser = close;
  paletteShown = shown;
}

export function openSettings(tab?: string): void {
  paletteCloser();
  closeMenu();
  const changedTab = !!tab && SETTINGS_TABS.some((t) => t.id === tab) && tab !== settingsPage.tab;
  if (changedTab) nav.settingsTab = settingsPage.tab = tab!;
  const changedView = nav.view !== "settings";
  if (changedView) navigate("settings");
  else if (changedTab) drawSettings();
  if (changedView || changedTab) document.getElementById("view-settings")?.scrollTo({ top: 0 });
  document.querySelector<HTMLElement>("#set-index .ui-tab.is-on")?.focus();
  settingsOpened();
}

// After a choice that closed a layer (the palette) the focus may be left on
// the page's body or in a view that no longer shows: it goes to the view that
// shows, where Tab goes on from.
export function focusShownView(): void {
  const a = document.activeElement;
  if (a && a !== document.body && a.isConnected && !a.closest("[hidden]")) return;
  const view = document.getElementById(`view-${nav.view}`);
  if (!view || view.hidden) return;
  // The view's own section, named by its label: what it draws inside, its
  // heading among them, may be drawn again once its data comes, and would
  // take the focus with it.
  if (!view.hasAttribute("tabindex")) view.tabIndex = -1;
  view.focus({ preventScroll: true });
}

export function refreshSettingsFacts(): void {
  settingsPage.facts = appInfo;
  if (nav.view === "settings") requestSettingsDraw();
}

// ------------------------------------------------------------------ render pass

// A feature that shows something wide in the inspector (a turn's changes)
// opens it, as wide as the window lets it be, until it is done.
let inspectorWide = false;

export function setInspectorWide(on: boolean): void {
  if (inspectorWide === on) return;
  inspectorWide = on;
  requestRender();
}

let lastTitle = "";

// The project page's project by its label: the name the person gave, else
// its folder's name.
function projectLabel(root: string | null): string | null {
  if (!root) return null;
  const p = ws.state.projects.find((x) => x.root === root);
  const name = typeof p?.name === "string" ? p.name.trim() : "";
  return name || root.split("/").filter(Boolean).pop() || root;
}

function viewLabel(view: ViewName, label: string | null | undefined): void {
  const el = document.getElementById(`view-${view}`);
  const text = label || VIEWS.find((v) => v.name === view)!.label;
  if (el && el.getAttribute("aria-label") !== text) el.setAttribute("aria-label", text);
}

// The window title and its tooltip, drawn again on their own (the
// tooltip's running time of a turn).
export function updateTitle(): void {
  const session = nav.view === "session" ? sessionTitle(nav.selected) : null;
  const project =
    nav.view === "project" ? projectLabel(nav.project) : nav.view === "session" ? projectLabel(session?.project ?? null) : null;
  const t = { view: nav.view, project, sessionTitle: session?.title ?? null };
  // The session and project views are named by what they show.
  if (nav.view === "session") viewLabel("session", session?.title);
  if (nav.view === "project") viewLabel("project", project);
  const title = windowTitle(t);
  document.title = title;
  const el = document.getElementById("tb-title-t");
  if (el) el.textContent = titleGroupText(t, window.innerWidth <= 600);
  const group = el?.closest<HTMLElement>(".tb-title") ?? el?.parentElement ?? null;
  if (group) {
    if (session?.tip) group.title = session.tip;
    else group.removeAttribute("title");
  }
  if (title !== lastTitle) {
    lastTitle = title;
    if (hasBridge()) commands.setWindowTitle(title).catch(() => undefined);
  }
}

export function renderPass(): void {
  const app = document.getElementById("app");
  if (!app) return;
  const before = app.className;
  const insp = (nav.inspOpen || inspectorWide) && nav.view === "session" && !!nav.selected;
  app.classList.toggle("is-insp", insp);
  app.classList.toggle("is-wide", insp && inspectorWide);
  app.classList.toggle("is-side-closed", !nav.sideOpen);
  // A column that came or went changes the other's room.
  if (app.className !== before) for (const c of ["side", "insp"] as const) showWidth(c);
  const side = document.getElementById("tb-side")!;
  if (drawerMode) {
    side.removeAttribute("aria-pressed");
    side.setAttribute("aria-expanded", String(app.classList.contains("is-drawer-open")));
  } else {
    side.removeAttribute("aria-expanded");
    side.setAttribute("aria-pressed", String(nav.sideOpen));
  }
  const details = document.getElementById("tb-insp")!;
  details.setAttribute("aria-pressed", String(nav.inspOpen));
  details.hidden = nav.view !== "session";
  updateInspectorOverlay(app);
  updateTitle();
  const navEl = document.getElementById("side-nav");
  if (navEl) navEl.innerHTML = navRows();
  const team = document.getElementById("side-team");
  if (team) team.innerHTML = teamRows();
  runRenderers();
}

// ------------------------------------------------------------------ drawer and columns

// At most 900 px wide the inspector lies over the panel with a scrim.
let overlayFocus: HTMLElement | null = null;
const isOverlay = () => window.innerWidth <= 900;

function updateInspectorOverlay(app: HTMLElement): void {
  const shown = app.classList.contains("is-insp") && isOverlay();
  const insp = document.getElementById("insp")!;
  const was = insp.classList.contains("is-overlay");
  insp.classList.toggle("is-overlay", shown);
  if (!app.classList.contains("is-drawer-open")) ensureScrim(shown);
  if (shown && !was) {
    overlayFocus = document.activeElement as HTMLElement | null;
    insp.focus();
  } else if (!shown && was) {
    overlayFocus?.focus?.();
    overlayFocus = null;
  }
}

function trapTab(ev: KeyboardEvent, region: HTMLElement, extra: HTMLElement[] = []): void {
  const f = [
    ...extra,
    ...region.querySelectorAll<HTMLElement>("button:not([disabled]), [href], input, textarea, select, [tabindex]:not([tabindex='-1'])"),
  ].filter((e) => !e.closest("[hidden]"));
  if (!f.length) return;
  const i = f.indexOf(document.activeElement as HTMLElement);
  const next = ev.shiftKey ? (i <= 0 ? f.length - 1 : i - 1) : i === f.length - 1 || i < 0 ? 0 : i + 1;
  ev.preventDefault();
  f[next]!.focus();
}

let drawerMode = false;

// Set while a click in the sidebar is handled, whichever feature's row it
// is: a row that navigates closes the drawer, a key or a menu leaves it.
let sideClick = false;

function closeDrawerOnNavigate(): void {
  const app = views();
  if (!app.classList.contains("is-drawer-open")) return;
  setDrawer(false);
  const side = document.getElementById("side")!;
  if (!document.activeElement || side.contains(document.activeElement) || document.activeElement === document.body)
    document.getElementById("tb-side")?.focus();
}

function setDrawer(open: boolean): void {
  const app = views();
  app.classList.toggle("is-drawer-open", open);
  const side = document.getElementById("side")!;
  for (const el of [...app.children, ...document.querySelector(".tb")!.children]) {
    if (el === side || el.classList.contains("tb") || el.classList.contains("tb-left")) continue;
    if (open) el.setAttribute("inert", "");
    else el.removeAttribute("inert");
  }
  ensureScrim(open);
  if (open) {
    nav.inspOpen = false;
    const first = side.querySelector<HTMLElement>("button, [href], input, [tabindex]:not([tabindex='-1'])");
    (first ?? side).focus();
  }
  requestRender();
}

function ensureScrim(on: boolean): void {
  const app = views();
  let scrim = app.querySelector<HTMLElement>(".ui-scrim");
  if (on && !scrim) {
    scrim = document.createElement("div");
    scrim.className = "ui-scrim";
    scrim.addEventListener("click", () => {
      if (app.classList.contains("is-drawer-open")) {
        setDrawer(false);
        document.getElementById("tb-side")?.focus();
      } else {
        nav.inspOpen = false;
        requestRender();
      }
    });
    app.append(scrim);
  } else if (!on && scrim) scrim.remove();
}

function evaluateDrawer(): void {
  const v = getComputedStyle(document.documentElement).getPropertyValue("--frame-drawer").trim();
  const next = v === "1";
  if (next === drawerMode) return;
  drawerMode = next;
  const side = document.getElementById("side")!;
  if (drawerMode) side.setAttribute("aria-label", "Sidebar");
  else {
    side.removeAttribute("aria-label");
    if (views().classList.contains("is-drawer-open")) setDrawer(false);
  }
  requestRender();
}

const COLS = {
  side: { def: () => 260 * Math.max(1, textScale()), min: 200, max: 400 },
  insp: { def: () => 312, min: 280, max: 560 },
};
// The widths the person set (null: the default) and the widths shown, which
// are those within the current limits.
const widths: { side: number | null; insp: number | null } = { side: null, insp: null };
const shown = { side: 0, insp: 0 };

function textScale(): number {
  return parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--ts")) || 1;
}

// A column that is folded away or not shown leaves its room to the other.
function colLimits(col: "side" | "insp"): { min: number; max: number } {
  const other = col === "side" ? "insp" : "side";
  const app = views().classList;
  const away = other === "insp" ? !app.contains("is-insp") : app.contains("is-side-closed");
  const room = window.innerWidth - (away ? 0 : currentWidth(other)) - 360 - 16;
  return { min: COLS[col].min, max: Math.max(COLS[col].min, Math.min(COLS[col].max, room)) };
}

function currentWidth(col: "side" | "insp"): number {
  return shown[col] || (widths[col] ?? COLS[col].def());
}

// The person sets a width (null: the default) and it shows within the
// limits; with `keep` it is also stored for the window.
function setWidth(col: "side" | "insp", w: number | null, keep = true): void {
  const { min, max } = colLimits(col);
  widths[col] = w === null ? null : Math.min(max, Math.max(min, Math.round(w)));
  showWidth(col);
  if (keep) storePaneWidth(col, widths[col]);
}

// The width set shows again within the limits of now (the window or the
// other column changed); the width set stays as it was.
function showWidth(col: "side" | "insp"): void {
  const { min, max } = colLimits(col);
  const wide = col === "insp" && views().classList.contains("is-wide");
  const value = wide ? max : Math.min(max, Math.max(min, widths[col] ?? COLS[col].def()));
  shown[col] = value;
  document.documentElement.style.setProperty(col === "side" ? "--side-w" : "--insp-w", `${value}px`);
  const sep = document.querySelector<HTMLElement>(`.ui-sep[data-col="${col}"]`);
  if (sep) {
    sep.setAttribute("aria-valuemin", String(min));
    sep.setAttribute("aria-valuemax", String(max));
    sep.setAttribute("aria-valuenow", String(value));
  }
}

// Widths the person dragged the columns to, kept per window.
const PANES_KEY = "cloud.panes.v1.main";
const PANE_KEYS = { side: "sidebar", insp: "inspector" } as const;

function storedPaneWidths(): Partial<Record<"sidebar" | "inspector", number>> {
  try {
    const v = JSON.parse(localStorage.getItem(PANES_KEY) ?? "{}") as Record<string, unknown>;
    const out: Partial<Record<"sidebar" | "inspector", number>> = {};
    for (const k of ["sidebar", "inspector"] as const) if (typeof v[k] === "number" && Number.isFinite(v[k])) out[k] = v[k] as number;
    return out;
  } catch {
    return {};
  }
}

function storePaneWidth(col: "side" | "insp", w: number | null): void {
  const all = storedPaneWidths();
  if (w === null) delete all[PANE_KEYS[col]];
  else all[PANE_KEYS[col]] = w;
  try {
    if (Object.keys(all).length) localStorage.setItem(PANES_KEY, JSON.stringify(all));
    else localStorage.removeItem(PANES_KEY);
  } catch {
    // Widths are a convenience; storage may be unavailable.
  }
}

function wireColumns(): void {
  for (const col of ["side", "insp"] as const) {
    const stored = storedPaneWidths()[PANE_KEYS[col]] ?? null;
    const lim = colLimits(col);
    setWidth(col, stored !== null && stored >= lim.min && stored <= lim.max ? stored : null, false);
    const sep = document.querySelector<HTMLElement>(`.ui-sep[data-col="${col}"]`)!;
    const sign = col === "side" ? 1 : -1;
    sep.addEventListener("keydown", (ev) => {
      const step = ev.shiftKey ? 32 : 8;
      const w = currentWidth(col);
      if (ev.key === "ArrowRight") setWidth(col, w + sign * step);
      else if (ev.key === "ArrowLeft") setWidth(col, w - sign * step);
      else if (ev.key === "Home") setWidth(col, colLimits(col).min);
      else if (ev.key === "End") setWidth(col, colLimits(col).max);
      else return;
      ev.preventDefault();
    });
    sep.addEventListener("dblclick", () => setWidth(col, null));
    sep.addEventListener("pointerdown", (ev) => {
      if (ev.button !== 0) return;
      const startX = ev.clientX;
      const before = widths[col];
      const startW = currentWidth(col);
      sep.setPointerCapture(ev.pointerId);
      sep.classList.add("is-drag");
      const move = (e: PointerEvent) => setWidth(col, startW + sign * (e.clientX - startX));
      const end = () => {
        sep.classList.remove("is-drag");
        sep.removeEventListener("pointermove", move);
        sep.removeEventListener("pointerup", end);
        document.removeEventListener("keydown", esc, true);
      };
      const esc = (e: KeyboardEvent) => {
        if (e.key !== "Escape") return;
        e.stopPropagation();
        setWidth(col, before);
        end();
      };
      sep.addEventListener("pointermove", move);
      sep.addEventListener("pointerup", end);
      document.addEventListener("keydown", esc, true);
    });
  }
}

// ------------------------------------------------------------------ wiring

function onSidebarClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  const rowEl = t.closest<HTMLElement>("#side [data-go]");
  if (rowEl) {
    navigate(rowEl.dataset.go as ViewName);
    return;
  }
  if (t.closest("#me-row")) openSettings("account");
}

function wireFrame(): void {
  const app = views();
  document.getElementById("side")!.addEventListener("click", onSidebarClick);
  window.addEventListener(
    "click",
    (ev) => {
      if (!(ev.target as Element).closest?.("#side")) return;
      sideClick = true;
      setTimeout(() => (sideClick = false));
    },
    true,
  );
  document.getElementById("tb-side")!.addEventListener("click", () => {
    if (drawerMode) setDrawer(!app.classList.contains("is-drawer-open"));
    else {
      nav.sideOpen = !nav.sideOpen;
      requestRender();
      persist();
    }
  });
  document.getElementById("tb-insp")!.addEventListener("click", () => {
    nav.inspOpen = !nav.inspOpen;
    if (nav.inspOpen && app.classList.contains("is-drawer-open")) setDrawer(false);
    requestRender();
    persist();
  });
  document.getElementById("compose-settings")?.addEventListener("click", () => openSettings());
  // A search field's clear button empties it as typing would.
  document.addEventListener("click", (ev) => {
    const clear = (ev.target as Element).closest?.(".ui-input-clear");
    const field = clear?.parentElement?.querySelector<HTMLInputElement>("input");
    if (!field) return;
    field.value = "";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.focus();
  });
  // The top bar moves the window.
  app.querySelector(".tb")!.addEventListener("mousedown", (ev) => {
    const e = ev as MouseEvent;
    if (e.button !== 0 || (e.target as Element).closest("button, input, a, [role='button']")) return;
    if (hasBridge()) commands.startDragging().catch(() => undefined);
  });
  // The web view's own menu only where text is worked with: terminals,
  // fields and the text of messages (marked "msg-text" where drawn).
  document.addEventListener("contextmenu", (ev) => {
    const t = ev.target as Element;
    if (!t.closest?.("input, textarea, .xterm, .msg-text")) ev.preventDefault();
  });
  // Escape steps back after dialogs, menus and find bars had their chance.
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Tab") return;
    const insp = document.getElementById("insp")!;
    if (app.classList.contains("is-drawer-open")) trapTab(ev, document.getElementById("side")!, [document.getElementById("tb-side")!]);
    else if (insp.classList.contains("is-overlay")) trapTab(ev, insp);
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape" || ev.defaultPrevented) return;
    // The editor's workbench keeps Escape for itself.
    if ((ev.target as Element | null)?.closest?.(".code-wb")) return;
    const insp = document.getElementById("insp")!;
    if (insp.classList.contains("is-overlay") && (insp.contains(document.activeElement) || document.activeElement === document.body)) {
      nav.inspOpen = false;
      requestRender();
      return;
    }
    if (app.classList.contains("is-drawer-open")) {
      setDrawer(false);
      document.getElementById("tb-side")?.focus();
      return;
    }
    const stepViews: ViewName[] = ["overview", "bus", "settings", "docs", "project", "tasks", "log"];
    if (stepViews.includes(nav.view) && (nav.selected || nav.view === "settings")) stepBack();
  });
  // Typing marks the intent tracker.
  document.addEventListener(
    "keydown",
    (ev) => {
      const t = ev.target as HTMLElement;
      if (t.closest?.('[aria-modal="true"]')) return;
      if (t.matches?.("input, textarea, select, [contenteditable='true']")) intents.typed();
    },
    true,
  );
  // Idle while blurred or hidden: animations pause, renders coalesce.
  const idle = () => {
    const isIdle = document.hidden || !document.hasFocus();
    document.documentElement.classList.toggle("idle", isIdle);
    scheduler.setIdle(isIdle);
  };
  window.addEventListener("focus", idle);
  window.addEventListener("blur", idle);
  document.addEventListener("visibilitychange", idle);
  const scroll = () => scheduler.markScroll();
  window.addEventListener("wheel", scroll, { passive: true, capture: true });
  window.addEventListener("touchmove", scroll, { passive: true, capture: true });
  // Scrolling by dragging (a scroll bar, a selection past the edge) while a
  // button is held; scrolls the page makes itself (output that follows) do
  // not count.
  let held = false;
  window.addEventListener("pointerdown", () => (held = true), { capture: true });
  window.addEventListener("pointerup", () => (held = false), { capture: true });
  window.addEventListener("pointercancel", () => (held = false), { capture: true });
  document.addEventListener(
    "scroll",
    () => {
      if (held) scroll();
    },
    { passive: true, capture: true },
  );
  document.addEventListener("keydown", (ev) => {
    const t = ev.target as HTMLElement;
    if (t.closest?.("input, textarea, .cm-editor, .xterm, [contenteditable='true']")) return;
    if (["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "].includes(ev.key)) scheduler.markScroll();
  });
  // Relative times refresh in place once a second.
  setInterval(() => {
    if (document.hidden || scheduler.scrolling()) return;
    for (const el of document.querySelectorAll<HTMLElement>("[data-rel]")) {
      if (!el.offsetParent) continue;
      const t = relTime(Number(el.dataset.rel));
      if (el.textContent !== t) el.textContent = t;
    }
  }, 1000);
  // Drawer mode is re-evaluated once per frame after a resize.
  let resizeQueued = false;
  window.addEventListener("resize", () => {
    if (resizeQueued) return;
    resizeQueued = true;
    requestAnimationFrame(() => {
      resizeQueued = false;
      evaluateDrawer();
      for (const c of ["side", "insp"] as const) showWidth(c);
      requestRender();
    });
  });
  // The style sheet switches drawer mode by width; follow it at once.
  window.matchMedia("(max-width: 600px)").addEventListener("change", evaluateDrawer);
  window.matchMedia("(max-width: 900px)").addEventListener("change", () => requestRender());
  wireColumns();
  evaluateDrawer();
  watchLongFrames();
}

// With the local-storage flag "cloud.perf.frames", long frames are logged.
function watchLongFrames(): void {
  let on = false;
  try {
    on = !!localStorage.getItem("cloud.perf.frames");
  } catch {
    on = false;
  }
  if (!on) return;
  const frames = longFrames((ms) => console.warn(`[cloud.perf] long frame: ${ms} ms`));
  document.addEventListener("visibilitychange", () => frames.hidden());
  const tick = (now: number) => {
    if (document.hidden) frames.hidden();
    else frames.frame(now);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// Inserted when the main module loads, unless the page already has a frame.
export function installFrame(): void {
  if (document.getElementById("app")) return;
  document.body.insertAdjacentHTML("afterbegin", appFrame());
  document.getElementById("side")!.innerHTML = sidebarMarkup();
  wireFrame();
}

// The foot row names the person once the app knows who she is.
export function showPerson(): void {
  const t = document.querySelector("#me-row .ui-row-t");
  if (t) t.textContent = appInfo.fullName || appInfo.user || "You";
}

// The shortcut labels the frame shows follow the person's own keys; the
// sidebar's rows take theirs in the render pass, and nothing else of the
// sidebar is drawn again.
export function redrawShortcutLabels(): void {
  const side = document.getElementById("side-new");
  if (side) side.outerHTML = newSessionButton();
  const kbd = document.querySelector("#tb-search .ui-kbd");
  if (kbd) kbd.textContent = shortcuts.kbd("palette");
  requestRender();
}

// Each feature fills the views it registered, once the frame is in the page;
// the project page gives each feature's tab or section a part of its own.
export function mountViews(): void {
  for (const v of registeredViews()) {
    const section = document.getElementById(`view-${v.view}`);
    if (!section) continue;
    let place = section;
    if (v.view === "project") {
      // The first feature to fill the project page takes the place of what
      // the page says before it is filled.
      if (!section.querySelector(":scope > .view-part")) section.replaceChildren();
      place = document.createElement("div");
      place.className = "view-part";
      section.append(place);
    }
    if (v.mount) v.mount(place);
    else if (v.load) waitForOpen(v.view, place, v.load);
  }
  // Ahead of the menus' own click handling, which closes an open menu on
  // any click outside it: the project's menu opens, or closes on a second
  // press.
  document.addEventListener(
    "click",
    (ev) => {
      const menu = (ev.target as Element).closest<HTMLElement>("#view-project [data-project-menu]");
      if (!menu || !nav.project) return;
      ev.stopPropagation();
      if (actionMenuOpenAt(menu)) closeMenu(true);
      else openActionMenu("Project", projectMenuItems(nav.project), menu);
    },
    true,
  );
  document.getElementById("view-project")?.addEventListener("click", (ev) => {
    const tab = (ev.target as Element).closest<HTMLElement>("[data-project-tab]");
    if (tab && nav.projectTab !== tab.dataset.projectTab) {
      nav.projectTab = tab.dataset.projectTab!;
      requestRender();
    }
  });
}

// Views whose code loads when they first open, with the place each fills.
const unopened = new Map<ViewName, Array<() => void>>();

function waitForOpen(view: ViewName, place: HTMLElement, load: () => Promise<Mount>): void {
  const list = unopened.get(view) ?? [];
  const fill = () =>
    void load().then(
      (mount) => {
        mount(place);
        requestRender();
      },
      (e: unknown) => {
        // Tried again at the next opening.
        console.error(`the ${view} view did not load`, e);
        waitForOpen(view, place, load);
      },
    );
  list.push(fill);
  unopened.set(view, list);
}

function loadOnOpen(view: ViewName): void {
  const list = unopened.get(view);
  if (!list) return;
  unopened.delete(view);
  for (const fill of list) fill();
}

// The project page's tabs, the same strip in every tab's part. The code
// tabs come together: the editor's files, then search, then the code tools.
export const PROJECT_TABS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "sessions", label: "Sessions" },
  { id: "files", label: "Files" },
  { id: "search", label: "Search" },
  { id: "intel", label: "Intelligence" },
  { id: "knowledge", label: "Knowledge" },
  { id: "git", label: "Git" },
  { id: "docs", label: "Docs" },
  { id: "tasks", label: "Tasks" },
];

// The Git tab's views, each shown under the Git tab with the switch
// between them.
export const GIT_VIEWS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "git", label: "Working tree" },
  { id: "review", label: "Changes per session" },
  { id: "pipelines", label: "Pipelines" },
];

function isGitView(id: string): boolean {
  return GIT_VIEWS.some((v) => v.id === id);
}

// A feature's own section in the session inspector, made (and wired) the
// first time it is asked for; none while the inspector is not in the page.
export function inspectorSection(id: string, className: string, wire?: (el: HTMLElement) => void): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement("section");
    el.id = id;
    el.className = className;
    pad.append(el);
    wire?.(el);
  }
  return el;
}

// Counts that features keep for their tabs (markup after the label).
export const projectTabCounts: Record<string, string> = {};

// Parts of the project page a project leaves out, such as the views that
// need a git repository in a folder that has none; the Git tab's feature
// says which.
let tabLeftOut: (project: string, part: string) => boolean = () => false;

export function setProjectPartsLeftOut(test: (project: string, part: string) => boolean): void {
  tabLeftOut = test;
}

export function projectPartLeftOut(project: string | null, part: string): boolean {
  return !!project && tabLeftOut(project, part);
}

// The strip ends in the project's menu (its entries come from the features
// that add them) and its settings button (the settings sheet's feature
// answers its clicks).
// Under the Git tab, the switch between its views follows the strip.
export function projectTabStrip(active: string, extra: Record<string, string> = {}): string {
  const tab = isGitView(active) ? "git" : active;
  return (
    `<div class="pk-tabbar"><div class="ui-tabs" role="tablist" aria-label="Project">` +
    PROJECT_TABS.filter((t) => !projectPartLeftOut(nav.project, t.id))
      .map(
        (t) =>
          `<button type="button" role="tab" class="ui-tab${t.id === tab ? " is-on" : ""}" aria-selected="${t.id === tab}" data-project-tab="${t.id}"${t.id === tab ? ' id="pk-tab"' : ""}>${esc(t.label)}${(t.id === "git" ? undefined : extra[t.id]) ?? projectTabCounts[t.id] ?? ""}</button>`,
      )
      .join("") +
    `</div>${nav.project && projectMenuItems(nav.project).length ? `<button type="button" class="ui-btn is-sm is-quiet pk-menu" data-project-menu="1" aria-haspopup="menu" aria-expanded="false">Actions${icon("chevron", 14)}</button>` : ""}` +
    `${iconButton({ icon: "settings", label: "Project settings", size: "sm", data: { "project-settings": "1" } })}</div>` +
    (tab === "git" ? gitViewSwitch(active, extra) : "")
  );
}

function gitViewSwitch(active: string, extra: Record<string, string>): string {
  const views = GIT_VIEWS.filter((v) => !projectPartLeftOut(nav.project, v.id));
  return (
    `<div class="ui-seg is-sm pk-gitviews" role="radiogroup" aria-label="Git views">` +
    views
      .map(
        (v) =>
          `<button type="button" role="radio" class="ui-seg-i${v.id === active ? " is-on" : ""}" aria-checked="${v.id === active}" tabindex="${v.id === active ? 0 : -1}" data-project-tab="${v.id}"><span>${esc(v.label)}</span>${v.id === "git" ? "" : (extra[v.id] ?? projectTabCounts[v.id] ?? "")}</button>`,
      )
      .join("") +
    `</div>`
  );
}

// Which project tab shows: the editor's unless another tab was chosen.
export function projectTabShown(): string {
  if (!PROJECT_TABS.some((t) => t.id === nav.projectTab) && !isGitView(nav.projectTab)) return "files";
  // A view the project leaves out gives way to the Git tab's own view.
  return projectPartLeftOut(nav.project, nav.projectTab) ? "git" : nav.projectTab;
}

export function replaceIcons(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-icon]")) {
    el.outerHTML = icon(el.dataset.icon ?? "", 16);
  }
}
