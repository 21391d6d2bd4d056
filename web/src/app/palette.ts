// The palette: jump to a session or project and run any command by typing a
// few letters. The dialog is generic; the frame's entries and those features
// registered are gathered afresh on every keystroke.
import { esc, label } from "../core/escape";
import { tildePath } from "../core/text";
import { dot, relTime } from "../ui/components";
import { icon } from "../ui/icons";
import { closeMenu } from "../ui/menu";
import { actions, nextWaiting, openSession, setPriority } from "./actions";
import {
  appInfo,
  GIT_VIEWS,
  PROJECT_TABS,
  counts,
  focusShownView,
  nav,
  navigate,
  openSettings,
  projectPartLeftOut,
  projectTabShown,
  requestRender,
  selectListedSession,
  setPaletteCloser,
} from "./frame";
import { SETTINGS_TABS, TOP_PAGES } from "./nav";
import { orderEntries, BROWSE_LIMITS, type PaletteEntry } from "./palette-match";
import {
  focusSelectedTerminal,
  inCommandOrder,
  registeredEntries,
  sessionFacts,
  waitingSessions,
  type CommandSlot,
  type RunnableEntry,
} from "./registry";
import { shortcuts, ws } from "./state";

export const PALETTE_SECTIONS = ["Needs you", "Sessions", "Projects", "Commands", "Ended"];

let open = false;
// Closes the open palette without a choice.
let closeOpen: () => void = () => undefined;
setPaletteCloser(
  () => closeOpen(),
  () => open,
);

export function isPaletteOpen(): boolean {
  return open;
}

function highlighted(text: string, marks: number[]): string {
  if (!marks.length) return label(text);
  const set = new Set(marks);
  let out = "";
  let inMark = false;
  const chars = [...text];
  // Marks count characters of the lower-cased label, which has as many.
  chars.forEach((ch, i) => {
    const m = set.has(i);
    if (m && !inMark) out += "<mark>";
    if (!m && inMark) out += "</mark>";
    inMark = m;
    out += label(ch);
  });
  return out + (inMark ? "</mark>" : "");
}

