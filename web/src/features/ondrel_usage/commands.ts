// The core's reading of what the companion tool did for a conversation.
import { command } from "../../core/ipc";
import type { SessionUsage } from "./logic";

export function ondrelUsage(cwd: string, id: string, key: string, known: string[], host: string | null): Promise<SessionUsage> {
  return command("ondrel_usage", { cwd, id, key, known, host });
}
