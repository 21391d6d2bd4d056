// The core's project-intelligence commands the interface calls.
import { invoke } from "../../core/ipc";
import type { RelationGraph } from "./graph_logic";

export function knowledgeRelated(args: { cwd: string; host: string | null; id: string; depth: number; force: boolean }): Promise<RelationGraph> {
  return invoke<RelationGraph>("knowledge_related", args);
}

export interface AnchorPreview {
  ok: boolean;
  path?: string;
  content?: string;
  reason?: string;
  missing?: boolean;
}

export function knowledgeAnchorFile(args: { cwd: string; host: string | null; path: string }): Promise<AnchorPreview> {
  return invoke<AnchorPreview>("knowledge_anchor_file", args);
}

export const intelCaps = (): Promise<unknown> => invoke<unknown>("intel_caps", {});
export const intelEnforcedPolicy = (): Promise<unknown> => invoke<unknown>("intel_enforced_policy", {});

export interface ReadAnswer {
  ok: boolean;
  text: string;
  json: unknown;
}
export function intelRead(cwd: string, tool: string, args: Record<string, unknown>): Promise<ReadAnswer> {
  return invoke<ReadAnswer>("intel_read", { cwd, tool, args });
}

export interface KnowledgeActionAnswer {
  ok: boolean;
  confirmed: boolean;
  via: string;
  message: string;
}
export function intelKnowledge(cwd: string, verb: string, args: Record<string, unknown>): Promise<KnowledgeActionAnswer> {
  return invoke<KnowledgeActionAnswer>("intel_knowledge", { cwd, verb, args });
}
