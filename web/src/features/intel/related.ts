// The Orchestrator's `cloud_related`: the graph around an entry, named or
// found by words in the project's knowledge. Loaded on the tool's first call.
import { toolProject } from "../knowledge";
import { displayOrder, factId, knowledgeReason } from "../knowledge/logic";
import * as knowledgeCommands from "../knowledge/commands";
import { knowledgeCache, placeOf } from "../knowledge/view";
import { graphMissing, graphReason, relatedToolAnswer, toolDepth } from "./graph_logic";
import { graphClient } from "./graph_store";

export type Args = Record<string, unknown>;
export interface Places {
  home: () => string;
  sessionFolder: (name: string) => string | null | undefined;
}

export async function related(o: Places, args: Args) {
  const project = toolProject(args, o.home(), o.sessionFolder);
  const depth = toolDepth(args.depth);
  let entry = typeof args.entry === "string" ? args.entry.trim() : "";
  const query = typeof args.query === "string" ? args.query.trim() : "";
  if (!entry && !query) throw new Error("Give entry (category/key) or query.");
  let otherMatches: Array<{ id: string; text: string }> | undefined;
  if (!entry) {
    const k = await knowledgeCommands.projectKnowledge({ ...placeOf(project), force: false, query, limit: 6 });
    if (!k.ok) return { known: false, project, why: knowledgeReason(k) || "Ondrel did not answer." };
    const matches = displayOrder(k.facts).filter((f) => factId(f));
    if (!matches.length) return { project, found: false, why: "No entry matches." };
    entry = factId(matches[0])!;
    otherMatches = matches.slice(1).map((f) => ({ id: factId(f)!, text: f.text }));
  }
  const graph = await graphClient.related(project, entry, depth);
  if (!graph.ok) return { known: false, project, entry, why: graphReason(graph) || "Ondrel did not answer." };
  if (graphMissing(graph)) return { project, entry, found: false, why: "Ondrel has no entry with this id." };
  // An entry's text and status come from the project view's knowledge
  // list, where the interface holds one; else the graph's node says.
  const held = knowledgeCache.get(project)?.k;
  const known = held?.ok ? held.facts : [];
  const fact = (id: string) => known.find((f) => factId(f) === id);
  return relatedToolAnswer({
    project,
    entry,
    text: fact(entry)?.text ?? null,
    depth,
    graph,
    statusOf: (id) => fact(id)?.status,
    otherMatches,
  });
}
