// The core's presence command.
import { command } from "../../core/ipc";

// Who works where, on this computer's team and the named hosts.
export function remotePresence(hosts: string[]): Promise<unknown> {
  return command("remote_presence", { hosts });
}
