// The core's commands for the companion tool's health on this computer:
// its doctor report, local service and proxy, versions, security and
// usage-data posture, the switches that need no terminal, and the notice
// that the tool may have changed. One typed function per command.
import { command, commandFiner } from "../../core/ipc";
import type { HealthReport, Posture, ServiceStatus, UpdateState } from "./logic";

// A report always comes back when the stored one is not all that is asked.
export function qvHealth(force: boolean): Promise<HealthReport> {
  return commandFiner<"qv_health", HealthReport>("qv_health", { force });
}

export function qvServices(): Promise<ServiceStatus> {
  return command("qv_services");
}

export function qvVersions(): Promise<UpdateState> {
  return command("qv_versions");
}

export function qvPosture(): Promise<Posture> {
  return command("qv_posture");
}

// Resolves once the switch is done; refused with the tool's own sentence.
export function qvQuietAction(action: string): Promise<null> {
  return command("qv_quiet_action", { action });
}

export function qvInstanceChanged(): Promise<null> {
  return command("qv_instance_changed");
}
