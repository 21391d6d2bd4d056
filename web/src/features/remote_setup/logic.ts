// The set-up wizard's state without the page: journeys and their jobs, the
// done test of each step, the job events, formats, the install line an
// admin runs, and the machine suggestions list.
import type { AnswerOf } from "../../core/ipc";

export type ScannedKey = AnswerOf<"setup_scan_host">[number];

type ConnectAnswer = AnswerOf<"setup_connect">;
// The connection test's result, or what the page knows when the call failed.
export type ConnectResult = Omit<ConnectAnswer, "resolved" | "diagnosis"> & {
  resolved: ConnectAnswer["resolved"] | null;
  diagnosis: Pick<ConnectAnswer["diagnosis"], "kind" | "say"> & Partial<ConnectAnswer["diagnosis"]>;
};

// A target that names a user or a port (22 included) gets an alias of its
// own, so terminals reach it by one name.
export function namesUserOrPort(t: { user: string | null; port: number | null }): boolean {
  return !!t.user || t.port !== null;
}

export type HostFacts = AnswerOf<"setup_facts">;

// The host's probe, or what the view knows when the probe failed.
export type HostStatus = Pick<AnswerOf<"remote_probe">, "reachable"> & Partial<AnswerOf<"remote_probe">>;

export type SshKeyInfo = AnswerOf<"setup_create_key">;

export type GitCheck = AnswerOf<"setup_git_test">[number];

export type JobResult = AnswerOf<"setup_install">;

export interface JobView {
  running: boolean;
  lines: string[];
  started: number;
  ended?: number;
  step: string;
  done: number;
  total: number;
  result?: JobResult;
  error?: string;
  cancelled?: boolean; // the person stopped it: the error is the runner's "Cancelled." sentence
}

export interface SetupEvent {
  job: string;
  kind: string;
  text: string;
  done: number;
  total: number;
}

export const STEPS = [
  ["connect", "Connect"],
  ["machine", "Check the computer"],
  ["install", "Install"],
  ["signin", "Sign in"],
  ["git", "Git access"],
  ["projects", "Projects"],
  ["default", "Make it default"],
  ["done", "Done"],
] as const;
export type StepId = (typeof STEPS)[number][0];

export interface Project {
  root: string;
  name: string;
  runsOn?: string | null;
  remoteRoot?: string | null;
}

export interface Journey {
  alias?: string;
  input: string;
  step: StepId;
  aliasName: string;
  jobs: Record<string, JobView>;
  gitChecks: Record<string, GitCheck>;
  gitScans: Record<string, ScannedKey[]>;
  origins: Record<string, string | null>;
  originsLooked: boolean;
  started: number;
  readyAt?: number;
  // Transient.
  connect?: ConnectResult;
  testing?: boolean;
  hostKeys?: ScannedKey[];
  hostKeysError?: string;
  aliasLines?: string;
  aliasError?: string;
  // Adding the computer to the hosts registry, and why that failed.
  adding?: boolean;
  addError?: string;
  facts?: HostFacts;
  factsError?: string;
  checking?: boolean;
  status?: HostStatus;
  gitKey?: JobResult;
  keyBlock?: string;
  // The git servers the key block was asked for.
  keyBlockFor?: string;
  keyBlockError?: string;
  keyBlockWritten?: boolean;
  gitTesting?: boolean;
  folderError?: string;
  projErr: Record<string, string>;
  found: Record<string, string | null>;
  shownKey?: SshKeyInfo;
  resolvedHost?: string;
  // The sign-in in the wizard's terminal: running, or ended without one.
  login?: "running" | "ended";
}

export function newJourney(input: string, now: number, stored?: { started?: number; readyAt?: number }): Journey {
  return {
    input,
    step: "connect",
    aliasName: "",
    jobs: {},
    gitChecks: {},
    gitScans: {},
    origins: {},
    originsLooked: false,
    started: stored?.started ?? now,
    readyAt: stored?.readyAt,
    projErr: {},
    found: {},
  };
}

