// The core's presence command.
import { type AnswerOf, command } from "../../core/ipc";

// Who works where, on this computer's team and the named hosts.
export function remotePresence(hosts: string[]): Promise<AnswerOf<"remote_presence">> {
  return command("remote_presence", { hosts });
}
