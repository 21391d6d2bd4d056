// The core's commands that the frame, the boot and the shared interface
// state call: one typed function per command. Features call theirs through
// their own commands.ts.
import type { CrashStatus } from "./crash-status";
import type { CrashIn } from "./errors";
import { type AnswerOf, type ArgsOf, command, invokeOptional } from "./ipc";

// ------------------------------------------------------------------ sessions

// What starts a session: a terminal (a shell, Claude Code, an agent program
// on a host) or a conversation the core streams.
// Every start builds this request from the generated argument type, piece
// by piece through typed parts, so a key the core does not read does not
// compile.
export type SpawnArgs = ArgsOf<"spawn_session">;

// What a start made for someone else (the Orchestrator, a task) adds to the
// session's own request: its role, model, branch and who asked for it.
export type SpawnExtras = Pick<SpawnArgs, "role" | "model" | "branch" | "spawnedBy">;

// The process id of the session's program, or for a host session still
// running there, the command that attaches to it again.
export function spawnSession(args: SpawnArgs): Promise<AnswerOf<"spawn_session">> {
  return command("spawn_session", args);
}

// ------------------------------------------------------------------ the window

export function setWindowTitle(value: string): Promise<null> {
  return command("plugin:window|set_title", { label: "main", value });
}

export function startDragging(): Promise<null> {
  return command("plugin:window|start_dragging");
}

// `null` lets the window follow the system.
export function setWindowTheme(theme: "light" | "dark" | null): Promise<null> {
  return command("plugin:window|set_theme", { label: "main", theme });
}

// The colour behind the page while it paints.
export function windowGround(light: boolean): Promise<null> {
  return command("window_ground", { light });
}

// ------------------------------------------------------------------ this computer and the application

// Absent from builds that do not have it yet. Asked once: the boot's answer
// serves every later caller, as these facts do not change while the
// application runs.
let wsFacts: Promise<{ value: AnswerOf<"ws_info"> } | null> | null = null;
export function wsInfo(): Promise<{ value: AnswerOf<"ws_info"> } | null> {
  wsFacts ??= invokeOptional<AnswerOf<"ws_info">>("ws_info");
  return wsFacts;
}

export function appVersion(): Promise<string> {
  return command("plugin:app|version");
}

export function platformInfo(): Promise<AnswerOf<"platform_info">> {
  return command("platform_info");
}

export function computerName(): Promise<AnswerOf<"computer_name">> {
  return command("computer_name");
}

// ------------------------------------------------------------------ the workspace document

export function saveWorkspace(json: string): Promise<null> {
  return command("save_workspace", { json });
}

export function loadWorkspace(): Promise<string> {
  return command("load_workspace");
}

// ------------------------------------------------------------------ what the boot gathers

export function rolesLoad(): Promise<AnswerOf<"roles_load">> {
  return command("roles_load");
}

export type HostsAnswer = AnswerOf<"remote_hosts_load">;

export function remoteHostsLoad(): Promise<HostsAnswer> {
  return command("remote_hosts_load");
}

export function loadAvatar(): Promise<string | null> {
  return command("load_avatar");
}

// The Orchestrator's view state as stored text.
export function orchestratorLoad(): Promise<string> {
  return command("orchestrator_load");
}

// ------------------------------------------------------------------ crash reports and quitting

export function crashReportsStatus(): Promise<CrashStatus> {
  return command("crash_reports_status");
}

export function crashReportSend(report: CrashIn): Promise<AnswerOf<"crash_report_send">> {
  return command("crash_report_send", { report });
}
