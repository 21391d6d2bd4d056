// The core's commands for preparing a computer: connecting and trusting it,
// its facts and folders, installs and clones as jobs, git access from the
// host, machine suggestions and the team's cloud computers. One typed
// function per command.
import { command, type ArgsOf } from "../../core/ipc";
import type {
  ConnectResult,
  ComputersAnswer,
  GitCheck,
  HostFacts,
  HostStatus,
  JobResult,
  ScannedKey,
  SshKeyInfo,
  Suggestions,
  WriteAnswer,
} from "./logic";

export const setupConnect = (target: string) => command("setup_connect", { target }) as Promise<ConnectResult>;
export const setupScanHost = (target: string) => command("setup_scan_host", { target }) as Promise<ScannedKey[]>;
export const setupTrustHost = (target: string, fingerprint: string) =>
  command("setup_trust_host", { target, fingerprint }) as Promise<null>;
export const setupAliasLines = (a: AliasArgs) => command("setup_alias_lines", { ...a }) as Promise<string>;
export const setupAliasWrite = (a: AliasArgs) => command("setup_alias_write", { ...a }) as Promise<string>;
export const setupFacts = (alias: string) => command("setup_facts", { alias }) as Promise<HostFacts>;
export const setupFolders = (alias: string) => command("setup_folders", { alias }) as Promise<null>;
export const setupInstall = (alias: string, job: string, what: string) =>
  command("setup_install", { alias, job, what }) as Promise<JobResult>;
export const setupClone = (alias: string, job: string, url: string, dest: string) =>
  command("setup_clone", { alias, job, url, dest }) as Promise<JobResult>;
export const setupCancel = (job: string) => command("setup_cancel", { job }) as Promise<null>;
export const setupGitTest = (alias: string, urls: string[]) => command("setup_git_test", { alias, urls }) as Promise<GitCheck[]>;
export const setupGitScan = (alias: string, url: string) => command("setup_git_scan", { alias, url }) as Promise<ScannedKey[]>;
export const setupGitTrust = (alias: string, url: string, fingerprint: string) =>
  command("setup_git_trust", { alias, url, fingerprint }) as Promise<null>;
export const setupGitConfigLines = (hosts: string[]) => command("setup_git_config_lines", { hosts }) as Promise<string>;
export const setupGitConfigWrite = (alias: string, hosts: string[]) => command("setup_git_config_write", { alias, hosts }) as Promise<null>;
export const setupKeyPage = (url: string, kind: string) => command("setup_key_page", { url, kind }) as Promise<null>;
export const remoteProbe = (alias: string): Promise<HostStatus> => command("remote_probe", { alias, force: true });
export const remoteHostsLoad = () => command("remote_hosts_load");
export const remoteHostsSave = (registry: ArgsOf<"remote_hosts_save">["registry"]) => command("remote_hosts_save", { registry });
export const gitOrigin = (root: string) => command("git_origin", { root }) as Promise<string>;
export const machineSuggestions = () => command("machine_suggestions") as Promise<Suggestions>;
export const cloudComputers = () => command("cloud_computers") as Promise<ComputersAnswer>;
export const cloudComputerWrite = (a: {
  action: string;
  id: string | null;
  name: string | null;
  role: string | null;
  requestId: string;
  yes: boolean;
}) => command("cloud_computer_write", { ...a }) as Promise<WriteAnswer>;

export interface AliasArgs {
  name: string;
  host: string;
  user: string;
  port: number;
  identity: string | null;
}

export const setupCreateKey = () => command("setup_create_key", {}) as Promise<SshKeyInfo>;
export const setupPublicKey = (path: string) => command("setup_public_key", { path }) as Promise<SshKeyInfo>;
export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path }) as Promise<string | null>;
export const openUrl = (url: string) => command("open_url", { url }) as Promise<null>;

export const writePty = (id: string, data: string) => command("write_pty", { id, data }) as Promise<null>;
export const resizePty = (id: string, cols: number, rows: number) => command("resize_pty", { id, cols, rows }) as Promise<null>;
export const killPty = (id: string) => command("kill_pty", { id }) as Promise<null>;
