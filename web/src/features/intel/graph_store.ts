// The interface's relation graphs: one client with its short cache for
// every view, and the graphs the project maps drew, per folder and centre.
import { accountEpoch } from "../account_scope/scope";
import { placeOf } from "../knowledge/view";
import { knowledgeRelated } from "./commands";
import { GraphClient, type RelationGraph } from "./graph_logic";

export const graphClient = new GraphClient(
  (c) => knowledgeRelated({ ...placeOf(c.cwd), id: c.id, depth: c.depth, force: c.force }),
  () => Date.now(),
  accountEpoch,
);

// Keyed by folder and centre, joined by a line feed.
export const projectGraphs = new Map<string, RelationGraph>();

// Forgets the graphs kept for a folder whose knowledge changed.
export function forgetFolderGraphs(project: string): void {
  graphClient.forget(project);
  for (const key of [...projectGraphs.keys()]) if (key.startsWith(`${project}\n`)) projectGraphs.delete(key);
}
