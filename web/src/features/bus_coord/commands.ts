// The core's lease, diary and briefing commands.
import { command } from "../../core/ipc";
import type { AgentDiary, BriefAnswer, ClaimAnswer, LeaseAnswer } from "./logic";

export function busLeases(projectRoot: string): Promise<LeaseAnswer> {
  return command("bus_leases", { projectRoot });
}

export function busLeaseClaim(args: { projectRoot: string; kind: string; resource: string; minutes: number }): Promise<ClaimAnswer> {
  return command("bus_lease_claim", args);
}

export function busLeaseRelease(owner: string, lease: string): Promise<boolean> {
  return command("bus_lease_release", { owner, lease });
}

// A host's answer names that host's home folder too.
export function busDiaries(host: string | null = null): Promise<{ ok: boolean; diaries?: AgentDiary[]; error?: string; home?: string }> {
  return command("bus_diaries", host ? { host } : {});
}

export function busAgentBrief(cwd: string, task: string): Promise<BriefAnswer> {
  return command("bus_agent_brief", { cwd, task, budget: null });
}