// The job's view after one "remote-setup" event.
export function applySetupEvent(job: JobView, ev: SetupEvent): void {
  if (ev.kind === "progress") {
    job.done = ev.done;
    job.total = ev.total;
  } else if (ev.kind === "step") {
    job.step = ev.text;
    job.done = 0;
    job.total = 0;
  } else if (ev.kind === "line") {
    job.lines.push(ev.text);
    if (job.lines.length > 200) job.lines.splice(0, job.lines.length - 200);
  }
}

export function startJob(now: number): JobView {
  return { running: true, lines: [], started: now, step: "", done: 0, total: 0 };
}

// "<n> s" below a minute, else "<m> min <ss> s".
export function fmtDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
}

export function fmtGb(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "–";
  const gb = bytes / 1024 ** 3;
  return `${gb < 10 ? gb.toFixed(1) : Math.round(gb).toString()} GB`;
}

export function fmtMb(bytes: number): string {
  return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
}

// What the progress row says: a percentage with a total, else elapsed time.
export function progressText(job: JobView, now: number): { pct: number | null; text: string } {
  if (job.total > 0) {
    const pct = Math.min(100, Math.round((job.done / job.total) * 100));
    return { pct, text: job.total > 1000 ? `${fmtMb(job.done)} of ${fmtMb(job.total)}` : `${pct}%` };
  }
  return { pct: null, text: fmtDuration((now - job.started) / 1000) };
}

// The distinct non-empty origins of the projects.
export function distinctOrigins(origins: Record<string, string | null>): string[] {
  return [...new Set(Object.values(origins).filter((o): o is string => !!o))];
}

