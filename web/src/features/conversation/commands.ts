// The core's readers of an agent conversation: the session's transcript
// picture (polled with the stamp the view holds), its sub-agents, and the
// files it changed with their diffs, and the session's large tool results.
import { command } from "../../core/ipc";
import type { FileView, Place, SubagentRecord, ToolResultEntry, ToolResultText, TranscriptAnswer, TranscriptView } from "./logic";

function placeArgs(p: Place): { cwd: string; id: string; host?: string } {
  return p.host ? { cwd: p.cwd, id: p.id, host: p.host } : { cwd: p.cwd, id: p.id };
}

export function transcript(p: Place, known?: string): Promise<TranscriptAnswer> {
  return command("transcript", known ? { ...placeArgs(p), known } : placeArgs(p));
}

export function subagents(p: Place): Promise<SubagentRecord[]> {
  return command("subagents", placeArgs(p));
}

export function subTranscript(p: Place, agentId: string): Promise<TranscriptView | null> {
  return command("sub_transcript", { ...placeArgs(p), agentId });
}

export function readArtifact(path: string, host?: string): Promise<FileView> {
  return command("read_artifact", host ? { path, host } : { path });
}

export function artifactDiff(path: string, since: string | null, host?: string): Promise<string | null> {
  return command("artifact_diff", { path, since, ...(host ? { host } : {}) });
}

export function openArtifact(path: string, reveal: boolean, host?: string): Promise<null> {
  return command("open_artifact", { path, reveal, ...(host ? { host } : {}) });
}

export function sessionToolResults(p: Place): Promise<ToolResultEntry[]> {
  return command("session_tool_results", { cwd: p.cwd, id: p.id, host: p.host ?? null });
}

export function sessionToolResult(p: Place, toolUseId: string): Promise<ToolResultText> {
  return command("session_tool_result", { cwd: p.cwd, id: p.id, host: p.host ?? null, toolUseId });
}
