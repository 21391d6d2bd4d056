// How views call the desktop commands: each call's words for its failure.
import { platform } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { toast } from "../../ui/toast";
import * as commands from "./commands";

const failed = (lead: string) => (e: unknown) => toast(errorSentence(lead, e), { error: true });

// A folder in the file manager: a session's or conversation's folder, or a project root.
export function reveal(path: string, what: "folder" | "project" = "folder"): Promise<void> {
  const lead = what === "project" ? `Could not show it in ${platform.fileManager}` : "Could not show the folder";
  return commands.reveal(path).then(() => undefined, failed(lead));
}

// A file or link named in a view, opened or shown in its folder.
export function openLink(target: string, place: { cwd?: string; host?: string }, reveal = false, lead?: string): Promise<void> {
  return commands
    .openLink(target, place.cwd ?? null, place.host ?? null, reveal)
    .then(() => undefined, failed(lead ?? (reveal ? "Could not show it in the folder" : "Could not open it")));
}