// The generic palette dialog; resolves with the chosen entry's id, or null.
export function paletteDialog<E extends PaletteEntry>(o: {
  entries: E[] | ((query: string) => E[]);
  sections: string[];
  limits?: Record<string, number>;
  empty?: string;
  // What the box asks for, when it is not sessions and commands.
  placeholder?: string;
  // Where the focus goes when the palette closes without a choice: true
  // when it was placed, else it goes back where it was, as after a choice.
  refocus?: () => boolean;
}): Promise<E | null> {
  return new Promise((resolve) => {
    open = true;
    const before = document.activeElement as HTMLElement | null;
    const asks = o.placeholder ?? "Jump to a session or run a command…";
    const veil = document.createElement("div");
    veil.className = "ui-veil is-palette";
    veil.innerHTML =
      `<div class="ui-palette" role="dialog" aria-modal="true" aria-label="${esc(asks.replace(/…$/, ""))}">` +
      `<div class="ui-palette-f">${icon("search", 16)}<input id="pal-q" class="ui-palette-q" type="text" role="combobox" aria-expanded="true" aria-controls="pal-list" aria-autocomplete="list" ` +
      `placeholder="${esc(asks)}" data-ph="${esc(asks)}" data-ph-short="${esc(o.placeholder ? asks : "Sessions and commands")}" spellcheck="false" autocomplete="off"></div>` +
      `<div id="pal-list" class="ui-palette-list" role="listbox" aria-label="Sessions and commands"></div>` +
      `<div class="ui-palette-foot" aria-hidden="true"><span><kbd class="ui-kbd">↑ ↓</kbd> move</span><span><kbd class="ui-kbd">↩</kbd> open</span><span><kbd class="ui-kbd">Esc</kbd> close</span></div>` +
      `</div>`;
    document.body.append(veil);
    const box = veil.firstElementChild as HTMLElement;
    const q = box.querySelector<HTMLInputElement>("#pal-q")!;
    const listEl = box.querySelector<HTMLElement>("#pal-list")!;
    let shown: E[] = [];
    let at = 0;

    const gather = (): E[] => (typeof o.entries === "function" ? o.entries(q.value) : o.entries);
    const mark = (i: number, scroll = true) => {
      at = Math.max(0, Math.min(shown.length - 1, i));
      const opts = listEl.querySelectorAll<HTMLElement>("[role=option]");
      opts.forEach((el, k) => el.setAttribute("aria-selected", String(k === at)));
      const cur = opts[at];
      if (cur) {
        q.setAttribute("aria-activedescendant", cur.id);
        if (scroll) cur.scrollIntoView({ block: "nearest" });
      } else q.removeAttribute("aria-activedescendant");
    };
    const draw = () => {
      const groups = orderEntries(gather(), q.value, o.sections, o.limits ?? BROWSE_LIMITS);
      shown = groups.flatMap((g) => g.entries.map((x) => x.entry));
      let n = 0;
      listEl.innerHTML = groups.length
        ? groups
            .map(
              (g) =>
                `<div class="ui-palette-g" role="group" aria-label="${esc(g.section)}"><div class="ui-palette-h" aria-hidden="true">${label(g.section)}</div>` +
                g.entries
                  .map(({ entry: e, match }) => {
                    const lead = e.state ? dot({ state: e.state }) : e.icon ? icon(e.icon, 16) : "";
                    return (
                      `<div id="pal-o${n}" class="ui-palette-o" role="option" aria-selected="false" data-i="${n++}">` +
                      `<span class="ui-palette-i">${lead}</span>` +
                      `<span class="ui-palette-t">${highlighted(e.label, match.marks)}</span>` +
                      (e.note ? `<span class="ui-palette-n">${label(e.note)}</span>` : "") +
                      (e.kbd ? `<kbd class="ui-kbd">${label(e.kbd)}</kbd>` : "") +
                      `</div>`
                    );
                  })
                  .join("") +
                `</div>`,
            )
            .join("")
        : `<p class="ui-palette-empty" role="status">${label(o.empty ?? "Nothing found")}</p>`;
      mark(0);
    };
    let done = false;
    const finish = (e: E | null) => {
      if (done) return;
      done = true;
      open = false;
      closeOpen = () => undefined;
      document.removeEventListener("focusin", keepFocus, true);
      window.removeEventListener("blur", onBlur);
      veil.remove();
      // The focus goes back where the palette took it from, before a choice's
      // work runs: that work may move it on (a dialog, another view).
      if (e || !o.refocus?.()) before?.focus?.();
      resolve(e);
    };
    const keepFocus = (ev: FocusEvent) => {
      if (!box.contains(ev.target as Node)) q.focus();
    };
    const onBlur = () => setTimeout(() => document.activeElement?.tagName === "IFRAME" && q.focus(), 0);
    const perPage = () => {
      const first = listEl.querySelector<HTMLElement>("[role=option]");
      return Math.max(1, Math.floor(listEl.clientHeight / (first?.offsetHeight || 32)));
    };
    box.addEventListener("keydown", (ev) => {
      const mainMod = shortcuts.control ? ev.ctrlKey : ev.metaKey;
      // Escape, the main modifier with K, or the palette's own shortcut as
      // the person set it.
      if (ev.key === "Escape" || (mainMod && ev.key.toLowerCase() === "k") || shortcuts.matches("palette", ev))
        return (ev.preventDefault(), ev.stopPropagation(), finish(null));
      if (ev.key === "ArrowDown") mark(mainMod ? shown.length - 1 : at + 1);
      else if (ev.key === "ArrowUp") mark(mainMod ? 0 : at - 1);
      else if (ev.key === "PageDown") mark(at + perPage());
      else if (ev.key === "PageUp") mark(at - perPage());
      else if (ev.key === "Enter") {
        if (shown[at]) finish(shown[at]!);
      } else if (ev.key === "Tab") {
        // Tab does nothing here.
      } else if (mainMod) {
        // Other chords with the main modifier are kept from the page; the
        // field still edits with them (word moves and deletes, copy, undo).
        ev.stopPropagation();
        return;
      } else return;
      ev.preventDefault();
      ev.stopPropagation();
    });
    q.addEventListener("input", draw);
    listEl.addEventListener("mousemove", (ev) => {
      const opt = (ev.target as Element).closest<HTMLElement>("[role=option]");
      if (opt && Number(opt.dataset.i) !== at) mark(Number(opt.dataset.i), false);
    });
    listEl.addEventListener("click", (ev) => {
      const opt = (ev.target as Element).closest<HTMLElement>("[role=option]");
      if (opt) finish(shown[Number(opt.dataset.i)] ?? null);
    });
    veil.addEventListener("mousedown", (ev) => {
      if (ev.target === veil) finish(null);
    });
    document.addEventListener("focusin", keepFocus, true);
    window.addEventListener("blur", onBlur);
    closeOpen = () => finish(null);
    draw();
    q.focus();
  });
}

