// The core's side of secret requests.
import { invoke } from "../../core/ipc";
import type { Answer, SecretSources } from "./logic";

export function secretSources(project: string, name: string): Promise<SecretSources> {
  return invoke<SecretSources>("secret_sources", { project, name });
}

export function secretAnswer(id: number, answer: Answer): Promise<null> {
  return invoke<null>("secret_answer", { id, answer });
}

export function secretForget(project: string, name: string): Promise<null> {
  return invoke<null>("secret_forget", { project, name });
}

export function secretSessionEnded(session: string): Promise<null> {
  return invoke<null>("secret_session_ended", { session });
}

export function queenReply(id: number, result: unknown, error: string | null): Promise<null> {
  return invoke<null>("queen_reply", { id, result, error });
}

export function rolesLoad(): Promise<{ roles?: Array<Record<string, unknown>> }> {
  return invoke<{ roles?: Array<Record<string, unknown>> }>("roles_load", {});
}
