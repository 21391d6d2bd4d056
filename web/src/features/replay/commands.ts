// The core's readers of what the companion tool recorded of a session.
import { invoke } from "../../core/ipc";
import type { ActivityAnswer } from "./logic";

export interface ActivityPlace {
  cwd: string;
  id: string;
  host?: string;
}

function placeArgs(p: ActivityPlace): Record<string, unknown> {
  return p.host ? { cwd: p.cwd, id: p.id, host: p.host } : { cwd: p.cwd, id: p.id };
}

export function sessionReplay(p: ActivityPlace): Promise<ActivityAnswer> {
  return invoke("session_replay", placeArgs(p)) as Promise<ActivityAnswer>;
}

export function sessionActivity(p: ActivityPlace, since: string, kinds: string[] | null): Promise<ActivityAnswer> {
  return invoke("session_activity", { ...placeArgs(p), since, kinds }) as Promise<ActivityAnswer>;
}
