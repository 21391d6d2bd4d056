// The core's commands behind the sidebar's menus. One typed function per
// command.
import { command } from "../../core/ipc";

export const revealTranscript = (cwd: string, id: string, host: string | null) => command("reveal_transcript", { cwd, id, host });
export const gitOrigin = (root: string) => command("git_origin", { root });
export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path });
export const remoteClone = (alias: string, url: string, dest: string) => command("remote_clone", { alias, url, dest });
