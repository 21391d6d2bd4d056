// The core's knowledge and memory commands.
import { command, commandFiner } from "../../core/ipc";
import type { KnowledgeAnswer, MemoryAnswer } from "./logic";

export function projectKnowledge(args: {
  cwd: string;
  host: string | null;
  force: boolean;
  query?: string | null;
  limit?: number;
}): Promise<KnowledgeAnswer> {
  // The facts are Facts the core built (see KnowledgeAnswer).
  return commandFiner<"project_knowledge", KnowledgeAnswer>("project_knowledge", args);
}

export function queenMemory(args: { force: boolean; host?: string | null; cwd?: string | null; handoff?: string }): Promise<MemoryAnswer> {
  return command("queen_memory", args);
}

// The confirmation sentence, or a rejection with the reason.
export function queenMemoryForget(category: string, key: string): Promise<string> {
  return command("queen_memory_forget", { category, key });
}
