// Documentation pages: the project page's Docs tab with its page list,
// the page reader with code anchors and notes, the anchor preview, and the
// Orchestrator's cloud_docs tool.
import { nav, navigate, projectTabShown, requestRender } from "../../app/frame";
import { onDemand, registerProjectPartOnShow } from "../../app/registry";
import { accountEpoch } from "../account_scope/scope";
import * as commands from "./commands";
import { toolProject } from "../knowledge";
import { placeOf } from "../knowledge/view";

type Args = Record<string, unknown>;

// The tab's reader loads when the tab first shows, the tool with its
// first call.
const tab = onDemand(() => import("./view"));
const tool = onDemand(() => import("./queen_docs"));

// Opens a project's Docs tab at a page.
export function openDocsView(folder: string, page: string | null): void {
  void tab.load().then((m) => {
    m.openDocsView(folder, page);
    nav.project = folder;
    nav.projectTab = "docs";
    navigate("project");
    requestRender();
  });
}

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

// The tool the Orchestrator's executor answers from here.
export function docsTools(o: { home: () => string; sessionFolder: (name: string) => string | null | undefined }) {
  return {
    cloud_docs: async (args: Args) => {
      const project = toolProject(args, o.home(), o.sessionFolder);
      const epoch = accountEpoch();
      return (await tool.load()).queenDocs(
        {
          list: (query) => commands.projectDocs({ ...placeOf(project), force: false, query, limit: 200 }),
          page: (id) => commands.projectDoc({ ...placeOf(project), id, force: false }),
          current: () => accountEpoch() === epoch,
        },
        project,
        text(args.query),
        text(args.page),
      );
    },
  };
}

export function install(): void {
  registerProjectPartOnShow(
    () => projectTabShown() === "docs" && nav.view === "project" && !!nav.project,
    async () => {
      const m = await tab.load();
      return { mount: m.mountDocs, draw: m.drawDocsView };
    },
  );
}
