// The core's cloud account commands.
import { command } from "../../core/ipc";

// One of the sign-out words; a rejected call counts as "failed".
export function cloudSignOut(): Promise<unknown> {
  return (command("cloud_sign_out", {}) as Promise<unknown>).catch(() => "failed");
}

// Resolves when the tool confirmed the setting; rejects with its sentence.
export function cloudMetricsUpload(on: boolean): Promise<unknown> {
  return command("cloud_metrics_upload", { on });
}
