// The core's desktop commands: links, folders, the launcher badge and
// keys.json. One typed function per command.
import { type AnswerOf, command } from "../../core/ipc";

// Shows a folder in the file manager.
export function reveal(path: string): Promise<null> {
  return command("reveal", { path });
}

// A file or link named in a view, opened, or shown in its folder with `reveal`.
// Without a folder, relative references have none to go by (an empty one).
export function openLink(target: string, cwd: string | null, host: string | null, reveal: boolean): Promise<null> {
  return command("open_link", { target, cwd: cwd ?? "", host, reveal });
}

// Settles once the browser was asked to open the address.
export function openViewLink(url: string): Promise<null> {
  return command("open_view_link", { url });
}

export function dockBadge(count: number): Promise<null> {
  return command("dock_badge", { count });
}

export function keysFileLoad(): Promise<AnswerOf<"keys_file_load">> {
  return command("keys_file_load");
}

export function keysFileSave(json: string): Promise<null> {
  return command("keys_file_save", { json });
}
