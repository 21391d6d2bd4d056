// The core's side of secret requests.
import { type AnswerOf, command } from "../../core/ipc";
import type { Answer, SecretSources } from "./logic";

export function secretSources(project: string, name: string): Promise<SecretSources> {
  return command("secret_sources", { project, name });
}

export function secretAnswer(id: number, answer: Answer): Promise<null> {
  return command("secret_answer", { id, answer });
}

export function secretForget(project: string, name: string): Promise<null> {
  return command("secret_forget", { project, name });
}

export function secretSessionEnded(session: string): Promise<null> {
  return command("secret_session_ended", { session });
}

export function queenReply(id: number, result: unknown, error: string | null): Promise<null> {
  return command("queen_reply", { id, result, error });
}

export function rolesLoad(): Promise<AnswerOf<"roles_load">> {
  return command("roles_load", {});
}
