// The core's lease, diary and briefing commands.
import { command } from "../../core/ipc";
import type { AgentDiary, BriefAnswer, ClaimAnswer, LeaseAnswer } from "./logic";

// A project on a host is asked there, through its companion tool.
export function busLeases(projectRoot: string, host: string | null = null): Promise<LeaseAnswer> {
  return command("bus_leases", host ? { projectRoot, host } : { projectRoot });
}

export function busLeaseClaim(args: {
  projectRoot: string;
  kind: string;
  resource: string;
  minutes: number;
  host?: string;
}): Promise<ClaimAnswer> {
  return command("bus_lease_claim", args);
}

// A lease of a project on a host is released there, in that project.
export function busLeaseRelease(owner: string, lease: string, on: { host: string; projectRoot: string } | null = null): Promise<boolean> {
  return command("bus_lease_release", on ? { owner, lease, ...on } : { owner, lease });
}

export function busDiaries(host: string | null = null): Promise<{ ok: boolean; diaries?: AgentDiary[]; error?: string }> {
  return command("bus_diaries", host ? { host } : {});
}

export function busAgentBrief(cwd: string, task: string, host: string | null = null): Promise<BriefAnswer> {
  return command("bus_agent_brief", host ? { cwd, task, budget: null, host } : { cwd, task, budget: null });
}
