// The core's cloud account commands.
import { command } from "../../core/ipc";

// One of the sign-out words; a rejected call counts as "failed".
export function cloudSignOut(): Promise<string> {
  return command("cloud_sign_out", {}).catch(() => "failed");
}

// Resolves when the tool confirmed the setting; rejects with its sentence.
export function cloudMetricsUpload(on: boolean): Promise<null> {
  return command("cloud_metrics_upload", { on });
}
