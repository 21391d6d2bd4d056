// What features add to the frame. Each feature's install() registers its
// views, Settings tabs, palette entries and boot work here; the frame, the
// Settings page, the palette and the boot read them back. The frame itself
// imports no feature, so adding one never touches it.
import { SETTINGS_TABS, type ViewName } from "./nav";
import type { ActionItem } from "../ui/menu";
import type { PaletteEntry } from "./palette-match";
import type { AnswerOf } from "../core/ipc";

// ------------------------------------------------------------------ views

export type Mount = (section: HTMLElement) => void;

export interface ViewMount {
  view: ViewName;
  // Fills the view's section once the frame is in the page.
  mount?: Mount;
  // Or loads the code that fills it the first time the view opens (until
  // then the section keeps what the frame drew).
  load?: () => Promise<Mount>;
}

const views: ViewMount[] = [];

export function registerView(view: ViewName, mount: Mount): void {
  views.push({ view, mount });
}

// For a view a person does not see at start: its code and state wait for
// the view's first opening. What must work before that (badges, palette
// entries, listeners) stays in the feature's install.
export function registerViewOnOpen(view: ViewName, load: () => Promise<Mount>): void {
  views.push({ view, load });
}

export function registeredViews(): readonly ViewMount[] {
  return views;
}

// A feature's module loaded on first use: `load()` loads it once, `loaded`
// holds it from then on (null before), for the work that needs it only
// once it is there.
export interface OnDemand<M> {
  load(): Promise<M>;
  readonly loaded: M | null;
}

export function onDemand<M>(importer: () => Promise<M>): OnDemand<M> {
  let pending: Promise<M> | null = null;
  const part: { load(): Promise<M>; loaded: M | null } = {
    loaded: null,
    load: () =>
      (pending ??= importer().then(
        (m) => (part.loaded = m),
        (e: unknown) => {
          pending = null;
          throw e;
        },
      )),
  };
  return part;
}

// A part of the project page (one of its tabs) whose code loads the first
// time `shown` says it shows; from then on `draw` runs with every render
// pass, as a part registered whole would.
export function registerProjectPartOnShow(shown: () => boolean, load: () => Promise<{ mount: Mount; draw: () => void }>): void {
  let place: HTMLElement | null = null;
  let part: { draw: () => void } | null = null;
  let asked = false;
  registerView("project", (el) => {
    place = el;
    el.hidden = true;
  });
  onRender(() => {
    if (part) return part.draw();
    if (asked || !place || !shown()) return;
    asked = true;
    const at = place;
    load().then(
      (p) => {
        p.mount(at);
        part = p;
        p.draw();
      },
      (e: unknown) => {
        asked = false;
        console.error("a project tab did not load", e);
      },
    );
  });
}

// ------------------------------------------------------------------ the project page's menu

// The entries of the menu at the top of the project page, for the project
// it shows: each feature adds its own, in the order the features install.
const projectMenu: Array<(root: string) => ActionItem[]> = [];

export function addProjectMenuItems(fn: (root: string) => ActionItem[]): void {
  projectMenu.push(fn);
}

export function projectMenuItems(root: string): ActionItem[] {
  return projectMenu.flatMap((fn) => fn(root));
}

// ------------------------------------------------------------------ Settings tabs

// The tab strip's order and labels stay the page's own (SETTINGS_TABS); a
// registered tab fills its panel. A tab nobody registered says what it
// will hold.
export interface SettingsTab {
  id: string;
  // The panel's markup, drawn with the page.
  body?: () => string;
  // A panel that draws itself instead: made once, then kept as a live
  // element across redraws of the page.
  mount?: (panel: HTMLElement) => void;
  // After every draw of the page.
  wire?: (page: HTMLElement) => void;
  // A panel that draws itself draws again at every render of the page,
  // also one that finds the page's own markup unchanged.
  rendered?: () => void;
  // Clicks and control changes anywhere on the page; true when the tab
  // handled it.
  click?: (ev: MouseEvent) => boolean;
  change?: (ev: Event) => boolean;
  // Each time Settings is opened, on any tab.
  opened?: () => void;
}

const tabs: SettingsTab[] = [];

export function registerSettingsTab(tab: SettingsTab): void {
  if (!SETTINGS_TABS.some((t) => t.id === tab.id)) throw new Error(`Settings has no tab "${tab.id}".`);
  if (tabs.some((t) => t.id === tab.id)) throw new Error(`The Settings tab "${tab.id}" is registered twice.`);
  tabs.push(tab);
}

export function settingsTab(id: string): SettingsTab | undefined {
  return tabs.find((t) => t.id === id);
}

export function settingsTabs(): readonly SettingsTab[] {
  return tabs;
}

