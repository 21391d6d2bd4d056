// The core's readers of what the companion tool recorded of a session.
import { command } from "../../core/ipc";
import type { ActivityAnswer } from "./logic";

export interface ActivityPlace {
  cwd: string;
  id: string;
  host?: string;
}

function placeArgs(p: ActivityPlace): { cwd: string; id: string; host?: string } {
  return p.host ? { cwd: p.cwd, id: p.id, host: p.host } : { cwd: p.cwd, id: p.id };
}

export function sessionReplay(p: ActivityPlace): Promise<ActivityAnswer> {
  return command("session_replay", placeArgs(p));
}

export function sessionActivity(p: ActivityPlace, since: string, kinds: string[] | null): Promise<ActivityAnswer> {
  return command("session_activity", { ...placeArgs(p), since, kinds });
}
