// The core's task commands, each rejected call turned into the answer the
// task views count it as.
import { command } from "../../core/ipc";
import type { BringAnswer, CloudStatus, Obj, PickupAnswer, TaskList } from "./logic";

type Place = { cwd: string; host: string | null };

const why = (e: unknown): string => (e instanceof Error ? e.message : String(e));
const listFailed = (e: unknown): TaskList => ({ ok: false, linked: null, tasks: [], error: why(e) });

export function taskCaps(force: boolean): Promise<Obj> {
  return command("task_caps", { force }).catch((e) => ({ ok: false, cloud: [], local: null, error: why(e) }));
}

export function localTasks(p: Place, linked: boolean): Promise<TaskList> {
  return command<"local_tasks", TaskList>("local_tasks", { ...p, linked }).catch(listFailed);
}

export function cloudStatus(cwd: string | null, host: string | null, force: boolean): Promise<CloudStatus> {
  return command<"cloud_status", CloudStatus>("cloud_status", { cwd, host, force }).catch((e) => ({ ok: false, error: why(e) }));
}

export function cloudTasks(p: Place, force: boolean): Promise<TaskList> {
  return command<"cloud_tasks", TaskList>("cloud_tasks", { ...p, force }).catch(listFailed);
}

// A rejected show is kept as a failed answer but told apart from one.
export function cloudTaskShow(p: Place, number: number): Promise<{ answer: Obj; rejected: boolean }> {
  return command<"cloud_task_show", Obj>("cloud_task_show", { ...p, number }).then(
    (answer) => ({ answer, rejected: false }),
    (e) => ({ answer: { ok: false, error: why(e) }, rejected: true }),
  );
}

export function taskAct(p: Place, number: number, verb: string, accept: boolean | null, reason: string | null): Promise<Obj> {
  return command<"task_act", Obj>("task_act", { ...p, number, verb, accept, reason }).catch((e) => ({ ok: false, error: why(e) }));
}

export function taskPriority(p: Place, local: boolean, number: number, priority: string, labels: string[] | null): Promise<Obj> {
  return command<"task_priority", Obj>("task_priority", { ...p, local, number, priority, labels }).catch((e) => ({
    ok: false,
    code: "unknown",
    error: why(e),
  }));
}

export function taskBring(p: Place, vault: string): Promise<BringAnswer> {
  return command("task_bring", { ...p, vault }).catch((e): BringAnswer => ({ ok: false, error: why(e) }));
}

// Proposals answer the tool's text and what it says; a failure rejects with its sentence.
export function taskProposeSigned(cwd: string, title: string, goal: string | null, acceptance: string): Promise<Obj> {
  return command<"task_propose_signed", Obj>("task_propose_signed", { cwd, title, goal, acceptance });
}
export function cloudTaskPropose(p: Place, title: string, goal: string | null, acceptance: string): Promise<string> {
  return command("cloud_task_propose", { ...p, title, goal, acceptance });
}
export function localTaskPropose(p: Place, title: string, goal: string | null, acceptance: string): Promise<string> {
  return command("local_task_propose", { ...p, title, goal, acceptance });
}

// This computer's pickup.
const pickupFailed = (e: unknown): PickupAnswer => ({ ok: false, code: "", error: why(e) });
export function workerState(): Promise<PickupAnswer> {
  return command("worker_state", { cwd: null }).catch(pickupFailed);
}
export function workerResume(): Promise<PickupAnswer> {
  return command("worker_resume", {}).catch(pickupFailed);
}
export function workerTurnOnPlan(cwd: string): Promise<Obj> {
  return command("worker_turn_on_plan", { cwd }).catch((e) => ({ ok: false, error: why(e) }));
}
// A turn-on whose call itself fails answers without an error: the view says
// that task pickup stayed off.
export function workerTurnOnSigned(cwd: string, vaults: string[], dailyBudget: unknown, prevOptinId: string | null): Promise<Obj> {
  return command("worker_turn_on_signed", { cwd, vaults, dailyBudget, prevOptinId }).catch((): Obj => ({ ok: false }));
}
export function openUrl(url: string): Promise<unknown> {
  return command("open_url", { url });
}
