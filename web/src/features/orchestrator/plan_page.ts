// The plan card in the page and the plan tool's view of the page: roles,
// projects, the sidebar folders and the session starts.
import { esc } from "../../core/escape";
import { persist, ws } from "../../app/state";
import { requestRender } from "../../app/frame";
import { ask } from "../../ui/toast";
import { type AuthorityState, findProject, resolveStartCwd } from "./authority";
import type { ToolFn } from "./executor";
import { knowProjectOf } from "./page_ports";
import { type CardAnswer, type PlanCard, PlanCardQueue, makePlanTool } from "./plan";
import { taskChoiceDeps } from "./task_choice_deps";
import type { RoleInfo } from "./tools";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function showPlanCard(card: PlanCard, ms: number): Promise<CardAnswer> {
  const stop = new AbortController();
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    stop.abort();
  }, ms);
  const body = card.folders
    .map(
      (f) =>
        `<h3 class="plan-folder">${esc(f.name)} <span class="muted">${esc(plural(f.sessions.length, "session", "sessions"))}</span></h3><ul class="plan-sessions">` +
        f.sessions
          .map(
            (s) =>
              `<li><strong>${esc(s.name)}</strong> <span class="muted">${esc(`${s.role} · ${s.agent}${s.task ? ` · task #${s.task}` : ""}`)}</span><br>${esc(s.goal)}</li>`,
          )
          .join("") +
        "</ul>",
    )
    .join("");
  const title = [...card.title].length > 60 ? `${[...card.title].slice(0, 59).join("")}…` : card.title;
  return ask({
    title: `Start the plan “${title}”?`,
    ...(card.summary ? { lead: card.summary } : {}),
    body: `${body}<p class="muted">${esc(`Creates ${plural(card.folders.length, "folder", "folders")} and starts ${plural(card.sessions, "session", "sessions")} in ${card.project}`)}</p>`,
    actions: [{ id: "start", label: "Start plan", primary: true }],
    cancel: "Not now",
    sheet: true,
    signal: stop.signal,
  }).then((choice) => {
    clearTimeout(timer);
    return expired ? "expired" : choice === "start" ? "start" : "decline";
  });
}

export function installPlanTool(d: {
  authority(): AuthorityState;
  roles(): Promise<RoleInfo[]>;
  folderExists(path: string): Promise<boolean>;
  tools: Record<string, ToolFn>;
  home(): string;
}): Record<string, ToolFn> {
  const homeShort = (p: string) => {
    const h = d.home();
    return h && (p === h || p.startsWith(`${h}/`)) ? `~${p.slice(h.length)}` : p;
  };
  const cards = new PlanCardQueue(() => Date.now(), showPlanCard);
  // The project folders whose root was asked for already.
  const vouched = new Set<string>();
  return makePlanTool(
    {
      now: () => Date.now(),
      get home() {
        return d.home();
      },
      roles: d.roles,
      agents: () => taskChoiceDeps.agents(),
      projectAgent: (cwd) => taskChoiceDeps.projectAgent(findProject(d.authority(), cwd)?.root ?? cwd),
      limitRefusal: (agent, model) => taskChoiceDeps.limitRefusal(agent, model),
      resolveProject: (text) => resolveStartCwd(d.authority(), text),
      projectsText: () =>
        d
          .authority()
          .projects.map((p) => `${p.name} (${homeShort(p.root)})`)
          .join(", "),
      folderExists: d.folderExists,
      showCard: showPlanCard,
      ensureFolders: async (cwd, names) => {
        // The folders belong to the project, which the app may not know yet.
        if (!vouched.has(cwd)) {
          vouched.add(cwd);
          await knowProjectOf(cwd);
        }
        const root = findProject(d.authority(), cwd)?.root;
        const out: string[] = [];
        for (const name of names) {
          let f = ws.state.folders.find((x) => str(x.name).toLowerCase() === name.toLowerCase() && (str(x.project) || undefined) === root);
          if (!f) {
            f = { id: crypto.randomUUID(), name, ...(root ? { project: root } : {}), auto: true };
            ws.state.folders.push(f);
          }
          out.push(str(f.name));
        }
        persist();
        requestRender();
        return out;
      },
      start: (args, ctx) => d.tools.cloud_start_session!(args, ctx),
      message: (session, text, ctx) => d.tools.cloud_message_session!({ session, text }, ctx),
    },
    cards,
  );
}
