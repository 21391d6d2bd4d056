// The core's cloud-run, CI runner, vault proof and exchange audit commands.
// One typed function per command; a rejected call is the caller's business.
import { invoke } from "../../core/ipc";
import type { Obj } from "./logic";

export const cloudRunCaps = () => invoke<Obj>("cloud_run_caps", {});
export const cloudRunStart = (a: { cwd: string; task: string; agent: string; access: string; computer: string | null; yes: boolean }) =>
  invoke<Obj>("cloud_run_start", { ...a });
export const cloudRunList = () => invoke<Obj>("cloud_run_list", {});
export const cloudRunStatus = (id: string) => invoke<Obj>("cloud_run_status", { id });
export const cloudRunStop = (id: string) => invoke<Obj>("cloud_run_stop", { id });
export const cloudRunFetch = (id: string) => invoke<Obj>("cloud_run_fetch", { id });
export const cloudRunEvents = (id: string, since: number | null) => invoke<Obj>("cloud_run_events", { id, since });
export const cloudRunnersList = () => invoke<unknown>("cloud_runners_list", {});
export const cloudRunnerAdd = (form: Obj, token: string) => invoke<unknown>("cloud_runner_add", { form, token });
export const cloudRunnerRemove = (id: string, requestId: string) => invoke<unknown>("cloud_runner_remove", { id, request_id: requestId });
export const exchangeAudit = () => invoke<unknown>("exchange_audit", {});
