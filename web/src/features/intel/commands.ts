// The core's project-intelligence commands the interface calls.
import { type AnswerOf, command, commandFiner } from "../../core/ipc";
import type { RelationGraph } from "./graph_logic";

export function knowledgeRelated(args: {
  cwd: string;
  host: string | null;
  id: string;
  depth: number;
  force: boolean;
}): Promise<RelationGraph> {
  // The nodes are GraphNodes the core wrote by hand (see RelationGraph).
  return commandFiner<"knowledge_related", RelationGraph>("knowledge_related", args);
}

export type AnchorPreview = AnswerOf<"knowledge_anchor_file">;

export function knowledgeAnchorFile(args: { cwd: string; host: string | null; path: string }): Promise<AnchorPreview> {
  return command("knowledge_anchor_file", args);
}

export const intelCaps = (): Promise<AnswerOf<"intel_caps">> => command("intel_caps", {});
export const intelEnforcedPolicy = (): Promise<AnswerOf<"intel_enforced_policy">> => command("intel_enforced_policy", {});

export type ReadAnswer = AnswerOf<"intel_read">;
export function intelRead(cwd: string, tool: string, args: Record<string, unknown>): Promise<ReadAnswer> {
  return command("intel_read", { cwd, tool, args });
}

export type KnowledgeActionAnswer = AnswerOf<"intel_knowledge">;
export function intelKnowledge(cwd: string, verb: string, args: Record<string, unknown>): Promise<KnowledgeActionAnswer> {
  return command("intel_knowledge", { cwd, verb, args });
}