// ------------------------------------------------------------------ the frame's entries

function cmd(label: string, slot: CommandSlot, run: () => void, extra: Partial<RunnableEntry> = {}): RunnableEntry {
  return { id: `cmd:${label}`, section: "Commands", label, run, slot, ...extra };
}

function press(id: string): void {
  document.getElementById(id)?.click();
}

const PRIORITIES = ["High", "Normal", "Low"];

function projectName(p: { root?: unknown; name?: unknown }): string {
  const root = String(p.root);
  return typeof p.name === "string" && p.name ? p.name : (root.split("/").filter(Boolean).pop() ?? root);
}

// The project a folder lies in, by the longest root that holds it.
function projectOf(folder: string | null | undefined): { root: string; name: string } | null {
  if (!folder) return null;
  let best: { root: string; name: string } | null = null;
  for (const p of ws.state.projects) {
    const root = String(p.root);
    if ((folder === root || folder.startsWith(root.endsWith("/") ? root : `${root}/`)) && (!best || root.length > best.root.length))
      best = { root, name: projectName(p) };
  }
  return best;
}

function openProject(root: string, tab?: string): void {
  nav.project = root;
  if (tab) nav.projectTab = tab;
  if (nav.view === "project") requestRender();
  else navigate("project");
}

function sessionEntries(out: RunnableEntry[]): void {
  const waiting = waitingSessions();
  const now = Date.now();
  for (const w of waiting)
    out.push({
      id: `n:${w.id}`,
      section: "Needs you",
      label: w.name,
      note: `${w.asks} · ${relTime(w.since, now)}`,
      state: "needs",
      run: () => openSession(w.id),
    });
  const needs = new Set(waiting.map((w) => w.id));
  // The number keys count the sessions the way selectListedSession does:
  // in stored order, without the Orchestrator's conversations.
  let listed = 0;
  for (const s of ws.state.sessions) {
    if (typeof s.id !== "string") continue;
    const n = s.queen === true ? -1 : listed++;
    if (needs.has(s.id)) continue;
    const id = s.id;
    const facts = sessionFacts(id);
    out.push({
      id: `s:${id}`,
      section: "Sessions",
      label: String(s.name ?? s.id),
      note: facts?.note ?? (typeof s.role === "string" ? s.role : undefined),
      state: facts?.state ?? "idle",
      kbd: n >= 0 && n < 10 ? shortcuts.label("session.n", n) : undefined,
      run: () => openSession(id),
    });
  }
}

