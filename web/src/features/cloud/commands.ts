// The core's cloud account commands.
import { invoke } from "../../core/ipc";

// One of the sign-out words; a rejected call counts as "failed".
export function cloudSignOut(): Promise<unknown> {
  return invoke<unknown>("cloud_sign_out", {}).catch(() => "failed");
}

// Resolves when the tool confirmed the setting; rejects with its sentence.
export function cloudMetricsUpload(on: boolean): Promise<unknown> {
  return invoke<unknown>("cloud_metrics_upload", { on });
}
