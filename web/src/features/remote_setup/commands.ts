// The core's commands for preparing a computer: connecting and trusting it,
// its facts and folders, installs and clones as jobs, git access from the
// host, machine suggestions and the team's cloud computers. One typed
// function per command.
import { invoke } from "../../core/ipc";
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

export const setupConnect = (target: string) => invoke<ConnectResult>("setup_connect", { target });
export const setupScanHost = (target: string) => invoke<ScannedKey[]>("setup_scan_host", { target });
export const setupTrustHost = (target: string, fingerprint: string) =>
  invoke<null>("setup_trust_host", { target, fingerprint });
export const setupAliasLines = (a: AliasArgs) => invoke<string>("setup_alias_lines", { ...a });
export const setupAliasWrite = (a: AliasArgs) => invoke<string>("setup_alias_write", { ...a });
export const setupFacts = (alias: string) => invoke<HostFacts>("setup_facts", { alias });
export const setupFolders = (alias: string) => invoke<null>("setup_folders", { alias });
export const setupInstall = (alias: string, job: string, what: string) =>
  invoke<JobResult>("setup_install", { alias, job, what });
export const setupClone = (alias: string, job: string, url: string, dest: string) =>
  invoke<JobResult>("setup_clone", { alias, job, url, dest });
export const setupCancel = (job: string) => invoke<null>("setup_cancel", { job });
export const setupGitTest = (alias: string, urls: string[]) => invoke<GitCheck[]>("setup_git_test", { alias, urls });
export const setupGitScan = (alias: string, url: string) => invoke<ScannedKey[]>("setup_git_scan", { alias, url });
export const setupGitTrust = (alias: string, url: string, fingerprint: string) =>
  invoke<null>("setup_git_trust", { alias, url, fingerprint });
export const setupGitConfigLines = (hosts: string[]) => invoke<string>("setup_git_config_lines", { hosts });
export const setupGitConfigWrite = (alias: string, hosts: string[]) =>
  invoke<null>("setup_git_config_write", { alias, hosts });
export const setupKeyPage = (url: string, kind: string) => invoke<null>("setup_key_page", { url, kind });
export const remoteProbe = (alias: string) => invoke<HostStatus>("remote_probe", { alias, force: true });
export const remoteHostsLoad = () => invoke<{ registry: unknown; aliases: string[] }>("remote_hosts_load");
export const remoteHostsSave = (registry: unknown) => invoke<unknown>("remote_hosts_save", { registry });
export const gitOrigin = (root: string) => invoke<string>("git_origin", { root });
export const machineSuggestions = () => invoke<Suggestions>("machine_suggestions");
export const cloudComputers = () => invoke<ComputersAnswer>("cloud_computers");
export const cloudComputerWrite = (a: {
  action: string;
  id: string | null;
  name: string | null;
  role: string | null;
  requestId: string;
  yes: boolean;
}) => invoke<WriteAnswer>("cloud_computer_write", { ...a });

export interface AliasArgs {
  name: string;
  host: string;
  user: string;
  port: number;
  identity: string | null;
}

export const setupCreateKey = () => invoke<SshKeyInfo>("setup_create_key", {});
export const setupPublicKey = (path: string) => invoke<SshKeyInfo>("setup_public_key", { path });
export const remoteIsDir = (alias: string, path: string) => invoke<string | null>("remote_is_dir", { alias, path });
export const openUrl = (url: string) => invoke<null>("open_url", { url });

// The wizard's terminal: a shell here or on a host, or Claude Code's login.
export const spawnShell = (a: { id: string; cwd: string; host: string | null; login: string | null; cols: number; rows: number }) =>
  invoke<null>("spawn_session", {
    ...a,
    kind: "shell",
    claudeSessionId: null,
    resume: false,
    prompt: null,
    queen: false,
    queenAsk: false,
    cloudConnect: false,
    queenVault: null,
    helper: false,
    role: null,
    model: null,
    ondrelMode: null,
  });
export const writePty = (id: string, data: string) => invoke<null>("write_pty", { id, data });
export const resizePty = (id: string, cols: number, rows: number) => invoke<null>("resize_pty", { id, cols, rows });
export const killPty = (id: string) => invoke<null>("kill_pty", { id });