export function frameEntries(): RunnableEntry[] {
  const out: RunnableEntry[] = [];
  sessionEntries(out);
  for (const p of ws.state.projects) {
    const root = String(p.root);
    out.push({
      id: `p:${root}`,
      section: "Projects",
      label: projectName(p),
      note: tildePath(root, appInfo.home || ws.home),
      icon: "fileText",
      run: () => openProject(root),
    });
  }
  const next = nextWaiting();
  if (next)
    out.push(cmd("Next that needs you", "needs", () => openSession(next.id), { note: next.name, kbd: shortcuts.kbd("needs.next") }));
  out.push(cmd("Ask the Orchestrator", "ask", () => actions.openOrchestrator(), { icon: "agent", kbd: shortcuts.kbd("queen") }));
  out.push(
    cmd("New session", "new", () => actions.newSession(), {
      note: "with the Orchestrator",
      icon: "plus",
      kbd: shortcuts.kbd("session.new"),
    }),
  );
  const selected = ws.state.sessions.find((s) => s.id === nav.selected && s.queen !== true);
  const folder = typeof selected?.cwd === "string" && selected.cwd ? selected.cwd : ws.state.recentCwds[0];
  const project = projectOf(folder);
  out.push(
    cmd("New agent session…", "compose", () => navigate("compose"), { icon: "play", note: project ? `in ${project.name}` : undefined }),
  );
  for (const p of TOP_PAGES)
    out.push(cmd(p.label, "pages", () => navigate(p.view), { icon: p.icon, kbd: p.key ? shortcuts.kbd(p.key) : undefined }));
  out.push(cmd("Plugins", "pages", () => navigate("plugins"), { note: "MCP servers, skills and connectors", icon: "plugins" }));
  out.push(cmd("Review", "pages", () => navigate("review"), { note: "merge requests that wait on your review", icon: "eye" }));
  out.push(cmd("Projects › Queue", "projects", () => navigate("queue"), { note: "starts that wait for a free place", icon: "queue" }));
  const team = counts.teamConnected;
  out.push(cmd(team ? "Team › Rules" : "Rules", "team", () => navigate("rules"), { icon: "flag" }));
  if (team) out.push(cmd("Team › Chat", "team", () => navigate("teamchat"), { icon: "reply" }));
  out.push(
    cmd(team ? "Team › Automations" : "Automations", "automations", () => navigate("automations"), {
      note: "scheduled runs, conversations working on their own, sessions waiting to start",
      icon: "execute",
    }),
  );
  const shownProject = nav.view === "project" && nav.project ? projectOf(nav.project) : null;
  // One entry per other tab of the strip; a view under the Git tab is the Git tab.
  const shownTab = GIT_VIEWS.some((v) => v.id === projectTabShown()) ? "git" : projectTabShown();
  if (shownProject)
    for (const t of PROJECT_TABS)
      if (t.id !== shownTab && !projectPartLeftOut(shownProject.root, t.id))
        out.push(
          cmd(`${shownProject.name} › ${t.label}`, "tabs", () => openProject(shownProject.root, t.id), { note: "tab of the project" }),
        );
  if (ws.state.sessions.filter((s) => typeof s.id === "string" && s.queen !== true).length > 1) {
    out.push(cmd("Previous session", "step", () => selectListedSession("session.step", 0), { kbd: shortcuts.label("session.step", 0) }));
    out.push(cmd("Next session", "step", () => selectListedSession("session.step", 1), { kbd: shortcuts.label("session.step", 1) }));
  }
  if (selected)
    PRIORITIES.forEach((word, i) =>
      out.push(cmd(`Priority ${i + 1} · ${word}`, "priority", () => void setPriority(i + 1), { kbd: shortcuts.label("priority", i) })),
    );
  if (nav.view === "session")
    out.push(
      cmd(nav.inspOpen ? "Hide details" : "Show details", "details", () => press("tb-insp"), {
        icon: "details",
        kbd: shortcuts.kbd("details"),
      }),
    );
  out.push(
    cmd(nav.sideOpen ? "Hide sidebar" : "Show sidebar", "details", () => press("tb-side"), {
      icon: "sidebar",
      kbd: shortcuts.kbd("sidebar"),
    }),
  );
  const docs =
    shownProject && projectTabShown() === "docs" ? shownProject : projectOf(typeof selected?.cwd === "string" ? selected.cwd : null);
  if (docs) out.push(cmd(`Docs of ${docs.name}`, "docs", () => openProject(docs.root, "docs"), { icon: "fileText" }));
  out.push(
    cmd("Settings", "settings", () => openSettings(), {
      icon: "settings",
      kbd: shortcuts.kbd("settings"),
      words: SETTINGS_TABS.map((t) => t.label),
    }),
  );
  for (const t of SETTINGS_TABS) out.push(cmd(`Settings › ${t.label}`, "settings", () => openSettings(t.id), { icon: "settings" }));
  return out;
}

// Opens the palette with every entry; without a choice the focus goes to the
// selected session's terminal (else back where it was).
export async function openPalette(): Promise<void> {
  if (open) return;
  closeMenu();
  const chosen = await paletteDialog<RunnableEntry>({
    entries: (query) => inCommandOrder([...frameEntries(), ...registeredEntries(query)]),
    sections: PALETTE_SECTIONS,
    refocus: focusSelectedTerminal,
  });
  if (chosen) {
    chosen.run();
    requestRender();
    // When the choice took away the place the focus went back to (another
    // view), the view that shows takes it once it is drawn.
    requestAnimationFrame(() => requestAnimationFrame(focusShownView));
  }
}