// ------------------------------------------------------------------ palette entries

export interface RunnableEntry extends PaletteEntry {
  run: () => void;
  // Where a command stands among the others.
  slot?: CommandSlot;
}

// Asked afresh on every keystroke, with what is typed.
export type EntrySource = (query: string) => RunnableEntry[];

const sources: EntrySource[] = [];

export function registerPaletteEntries(source: EntrySource): void {
  sources.push(source);
}

export function registeredEntries(query: string): RunnableEntry[] {
  return sources.flatMap((s) => s(query));
}

// The commands in the order the person reads them; each slot keeps the
// order its entries were gathered in.
export function inCommandOrder<E extends RunnableEntry>(entries: E[]): E[] {
  const rank = (e: E) => (e.section === "Commands" ? COMMAND_SLOTS.indexOf(e.slot ?? "other") : -1);
  return entries
    .map((e, i) => ({ e, i, r: rank(e) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.e);
}

// A command's place among the palette's commands (the order the person
// reads them in). A registered entry without one is listed after the
// frame's own view commands, before "Check for updates" and Settings.
export const COMMAND_SLOTS = [
  "needs",
  "ask",
  "new",
  "compose",
  "shells",
  "run",
  "side",
  "pages",
  "projects",
  "summaries",
  "team",
  "project",
  "automations",
  "tabs",
  "step",
  "pane",
  "split",
  "find",
  "latest",
  "priority",
  "focus",
  "lifecycle",
  "details",
  "docs",
  "other",
  "updates",
  "settings",
] as const;

export type CommandSlot = (typeof COMMAND_SLOTS)[number];

// ------------------------------------------------------------------ sessions as the keys and the palette see them

// What the palette says of one listed session: its state (for the dot)
// and its note.
export interface SessionFacts {
  state: string;
  note?: string;
}

// A session that waits for the person, in the order they are asked to
// look at them: what it asks (or its state's label) and since when.
export interface WaitingSession {
  id: string;
  name: string;
  asks: string;
  since: number;
}

let factsSource: (id: string) => SessionFacts | null = () => null;
let waitingSource: () => WaitingSession[] = () => [];

export function setSessionFacts(facts: (id: string) => SessionFacts | null, waiting: () => WaitingSession[]): void {
  factsSource = facts;
  waitingSource = waiting;
}

export function sessionFacts(id: string): SessionFacts | null {
  return factsSource(id);
}

export function waitingSessions(): WaitingSession[] {
  return waitingSource();
}

// ------------------------------------------------------------------ the conversation view's extension points

// A conversation as the view shows it: the terminal session's folder, its
// agent's session id, the host it runs on and the app's session, when known.
export interface ConversationPlace {
  cwd: string;
  id: string;
  host?: string;
  session?: string;
}

type Transcript = NonNullable<AnswerOf<"sub_transcript">>;
type TranscriptItems = Transcript["items"];

// What other features add to the conversation view. Each point holds one
// function, which a later extendConversation of the same point replaces;
// until a feature gives one the view draws nothing there.
export interface ConversationExtensions {
  // What stands under one of the person's messages (going back to it).
  messageFooter: (place: ConversationPlace, items: TranscriptItems, index: number) => string;
  // What stands after an item (a finished turn's card).
  afterItem: (place: ConversationPlace, items: TranscriptItems, index: number, working: boolean) => string;
  // What stands under any item (the media it named).
  itemExtra: (place: ConversationPlace, view: Transcript, index: number) => string;
  // An agent's answer drawn by another view (its pages and diagrams as
  // cards); null keeps the plain text.
  answerBody: (place: ConversationPlace, items: TranscriptItems, index: number) => string | null;
  // One step of a work group drawn by another view (the Orchestrator's own
  // calls, in her words); null keeps the tool and its summary.
  stepLine: (place: ConversationPlace, tool: string, summary: string, result: string) => string | null;
  // A badge after a file of the conversation's list (markup).
  fileBadge: (place: ConversationPlace, path: string) => string;
  // The context menu of a file of the list, when another feature opens one
  // (true when it did).
  fileMenu: (place: ConversationPlace, path: string, at: { x: number; y: number }) => boolean;
  // Sees the pane after every redraw.
  afterDraw: (pane: HTMLElement, place: ConversationPlace) => void;
  // Whether the session of a conversation still runs (the watch after a
  // start stops when it ends).
  running: (place: ConversationPlace) => boolean;
  // The conversations whose sub-agents the session list shows.
  subagentPlaces: () => ConversationPlace[];
}

const conversationPoints: ConversationExtensions = {
  messageFooter: () => "",
  afterItem: () => "",
  itemExtra: () => "",
  answerBody: () => null,
  stepLine: () => null,
  fileBadge: () => "",
  fileMenu: () => false,
  afterDraw: () => {},
  running: () => false,
  subagentPlaces: () => [],
};

export function extendConversation<K extends keyof ConversationExtensions>(point: K, fn: ConversationExtensions[K]): void {
  conversationPoints[point] = fn;
}

// The function a point holds now (the view asks at each use).
export function conversationExtension<K extends keyof ConversationExtensions>(point: K): ConversationExtensions[K] {
  return conversationPoints[point];
}

// ------------------------------------------------------------------ boot work

// Points of the boot where features do their part, in boot order:
// start     the page begins: what loads in the background starts loading;
// platform  this computer's folders and platform are known;
// watch     the checks that run while the window is open begin;
// ready     what the stored sessions need has loaded;
// restore   the stored workspace is restored;
// sessions  stored sessions start again;
// jobs      periodic jobs and live changes begin;
// done      the interface has set itself up.
export type BootStep = "start" | "platform" | "watch" | "ready" | "restore" | "sessions" | "jobs" | "done";

const boot = new Map<BootStep, Array<() => void | Promise<void>>>();

export function onBoot(step: BootStep, work: () => void | Promise<void>): void {
  const list = boot.get(step) ?? [];
  list.push(work);
  boot.set(step, list);
}

// The work of one step, one after another in the order it was registered.
export async function runBoot(step: BootStep): Promise<void> {
  for (const work of boot.get(step) ?? []) await work();
}

// ------------------------------------------------------------------ render pass

// Parts of the frame a feature draws (the sidebar's session list, the
// session view's title), redrawn with every render pass.
const renderers: Array<() => void> = [];

export function onRender(work: () => void): void {
  renderers.push(work);
}

export function runRenderers(): void {
  for (const work of renderers) work();
}

// The selected session as the window title shows it: its title, the root
// of the project it belongs to, and the title group's tooltip; none when no
// feature knows the session. Each feature that keeps sessions (the agent
// sessions, the Orchestrator's conversations) answers for its own.
export interface SessionTitle {
  title: string;
  project: string | null;
  tip: string;
}

const sessionTitleSources: Array<(id: string) => SessionTitle | null> = [];

export function addSessionTitleSource(source: (id: string) => SessionTitle | null): void {
  sessionTitleSources.push(source);
}

export function sessionTitle(id: string | null): SessionTitle | null {
  if (!id) return null;
  for (const source of sessionTitleSources) {
    const t = source(id);
    if (t) return t;
  }
  return null;
}

// The Log's key and sidebar row put its mode and day back to today; the
// log feature says how.
let logReset: () => void = () => undefined;

export function setLogReset(reset: () => void): void {
  logReset = reset;
}

export function resetLog(): void {
  logReset();
}

// Work run when the list of registered hosts was saved, so that menus
// naming hosts offer a new one at once.
const hostsChangedWork: Array<() => void> = [];

export function onHostsChanged(work: () => void): void {
  hostsChangedWork.push(work);
}

export function hostsChanged(): void {
  for (const work of hostsChangedWork) work();
}

// Puts the keyboard focus in the selected session's terminal when the
// session view shows it; false when there is none to focus. The terminals
// feature says how.
let terminalFocuser: () => boolean = () => false;

export function setTerminalFocuser(focus: () => boolean): void {
  terminalFocuser = focus;
}

export function focusSelectedTerminal(): boolean {
  return terminalFocuser();
}

// Where the window opens after a restart, while the person has not moved
// since boot began: the sessions feature shows the place left last and
// answers true, or answers false for the start view.
let storedPlace: () => boolean = () => false;

export function setStoredPlace(show: () => boolean): void {
  storedPlace = show;
}

export function showStoredPlace(): boolean {
  return storedPlace();
}

// Entry work of a view, run when the view is entered from another one.
const entries = new Map<ViewName, Array<() => void>>();

export function onEnterView(view: ViewName, work: () => void): void {
  const list = entries.get(view) ?? [];
  list.push(work);
  entries.set(view, list);
}

export function runViewEntry(view: ViewName): void {
  for (const work of entries.get(view) ?? []) work();
}

// Asked before the application restarts (an update) with open work that a
// restart would drop, such as the editor's unsaved files; false keeps it
// running.
type ReleaseGuard = (what: "restart") => boolean | Promise<boolean>;
let releaseGuard: ReleaseGuard = () => true;

export function setReleaseGuard(guard: ReleaseGuard): void {
  releaseGuard = guard;
}

export function released(what: "restart"): boolean | Promise<boolean> {
  return releaseGuard(what);
}
