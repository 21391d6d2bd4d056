// The views, the page hierarchy and the window title.

export type ViewKind = "page" | "stack" | "fill";

export interface ViewInfo {
  name: string;
  kind: ViewKind;
  label: string;
  inner?: string; // id of the inner fill element
  column?: boolean;
}

export const VIEWS: ViewInfo[] = [
  { name: "session", kind: "fill", label: "Session" },
  { name: "compose", kind: "stack", label: "Get started" },
  { name: "overview", kind: "page", label: "Sessions" },
  { name: "project", kind: "page", label: "Project" },
  { name: "tasks", kind: "page", label: "Tasks" },
  { name: "log", kind: "page", label: "Log" },
  { name: "rules", kind: "page", label: "Rules" },
  { name: "automations", kind: "page", label: "Automations" },
  { name: "plugins", kind: "page", label: "Plugins" },
  { name: "review", kind: "page", label: "Review" },
  { name: "queue", kind: "page", label: "Queue" },
  { name: "landing", kind: "page", label: "Landing" },
  { name: "bus", kind: "fill", label: "Messages", inner: "busview", column: true },
  { name: "teamchat", kind: "fill", label: "Chat", inner: "teamchatview", column: true },
  { name: "docs", kind: "fill", label: "Docs", inner: "docs-host" },
  { name: "settings", kind: "page", label: "Settings" },
];

export type ViewName =
  | "session"
  | "compose"
  | "overview"
  | "project"
  | "tasks"
  | "log"
  | "rules"
  | "automations"
  | "plugins"
  | "review"
  | "queue"
  | "landing"
  | "bus"
  | "teamchat"
  | "docs"
  | "settings";

export interface PageInfo {
  view: ViewName;
  label: string;
  icon: string;
  key?: string;
}

export const TOP_PAGES: PageInfo[] = [
  { view: "overview", label: "Sessions", icon: "sessions", key: "sessions" },
  { view: "tasks", label: "Tasks", icon: "tasks", key: "tasks" },
  { view: "log", label: "Log", icon: "fileText", key: "log" },
  { view: "bus", label: "Messages", icon: "bus", key: "messages" },
];

export const FURTHER_PAGES: PageInfo[] = [
  { view: "rules", label: "Rules", icon: "flag" },
  { view: "automations", label: "Automations", icon: "execute" },
  { view: "teamchat", label: "Chat", icon: "reply" },
  { view: "review", label: "Review", icon: "eye" },
  { view: "plugins", label: "Plugins", icon: "plugins" },
  { view: "compose", label: "Get started", icon: "play" },
  { view: "queue", label: "Queue", icon: "queue" },
];

export function pageInfo(name: string): PageInfo | undefined {
  return TOP_PAGES.find((x) => x.view === name) ?? FURTHER_PAGES.find((x) => x.view === name);
}

export const SETTINGS_TABS: Array<{ id: string; label: string; short?: string }> = [
  { id: "account", label: "Account" },
  { id: "agents", label: "Agents & models", short: "Agents" },
  { id: "hosts", label: "Remote computers", short: "Remote" },
  { id: "ondrel", label: "Ondrel" },
  { id: "roles", label: "Roles" },
  { id: "notify", label: "Notifications" },
  { id: "appearance", label: "Appearance" },
  { id: "help", label: "Help & privacy", short: "Help" },
  { id: "keyboard", label: "Keyboard" },
];

export const APP_TITLE = "Ondrel Code";

export interface TitleInput {
  view: string;
  project?: string | null;
  sessionTitle?: string | null;
}

export function viewPart(t: TitleInput): string {
  if (t.view === "session") return t.sessionTitle ?? "";
  if (t.view === "settings") return "Settings";
  return pageInfo(t.view)?.label ?? "";
}

export function windowTitle(t: TitleInput): string {
  let s = APP_TITLE;
  if (t.project) s += " — " + t.project;
  const v = viewPart(t);
  if (v) s += " — " + v;
  return s;
}

// What the top bar's title group shows; narrow windows show one part only.
export function titleGroupText(t: TitleInput, narrow: boolean): string {
  if (narrow) return viewPart(t) || t.project || APP_TITLE;
  return t.project ? `${APP_TITLE} — ${t.project}` : APP_TITLE;
}
