// The core's project and folder commands, and the native folder dialog.
import { type AnswerOf, command, onePath } from "../../core/ipc";

// The main work tree of the repository holding a folder: "-" when the
// folder is gone, null outside git.
export function projectRoot(cwd: string): Promise<string | null> {
  return command("project_root", { cwd, vouched: true });
}

export interface ProjectInfo {
  exists: boolean;
  repo: boolean;
  branch: string | null;
  worktrees: number;
  worktree_paths: string[];
}

export function projectInfo(root: string): Promise<ProjectInfo> {
  return command("project_info", { root });
}

export type FolderListing = AnswerOf<"list_dir">;

export function listDir(path: string, host: string | null): Promise<FolderListing> {
  return command("list_dir", { path, host });
}

// The native folder dialog "Add project": the chosen folder or null.
export function pickProjectFolder(defaultPath?: string): Promise<string | null> {
  return command("plugin:dialog|open", {
    options: { directory: true, multiple: false, title: "Add project", ...(defaultPath ? { defaultPath } : {}) },
  }).then(onePath);
}
