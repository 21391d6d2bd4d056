// The core's cloud-run, CI runner, vault proof and exchange audit commands.
// One typed function per command; a rejected call is the caller's business.
import { command } from "../../core/ipc";
import type { Obj } from "./logic";

export const cloudRunCaps = () => command("cloud_run_caps", {});
export const cloudRunStart = (a: { cwd: string; task: string; agent: string; access: string; computer: string | null; yes: boolean }) =>
  command("cloud_run_start", { ...a }) as Promise<Obj>;
export const cloudRunList = () => command("cloud_run_list", {}) as Promise<Obj>;
export const cloudRunStatus = (id: string) => command("cloud_run_status", { id }) as Promise<Obj>;
export const cloudRunStop = (id: string) => command("cloud_run_stop", { id }) as Promise<Obj>;
export const cloudRunFetch = (id: string) => command("cloud_run_fetch", { id }) as Promise<Obj>;
export const cloudRunEvents = (id: string, since: number | null) => command("cloud_run_events", { id, since }) as Promise<Obj>;
export const cloudRunnersList = () => command("cloud_runners_list", {}) as Promise<unknown>;
export const cloudRunnerAdd = (form: Obj, token: string) => command("cloud_runner_add", { form, token }) as Promise<unknown>;
export const cloudRunnerRemove = (id: string, requestId: string) =>
  command("cloud_runner_remove", { id, request_id: requestId }) as Promise<unknown>;
export const exchangeAudit = () => command("exchange_audit", {});
