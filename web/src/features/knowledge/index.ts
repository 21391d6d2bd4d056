// Knowledge and the Orchestrator's memory: the Knowledge panel beside a
// session, the project view's Knowledge tab, the Memory card of the
// Orchestrator's session, and her knowledge and memory tools.
import { onBoot, onRender, registerView } from "../../app/registry";
import { hasBridge } from "../../core/ipc";
import * as commands from "./commands";
import { knowledgeToolLimit, knowledgeToolResult, type KnowledgeAnswer, wakeRecords } from "./logic";
import { beingForgotten, cloudMemoryTool, commitPendingOnUnload, drawMemoryCard, resumeForgetQueue } from "./memory_view";

export { setTeachPort } from "./memory_view";
import { drawKnowledgePanel, drawProjectView, installKnowledgeViews, placeOf } from "./view";

type Args = Record<string, unknown>;

// The project a tool names: "project" (a leading "~" is the home folder),
// else the folder of "session"; an absolute path either way.
export function toolProject(args: Args, home: string, sessionFolder: (name: string) => string | null | undefined): string {
  let project = typeof args.project === "string" ? args.project.trim() : "";
  if (project === "~" || project.startsWith("~/")) project = home + project.slice(1);
  if (!project && typeof args.session === "string" && args.session) {
    const folder = sessionFolder(args.session);
    if (folder === undefined) throw new Error(`No session called "${args.session}".`);
    project = folder ?? "";
  }
  if (!project.startsWith("/")) throw new Error("Give project (an absolute project directory) or session.");
  return project;
}

async function ask(project: string, query: string | null, limit: number): Promise<KnowledgeAnswer> {
  return commands.projectKnowledge({ ...placeOf(project), force: false, query, limit });
}

// The tools the Orchestrator's executor answers from here.
export function knowledgeTools(o: { home: () => string; sessionFolder: (name: string) => string | null | undefined }) {
  return {
    cloud_knowledge: async (args: Args) => {
      const project = toolProject(args, o.home(), o.sessionFolder);
      const query = typeof args.query === "string" && args.query.trim() ? args.query.trim() : null;
      return knowledgeToolResult(project, await ask(project, query, knowledgeToolLimit(args.limit)), query);
    },
    cloud_memory: (args: Args) => cloudMemoryTool(args),
  };
}

// Her memory read for a wake, on the host she runs on (none for this
// computer) in her folder there; a failing call fails the read, and an
// entry the person is forgetting is left out.
export async function readMemoryForWake(o: {
  host: string | null;
  cwd: string | null;
  conv: string;
}): Promise<ReturnType<typeof wakeRecords>> {
  return wakeRecords(await commands.queenMemory({ force: true, host: o.host, cwd: o.cwd, handoff: `handoff-${o.conv}` }), beingForgotten);
}

export function install(): void {
  installKnowledgeViews(registerView);
  onRender(drawKnowledgePanel);
  onRender(drawMemoryCard);
  onRender(drawProjectView);
  onBoot("jobs", () => {
    if (hasBridge()) void resumeForgetQueue();
  });
  window.addEventListener("pagehide", commitPendingOnUnload);
}

export { placeOf } from "./view";
