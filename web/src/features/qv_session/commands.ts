// The companion tool's saved sessions and hand-off packages of a project.
import { command, commandFiner, onePath } from "../../core/ipc";
import type { PackageAnswer, PackageList, SessionAnswer, SessionList } from "./logic";

export function sessionList(cwd: string): Promise<SessionList> {
  return commandFiner<"qv_session", SessionList>("qv_session", { cwd, action: "list" });
}

export function sessionAction(
  cwd: string,
  action: "show" | "save" | "status" | "restore",
  extra: { id?: string; app?: string } = {},
): Promise<SessionAnswer> {
  return command("qv_session", { cwd, action, ...extra });
}

export function packageList(cwd: string): Promise<PackageList> {
  return commandFiner<"qv_handoff", PackageList>("qv_handoff", { cwd, action: "list" });
}

export function packageAction(
  cwd: string,
  action: "show" | "pull" | "export" | "merge" | "create" | "import",
  extra: { path?: string; paths?: string[] } = {},
): Promise<PackageAnswer> {
  return command("qv_handoff", { cwd, action, ...extra });
}

// The native file picker for JSON files, starting in `folder`: the chosen
// file, or null.
export function pickFile(title: string, folder: string): Promise<string | null> {
  return command("plugin:dialog|open", {
    options: { directory: false, multiple: false, title, defaultPath: folder, filters: [{ name: "JSON", extensions: ["json"] }] },
  }).then(onePath);
}
