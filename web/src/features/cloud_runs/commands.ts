// The core's cloud-run, CI runner, vault proof and exchange audit commands.
// One typed function per command; a rejected call is the caller's business.
import { command } from "../../core/ipc";
import type { Obj } from "./logic";

export const cloudRunCaps = () => command("cloud_run_caps", {});
export const cloudRunStart = (a: { cwd: string; task: string; agent: string; access: string; computer: string | null; yes: boolean }) =>
  command<"cloud_run_start", Obj>("cloud_run_start", { ...a });
export const cloudRunList = () => command<"cloud_run_list", Obj>("cloud_run_list", {});
export const cloudRunStatus = (id: string) => command<"cloud_run_status", Obj>("cloud_run_status", { id });
export const cloudRunStop = (id: string) => command<"cloud_run_stop", Obj>("cloud_run_stop", { id });
export const cloudRunFetch = (id: string) => command<"cloud_run_fetch", Obj>("cloud_run_fetch", { id });
export const cloudRunEvents = (id: string, since: number | null) => command<"cloud_run_events", Obj>("cloud_run_events", { id, since });
export const cloudRunnersList = () => command<"cloud_runners_list", unknown>("cloud_runners_list", {});
export const cloudRunnerAdd = (form: Obj, token: string) => command<"cloud_runner_add", unknown>("cloud_runner_add", { form, token });
export const cloudRunnerRemove = (id: string, requestId: string) =>
  command<"cloud_runner_remove", unknown>("cloud_runner_remove", { id, request_id: requestId });
export const exchangeAudit = () => command("exchange_audit", {});
