// The words the person reads about an Orchestrator or agent action: the
// approval card's title and detail, and who is calling.
import { LEVELS, type Level } from "./authority";

export function headlineCut(text: string, n: number): string {
  const line = text.split("\n").find((l) => l.trim()) ?? "";
  const clean = line
    .trim()
    .replace(/^[#>*\-+\s]+/, "")
    .replace(/\*\*/g, "")
    .trim();
  const chars = [...clean];
  if (chars.length <= n) return clean;
  return `${chars.slice(0, Math.max(0, n - 1)).join("")}…`;
}

const arg = (args: Record<string, unknown>, key: string): string => {
  const v = args[key];
  return typeof v === "string" ? v.trim() : typeof v === "number" || typeof v === "boolean" ? String(v) : "";
};

export function shortPath(path: string, home: string): string {
  if (home && (path === home || path.startsWith(`${home}/`))) return `~${path.slice(home.length)}`;
  return path;
}

const label = (project: string) => project.replace(/\/+$/, "").split("/").pop() ?? project;

export interface SummaryContext {
  home: string;
  roleName?: (id: string) => string | null;
  agentName?: (id: string) => string | null;
}

export function actionSummary(tool: string, args: Record<string, unknown>, ctx: SummaryContext): { title: string; detail: string } {
  const a = (k: string) => arg(args, k);
  switch (tool) {
    case "cloud_start_session": {
      let title = `Start ${a("name") ? `“${a("name")}”` : "a session"}`;
      if (a("role")) title += ` as ${ctx.roleName?.(a("role")) ?? a("role").toLowerCase()}`;
      if (a("task")) title += ` on task #${a("task")}`;
      if (a("folder")) title += ` in ${a("folder")}`;
      let detail = shortPath(a("cwd"), ctx.home);
      if (a("agent")) detail += ` · ${ctx.agentName?.(a("agent")) ?? a("agent")}`;
      if (a("model")) detail += ` · ${a("model")}`;
      detail += ` · ${headlineCut(a("prompt"), 220)}`;
      return { title, detail };
    }
    case "cloud_propose_plan":
      return { title: `Propose the plan “${a("title")}”`, detail: shortPath(a("project"), ctx.home) };
    case "cloud_set_role":
      return {
        title: `Make “${a("session")}” a ${ctx.roleName?.(a("role")) ?? a("role").toLowerCase()}`,
        detail: "It gets the role's skill text as a message; model and tools apply at its next restart.",
      };
    case "cloud_message_session":
      return { title: `Message “${a("session")}”`, detail: headlineCut(a("text"), 260) };
    case "cloud_post":
      return {
        title: `Post to the vault bus of “${a("project")}” on Ondrel`,
        detail: `${a("kind") || "question"} · ${headlineCut(a("text"), 240)}`,
      };
    case "cloud_close_session":
      return { title: `Close “${a("session")}”`, detail: "Its conversation stays and can be reopened." };
    case "cloud_restart_session":
      return { title: `Restart “${a("session")}”`, detail: "It resumes its conversation." };
    case "cloud_resume_session":
      return { title: `Reopen “${a("conversation")}”`, detail: a("folder") ? `Into ${a("folder")}` : "With its full history." };
    case "cloud_folder": {
      const action = a("action");
      const verb = action === "delete" ? "Delete" : action === "rename" ? "Rename" : "Create";
      let title = `${verb} the folder “${a("name")}”`;
      if (a("project")) title += ` in ${label(a("project"))}`;
      const detail = action === "rename" ? `To “${a("new_name")}”` : action === "delete" ? "Its sessions stay, outside any folder." : "";
      return { title, detail };
    }
    case "cloud_move_sessions": {
      const list = Array.isArray(args.sessions) ? args.sessions.map(String).join(", ") : "";
      const title =
        args.folder === null || args.folder === undefined ? "Take sessions out of their folder" : `Move sessions into “${a("folder")}”`;
      return { title, detail: headlineCut(list, 260) };
    }
    case "cloud_rename_session":
      return { title: `Rename “${a("session")}”`, detail: `To “${a("name")}”` };
    case "cloud_project": {
      if (!a("authority")) return { title: `Set the priority of “${a("project")}”`, detail: `P${a("priority")}` };
      const level = LEVELS[a("authority").toLowerCase().replace("organize", "organise") as Level] as (typeof LEVELS)[Level] | undefined;
      return { title: `Let the Orchestrator ${level?.verb ?? "organize"} in “${a("project")}”`, detail: level?.note ?? "" };
    }
    case "cloud_propose_task": {
      let detail = headlineCut(a("title"), 200);
      if (a("goal")) detail += `\nGoal: ${headlineCut(a("goal"), 240)}`;
      detail += `\nDone when: ${headlineCut(a("acceptance"), 240)}`;
      return { title: `Propose a shared task in ${label(a("project"))}`, detail };
    }
    case "cloud_task_decide":
      return {
        title: `${args.accept === true ? "Accept" : "Decline"} the proposed task #${a("number")} in ${label(a("project"))}`,
        detail: headlineCut(a("reason"), 240),
      };
    case "cloud_task_priority": {
      const labels = Array.isArray(args.labels)
        ? args.labels.length
          ? `Labels: ${args.labels.map(String).join(", ")}`
          : "Labels: none"
        : "";
      return { title: `Set task #${a("task")} in ${label(a("project"))} to ${a("priority")}`, detail: labels };
    }
    case "cloud_start_on_task":
      return {
        title: a("session") ? `Give task #${a("task")} to “${a("session")}”` : `Start a session on task #${a("task")}`,
        detail: shortPath(a("project"), ctx.home),
      };
    case "cloud_budget": {
      const action = a("action").toLowerCase();
      let title = "Change the working-session budget";
      if (action === "scope") title = `Set the plan scope${a("conversation") ? ` of “${a("conversation")}”` : ""}`;
      else if (action === "hold")
        title = args.hold === true ? `Put “${a("conversation")}” on hold` : `Take “${a("conversation")}” off hold`;
      const shown: Record<string, unknown> = {};
      for (const k of ["total", "tick_minutes", "shares", "plan_scope", "hold"]) if (args[k] !== undefined) shown[k] = args[k];
      return { title, detail: headlineCut(JSON.stringify(shown), 260) };
    }
    default:
      return { title: tool, detail: "" };
  }
}

export interface VerifiedCaller {
  session?: string;
  kind?: string;
  pid?: number | null;
  pid_source?: string;
}

export function outsideCallerText(v: VerifiedCaller | null | undefined): string {
  if (!v) return "unknown caller";
  const pid = typeof v.pid === "number" ? `pid ${v.pid}` : "pid unknown";
  let out = `${v.kind ?? "external"} caller · ${pid} (${v.pid_source || "socket"})`;
  if (v.session) out += ` · session ${v.session}`;
  return out;
}