// The git server of an origin: after an optional "<scheme>://" and "<user>@",
// up to the first "/" or ":".
export function gitServerOf(url: string): string {
  let rest = url.replace(/^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//, "");
  const at = rest.indexOf("@");
  const cut = rest.search(/[/:]/);
  if (at >= 0 && (cut < 0 || at < cut)) rest = rest.slice(at + 1);
  const end = rest.search(/[/:]/);
  return end < 0 ? rest : rest.slice(0, end);
}

export function gitServers(origins: Record<string, string | null>): string[] {
  return [...new Set(distinctOrigins(origins).map(gitServerOf).filter(Boolean))];
}

// The done test of a step: true, false or undecided (null).
export function stepDone(step: StepId, j: Journey, projects: Project[], defaultHost: string | null): boolean | null {
  const st = j.status;
  const f = j.facts;
  switch (step) {
    case "connect":
      return !!st?.reachable;
    case "machine":
      if (!st) return null;
      return !!st.reachable && !!st.tmux && !!st.git && (!f || (!!f.python3 && f.curl && f.src));
    case "install":
      return st ? !!st.claude && !!st.ondrel : null;
    case "signin":
      return st ? st.signed_in === "signed_in" : null;
    case "git": {
      if (!j.originsLooked) return null;
      const origins = distinctOrigins(j.origins);
      if (origins.length === 0) return true;
      return origins.every((o) => j.gitChecks[o]?.state === "ok");
    }
    case "projects":
      return projects.every((p) => p.runsOn === j.alias && !!p.remoteRoot);
    case "default":
      return !!j.alias && defaultHost === j.alias;
    case "done":
      return STEPS.slice(0, -1).every(([id]) => stepDone(id, j, projects, defaultHost) !== false);
  }
}

// The first step whose test is false, else "done".
export function firstOpenStep(j: Journey, projects: Project[], defaultHost: string | null): StepId {
  for (const [id] of STEPS.slice(0, -1)) if (stepDone(id, j, projects, defaultHost) === false) return id;
  return "done";
}

const INSTALLERS: Record<string, string> = {
  apt: "sudo apt-get install -y",
  dnf: "sudo dnf install -y",
  yum: "sudo yum install -y",
  apk: "sudo apk add",
  pacman: "sudo pacman -S --noconfirm",
  zypper: "sudo zypper install -y",
  brew: "brew install",
};

// The line an admin runs to install the missing packages.
export function installLine(pkg: string | null, names: string[]): string {
  const cmd = pkg ? INSTALLERS[pkg] : undefined;
  return cmd ? `${cmd} ${names.join(" ")}` : `# install with the system's package manager: ${names.join(" ")}`;
}

export { guessFolder } from "../sessions/logic";

// ------------------------------------------------------------------ machine suggestions

export type Suggestions = AnswerOf<"machine_suggestions">;
export interface Suggestion {
  id: string;
  name: string;
  target: string;
  source: "SSH config" | "Tailscale";
  offline: boolean;
  ready: boolean;
  // The host that makes the entry ready, as the host list spells it.
  host: string | null;
}

export function suggestionList(s: Suggestions, hosts: string[]): Suggestion[] {
  const known = new Map(hosts.map((h) => [h.toLowerCase(), h] as const));
  const hostOf = (...names: string[]) => names.map((n) => known.get(n.toLowerCase())).find((h) => h !== undefined) ?? null;
  const out: Suggestion[] = s.ssh.hosts.map((h) => {
    const host = hostOf(h.alias);
    return { id: `ssh:${h.alias}`, name: h.alias, target: h.alias, source: "SSH config", offline: false, ready: host !== null, host };
  });
  if (s.tailscale.state !== "ok") return out;
  const covers = new Set<string>();
  for (const h of s.ssh.hosts) {
    covers.add(h.alias.toLowerCase());
    if (h.hostname) covers.add(h.hostname.toLowerCase());
  }
  for (const p of s.tailscale.peers) {
    const names = [p.name, p.dns, p.ip, p.dns?.split(".")[0]].filter((x): x is string => !!x).map((x) => x.toLowerCase());
    if (names.some((n) => covers.has(n))) continue;
    const target = p.dns ?? p.ip ?? p.name;
    const host = hostOf(target, p.name);
    out.push({ id: `ts:${target}`, name: p.name, target, source: "Tailscale", offline: !p.online, ready: host !== null, host });
  }
  return out;
}

export function suggestionNotes(s: Suggestions): string[] {
  const notes: string[] = [];
  if (s.tailscale.state === "stopped") notes.push("Tailscale is not running, so its machines are not listed.");
  if (s.ssh.skipped.length) notes.push(`Not read from your SSH config: ${s.ssh.skipped.join(", ")}.`);
  return notes;
}

// Get started's "Other computers": the first six suggestions, ready ones
// included, and the line for the rest.
export const GET_STARTED_SHOWN = 6;
export function getStartedComputers(list: Suggestion[]): { shown: Suggestion[]; more: string | null } {
  const left = list.length - GET_STARTED_SHOWN;
  return {
    shown: list.slice(0, GET_STARTED_SHOWN),
    more: left > 0 ? `${left} more in your SSH config and on your tailnet: add them in Settings › Remote computers.` : null,
  };
}

// The default host's "Move everything" text for `n` sessions and
// conversations that can move.
export function moveEverythingText(n: number): string {
  if (n === 0) return "Every session of this app already runs there.";
  const s = n === 1 ? "" : "s";
  return `${n} session${s} and conversation${s} of this app. You see the plan first; then each worktree finishes its turns, its commits and uncommitted work go over exactly, and its sessions resume there. Projects then run there too. Nothing on this computer is deleted.`;
}

// ------------------------------------------------------------------ cloud computers

export type ComputersAnswer = AnswerOf<"cloud_computers">;
export type CloudComputer = ComputersAnswer["computers"][number];
export type WriteAnswer = AnswerOf<"cloud_computer_write">;
export type BillingTerms = NonNullable<Extract<WriteAnswer, { ok: true }>["billing"]>;

// ------------------------------------------------------------------ keys and the admin's lines

// One word for a POSIX shell, in single quotes.
export function shQuote(s: string): string {
  return "'" + s.replace(/'/g, "'\\''") + "'";
}

// A path under this computer's home shown with "~".
export function tildePath(path: string, home: string | undefined): string {
  if (home && home !== "/" && (path === home || path.startsWith(home.replace(/\/$/, "") + "/")))
    return "~" + path.slice(home.replace(/\/$/, "").length);
  return path;
}

// Whether the server takes a password, so the key can be copied with it once.
export function takesPassword(d: ConnectResult["diagnosis"]): boolean {
  return d.kind === "password_only" || (d.methods ?? []).includes("password");
}

// The key to show first: the first one the server was offered, else the
// first key file found.
export function keyToShow(c: ConnectResult): string | null {
  return c.diagnosis.offered?.[0] ?? c.keys[0] ?? null;
}

// Copies the key to the server; the person types the password into the
// terminal, never into a line of ours.
export function copyIdLine(keyPath: string, port: number | null | undefined, dest: string): string {
  const p = port && port !== 22 ? ` -p ${shQuote(String(port))}` : "";
  return `ssh-copy-id -o ForwardAgent=no -o ForwardX11=no -i ${shQuote(keyPath + ".pub")}${p} ${shQuote(dest)}`;
}

// What someone with a console on the server runs to add the key.
export function serverKeyLine(pub: string): string {
  return `mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo ${shQuote(pub.trim())} >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys`;
}

// Forgets a host key this computer knew before.
export function removeHostKeyLine(host: string, port: number | null | undefined): string {
  return "ssh-keygen -R " + (port && port !== 22 ? shQuote(`[${host}]:${port}`) : host);
}

// The two lines of sshd_config that let a user log in with the key alone.
export function keyAloneLines(user: string | null | undefined): string {
  return `Match User ${user || "ondrel"}\n    AuthenticationMethods publickey`;
}

const GIB = 1024 ** 3;

// An admin's commands for a user of its own named "ondrel", with limits
// drawn from the machine's memory and processors.
export function separateUserCommands(pkg: string | null, memTotal: number | null | undefined, cpus: number | null | undefined): string {
  const m = typeof memTotal === "number" && memTotal > 0 ? Math.max(2, Math.floor((0.75 * memTotal) / GIB)) : 8;
  const c = typeof cpus === "number" && cpus > 0 ? 100 * Math.max(1, cpus - 1) : 400;
  return [
    pkg === "apt" ? 'sudo adduser --disabled-password --gecos "" ondrel' : "sudo useradd -m -s /bin/bash ondrel",
    "sudo install -d -m 700 -o ondrel -g ondrel /home/ondrel/.ssh",
    "sudo install -m 600 -o ondrel -g ondrel ~/.ssh/authorized_keys /home/ondrel/.ssh/authorized_keys",
    `sudo systemctl set-property user-$(id -u ondrel).slice MemoryMax=${m}G CPUQuota=${c}%`,
    "sudo loginctl enable-linger ondrel",
  ].join("\n");
}

// The Orchestrator's folder of the earlier layout.
export const EARLIER_ORCH = "rovu-zavoz";

// Moves the Orchestrator's folder of the earlier layout to its new name,
// leaving a link under the old one, and Claude Code's transcript folders
// with it. Running it again changes nothing.
export function folderMoveScript(): string {
  return [
    "bash -s <<'ONDREL_MOVE'",
    "set -e",
    'cd "$HOME"',
    `odir=${EARLIER_ORCH}`,
    "ndir=ondrel-orchestrator",
    'if [ -d "$odir" ] && [ ! -L "$odir" ]; then',
    '  if [ -e "$ndir" ]; then echo "$HOME/$ndir exists already; merge $HOME/$odir into it by hand."; exit 1; fi',
    '  mv "$odir" "$ndir"',
    "fi",
    'mkdir -p "$ndir"',
    'chmod 700 "$ndir"',
    'if [ ! -e "$odir" ] && [ ! -L "$odir" ]; then ln -s "$ndir" "$odir"; fi',
    "p=$(printf '%s' \"$HOME\" | sed 's/[^A-Za-z0-9]/-/g')",
    "if [ -d .claude/projects ]; then",
    '  for old in .claude/projects/"$p-$odir"*; do',
    '    if [ ! -d "$old" ] || [ -L "$old" ]; then continue; fi',
    '    new=".claude/projects/$p-$ndir${old#.claude/projects/$p-$odir}"',
    '    if [ ! -e "$new" ] && [ ! -L "$new" ]; then mv -- "$old" "$new"; ln -s -- "${new##*/}" "$old"; fi',
    "  done",
    "fi",
    'echo "done: folder $HOME/$ndir"',
    "ONDREL_MOVE",
  ].join("\n");
}

// "<available> free of <total>" and whether so little is free that it warns.
// "–" stands for what the probe did not give.
export function memoryRow(st: HostStatus): { text: string; low: boolean } {
  const avail = typeof st.mem_available === "number" ? st.mem_available : null;
  return { text: `${fmtGb(avail)} free of ${fmtGb(st.mem_total)}`, low: avail !== null && avail < 2 * GIB };
}

export function processorRow(st: HostStatus): string {
  if (typeof st.cpus !== "number") return "– of – cores free";
  const free = Math.max(0, Math.round(st.cpus - (typeof st.load === "number" ? st.load : 0)));
  return `${free} of ${st.cpus} cores free`;
}

// ------------------------------------------------------------------ install and sign-in

// Claude Code's status names a sign-in with the person's subscription by
// the site it signed in on.
export function isSubscription(auth: string | null | undefined): boolean {
  return auth === "claude.ai";
}

// The folder an answer of "Map a folder…" names: "~/" in front unless it
// starts with "~/" or "/".
export function mappedFolder(answer: string): string {
  const a = answer.trim();
  return a.startsWith("~/") || a.startsWith("/") ? a : "~/" + a;
}

// ------------------------------------------------------------------ hosts registry

// What a Claude session on a host does when the host's model proxy cannot be
// verified; the core reads a missing value as "mark".
export type NoProxy = "mark" | "refuse";

export interface RegistryHost {
  alias: string;
  label?: string;
  no_proxy?: NoProxy;
}

// This computer's pool: whether it also takes agent sessions while a
// remote computer is the default, how many at once, and in which folders.
export interface HostPool {
  on: boolean;
  slots: number;
  folders: string[];
}

export const DEFAULT_POOL_FOLDERS = ["~/build/mac-lanes"];

// The hosts registry as `remote_hosts_save` takes it; keys this view does
// not know travel as they came.
export interface HostRegistry {
  hosts: RegistryHost[];
  default: string;
  queen_remote?: boolean;
  mac_agents?: HostPool;
  [other: string]: unknown;
}

// The registry in an answer of the core, or null when it is not one.
export function readRegistry(v: unknown): HostRegistry | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (!Array.isArray(r.hosts)) return null;
  const hosts: RegistryHost[] = [];
  for (const h of r.hosts) {
    if (!h || typeof h !== "object" || typeof (h as RegistryHost).alias !== "string") continue;
    const { alias, label, no_proxy } = h as Record<string, unknown>;
    hosts.push({
      alias: alias as string,
      label: typeof label === "string" ? label : "",
      ...(no_proxy === "refuse" ? { no_proxy: "refuse" as const } : {}),
    });
  }
  return { ...r, hosts, default: typeof r.default === "string" ? r.default : "local" };
}

// A copy of the registry without the host; the default goes back to this
// computer when it was that host.
export function withoutHost(r: HostRegistry, alias: string): HostRegistry {
  const next = { ...r, hosts: r.hosts.filter((h) => h.alias !== alias) };
  if (r.default === alias) next.default = "local";
  return next;
}

// A copy of the registry with the host added (an empty label, the core's
// default for the proxy) when it is not there yet. The default stays: the
// wizard's own step makes a computer the default.
export function withHost(r: HostRegistry, alias: string): HostRegistry {
  if (r.hosts.some((h) => h.alias === alias)) return { ...r, hosts: [...r.hosts] };
  return { ...r, hosts: [...r.hosts, { alias, label: "" }] };
}

// The pool as the registry holds it, each missing field its default.
export function poolOf(r: HostRegistry): HostPool {
  const p = (r.mac_agents ?? {}) as Partial<HostPool>;
  return {
    on: p.on === true,
    slots: typeof p.slots === "number" ? p.slots : 4,
    folders: Array.isArray(p.folders) ? p.folders.filter((f): f is string => typeof f === "string") : [...DEFAULT_POOL_FOLDERS],
  };
}

// A copy of the registry whose pool has the change, sent whole.
export function withPool(r: HostRegistry, change: Partial<HostPool>): HostRegistry {
  return { ...r, mac_agents: { ...poolOf(r), ...change } };
}

// A folder typed for the pool: trimmed, without trailing "/", beginning
// with "/" or "~/"; null when it is not one or is listed already.
export function poolFolderEntry(typed: string, folders: readonly string[]): string | null {
  const f = typed.trim().replace(/\/+$/, "");
  if (!(f.startsWith("/") && f.length > 1) && !(f.startsWith("~/") && f.length > 2)) return null;
  return folders.includes(f) ? null : f;
}

// ------------------------------------------------------------------ a host's probe on the card

export type Readiness = "Ready" | "Not ready" | "Unreachable" | "Checking…" | "Not checked";

export function readiness(p: HostStatus | undefined, probing: boolean): Readiness {
  if (probing) return "Checking…";
  if (!p) return "Not checked";
  if (!p.reachable) return "Unreachable";
  return p.ready ? "Ready" : "Not ready";
}

// The sign-in badge of a reachable host with Claude Code ("Sign in" is a
// button), or null.
export function signInBadge(p: HostStatus | undefined): "Subscription" | "Signed in" | "Sign in" | "Sign-in unknown" | null {
  if (!p?.reachable || !p.claude) return null;
  if (p.signed_in === "signed_in") return isSubscription(p.auth_method) ? "Subscription" : "Signed in";
  return p.signed_in === "signed_out" ? "Sign in" : "Sign-in unknown";
}

// What the set-up still has open on the host: each missing program and a
// missing sign-in; an unreachable host has one.
export function openCount(p: HostStatus | undefined): number {
  if (!p) return 0;
  if (!p.reachable) return 1;
  return [p.claude, p.ondrel, p.tmux, p.git].filter((x) => !x).length + (p.signed_in === "signed_in" ? 0 : 1);
}

const word = (text: string, n: number) => text.trim().split(/\s+/)[n] ?? "";

// The host's status line under its name.
export function probeSummary(p: HostStatus): string {
  if (!p.reachable) return p.error || "Cannot be reached.";
  const parts: string[] = [];
  const system = [p.os, p.arch].filter(Boolean).join(" · ");
  if (system) parts.push(system);
  parts.push(p.claude ? `Claude ${word(p.claude, 0)}` : "no Claude Code");
  parts.push(p.ondrel ? `Ondrel ${word(p.ondrel, 1)}` : "no Ondrel");
  if (p.ondrel) parts.push(`governor ${p.governor ? "on" : "off"}`);
  parts.push(p.tmux ? (p.survives ? "agents survive a quit" : "agents end when the app quits (no lingering user manager)") : "no tmux");
  if (typeof p.cpus === "number") {
    const free = Math.max(0, Math.round(p.cpus - (typeof p.load === "number" ? p.load : 0)));
    const gb = (b: number | null | undefined) => Math.round((typeof b === "number" ? b : 0) / GIB);
    parts.push(`${free} of ${p.cpus} cores free · ${gb(p.mem_available)} GB of ${gb(p.mem_total)} GB free`);
  }
  return parts.join(" · ");
}
