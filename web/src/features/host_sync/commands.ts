// The core's commands behind host sync and the vault-sync banner. One typed
// function per command.
import { command } from "../../core/ipc";
import type { Target } from "./logic";

export const hostSyncTick = (targets: Target[], fetch: boolean) => command("host_sync_tick", { targets, fetch });
export const hostSyncBring = (alias: string, label: string, path: string, hostPath: string) =>
  command("host_sync_bring", { alias, label, path, hostPath });
export const cloudSyncState = (force: boolean) => command("cloud_sync_state", { force });
export const remoteHostsLoad = () => command("remote_hosts_load");
