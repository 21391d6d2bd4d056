// The core's host hygiene commands: the janitor pass and the retirement of
// a closed session's cloud workers. One typed function per command.
import { command } from "../../core/ipc";
import type { JanitorResult, Machine, Keep, RetireResult } from "./logic";

export function hygieneTick(machines: Machine[], sessions: string[]): Promise<JanitorResult> {
  return command("hygiene_tick", { machines, sessions });
}

export function hygieneRetireSession(args: {
  machine: string | null;
  session: string;
  keep: Keep[];
  closedAt: number;
}): Promise<RetireResult> {
  return command("hygiene_retire_session", args);
}
