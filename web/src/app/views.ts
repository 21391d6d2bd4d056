// The views' first content. A feature fills its view once the frame is in
// the page; until then, and for views no feature fills, the view says what
// will be there.
import { label } from "../core/escape";
import { button, pageHeader } from "../ui/components";
import { emptyState } from "../ui/notices";
import { type ViewName } from "./nav";

const FIRST: Partial<Record<ViewName, { title: string; text: string; icon: string }>> = {
  overview: { title: "Sessions", text: "Your sessions show here, with the conversations you closed.", icon: "sessions" },
  project: { title: "Project", text: "A project's files, git state, documents and tasks show here once you open it.", icon: "fileText" },
  tasks: { title: "Tasks", text: "The tasks of your projects show here, by stage.", icon: "tasks" },
  log: { title: "Log", text: "What your sessions and the Orchestrator did shows here, day by day.", icon: "fileText" },
  rules: {
    title: "Rules",
    text: "A project's rules, its drafts and its team's plans show here.",
    icon: "flag",
  },
  automations: {
    title: "Automations",
    text: "Scheduled runs, conversations working on their own and sessions waiting to start show here.",
    icon: "execute",
  },
  plugins: { title: "Plugins", text: "MCP servers, skills and connectors show here.", icon: "plugins" },
  review: { title: "Review", text: "Merge requests that wait on your review show here.", icon: "eye" },
  queue: { title: "Queue", text: "Starts that wait for a free place show here. None waits now.", icon: "queue" },
  landing: { title: "Landing", text: "The landing state of your projects shows here.", icon: "landing" },
  bus: { title: "Messages", text: "Messages between you and your agents show here.", icon: "bus" },
  teamchat: { title: "Chat", text: "Your team's chat shows here once this computer is connected to a team.", icon: "reply" },
  docs: { title: "Docs", text: "A project's documents show here: open them from the project's Docs tab.", icon: "fileText" },
};

export function placeholderView(view: ViewName): string {
  const n = FIRST[view];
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
    `<p id="compose-claude" class="compose-s" hidden></p>` +
    `<section id="compose-tools" hidden></section>` +
    `<div id="compose-steps"></div>` +
    `<div class="compose-a">${button({ label: "Open settings", icon: "settings", id: "compose-settings" })}</div>` +
    `<p class="compose-drop" hidden>${label("Drop to attach to the new session")}</p>` +
    `</div>`
  );
}
