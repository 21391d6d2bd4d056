// The core's commands for preparing a computer: connecting and trusting it,
// its facts and folders, installs and clones as jobs, git access from the
// host, machine suggestions and the team's cloud computers. One typed
// function per command.
import { command, type ArgsOf } from "../../core/ipc";
import type { ConnectResult } from "./logic";

export const setupConnect = (target: string): Promise<ConnectResult> => command("setup_connect", { target });
export const setupScanHost = (target: string) => command("setup_scan_host", { target });
export const setupTrustHost = (target: string, fingerprint: string) => command("setup_trust_host", { target, fingerprint });
export const setupAliasLines = (a: AliasArgs) => command("setup_alias_lines", { ...a });
export const setupAliasWrite = (a: AliasArgs) => command("setup_alias_write", { ...a });
export const setupFacts = (alias: string) => command("setup_facts", { alias });
export const setupFolders = (alias: string) => command("setup_folders", { alias });
export const setupInstall = (alias: string, job: string, what: string) => command("setup_install", { alias, job, what });
export const setupClone = (alias: string, job: string, url: string, dest: string) => command("setup_clone", { alias, job, url, dest });
export const setupCancel = (job: string) => command("setup_cancel", { job });
export const setupGitTest = (alias: string, urls: string[]) => command("setup_git_test", { alias, urls });
export const setupGitScan = (alias: string, url: string) => command("setup_git_scan", { alias, url });
export const setupGitTrust = (alias: string, url: string, fingerprint: string) => command("setup_git_trust", { alias, url, fingerprint });
export const setupGitConfigLines = (hosts: string[]) => command("setup_git_config_lines", { hosts });
export const setupGitConfigWrite = (alias: string, hosts: string[]) => command("setup_git_config_write", { alias, hosts });
export const setupKeyPage = (url: string, kind: string) => command("setup_key_page", { url, kind });
export const remoteHostsLoad = () => command("remote_hosts_load");
export const remoteHostsSave = (registry: ArgsOf<"remote_hosts_save">["registry"]) => command("remote_hosts_save", { registry });
export const gitOrigin = (root: string) => command("git_origin", { root });
export const machineSuggestions = () => command("machine_suggestions");
export const cloudComputers = () => command("cloud_computers");
export const cloudComputerWrite = (a: { action: string; id: string | null; name: string | null; requestId: string; yes: boolean }) =>
  command("cloud_computer_write", { ...a });

export interface AliasArgs {
  name: string;
  host: string;
  user: string;
  port: number;
  identity: string | null;
}

export const setupCreateKey = () => command("setup_create_key", {});
export const setupPublicKey = (path: string) => command("setup_public_key", { path });
export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path });
export const openUrl = (url: string) => command("open_url", { url });

export const writePty = (id: string, data: string) => command("write_pty", { id, data });
export const resizePty = (id: string, cols: number, rows: number) => command("resize_pty", { id, cols, rows });
export const killPty = (id: string) => command("kill_pty", { id });

// Closes the host's shared SSH connection; never fails for a close that did not happen.
export const remoteDisconnect = (alias: string) => command("remote_disconnect", { alias });
