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
