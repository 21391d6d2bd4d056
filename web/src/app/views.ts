// The views' first content. Views whose features come with later parts of
// the application show their frame and say so.
import { label } from "../core/escape";
import { button, pageHeader } from "../ui/components";
import { emptyState, notice } from "../ui/notices";
import { type ViewName } from "./nav";

const NOT_YET: Partial<Record<ViewName, { title: string; text: string; icon: string }>> = {
  overview: { title: "Sessions", text: "Sessions are not available in this build yet.", icon: "sessions" },
  project: { title: "Project", text: "Projects are not available in this build yet.", icon: "fileText" },
  tasks: { title: "Tasks", text: "Tasks are not available in this build yet.", icon: "tasks" },
  log: { title: "Log", text: "The logbook is not available in this build yet.", icon: "fileText" },
  rules: { title: "Rules", text: "Rules are not available in this build yet.", icon: "flag" },
  automations: { title: "Automations", text: "Automations are not available in this build yet.", icon: "execute" },
  plugins: { title: "Plugins", text: "Plugins are not available in this build yet.", icon: "plugins" },
  review: { title: "Review", text: "Review of merge requests is not available in this build yet.", icon: "eye" },
  queue: { title: "Queue", text: "The start queue is not available in this build yet.", icon: "queue" },
  landing: { title: "Landing", text: "Landing is not available in this build yet.", icon: "landing" },
  bus: { title: "Messages", text: "Messages between agents are not available in this build yet.", icon: "bus" },
  teamchat: { title: "Chat", text: "Team chat is not available in this build yet.", icon: "reply" },
  docs: { title: "Docs", text: "Project documents are not available in this build yet.", icon: "fileText" },
};

export function placeholderView(view: ViewName): string {
  const n = NOT_YET[view];
  if (!n) return "";
  const inner = `<div class="view-pad">${pageHeader({ title: n.title })}${emptyState({ title: n.text, icon: n.icon })}</div>`;
  return inner;
}

export function composeView(): string {
  return (
    `<div class="compose-welcome">` +
    `<div class="compose-mark" aria-hidden="true"></div>` +
    `<h1 class="compose-t">Get started</h1>` +
    `<p class="compose-s">Run and coordinate coding agents across your projects and computers.</p>` +
    `<div id="compose-ondrel" hidden></div>` +
    `<div id="compose-steps">` +
    notice({ tone: "info", title: "New agent sessions are not available in this build yet.", body: "The window, its views and its settings work already; sessions come next." }) +
    `</div>` +
    `<div class="compose-a">${button({ label: "Open settings", icon: "settings", id: "compose-settings" })}</div>` +
    `<p class="compose-drop" hidden>${label("Drop to attach to the new session")}</p>` +
    `</div>`
  );
}
