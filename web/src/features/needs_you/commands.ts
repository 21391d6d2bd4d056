// The core's needs-you list, and the post of a choice to the agents.
import { type AnswerOf, command, type ArgsOf } from "../../core/ipc";
import type { NeedsYouAnswer } from "./logic";

export function needsYouItems(hosts: string[]): Promise<NeedsYouAnswer> {
  return command("needs_you_items", { hosts });
}

export function busPost(args: ArgsOf<"bus_post">): Promise<AnswerOf<"bus_post">> {
  return command("bus_post", args);
}

// Opens the page of one task of a landing-overlap item (on this computer).
export function landingOpen(args: { id: string; number: number; host: string | null }): Promise<unknown> {
  return command("landing_open", args);
}

// The files each listed session's agent touched ([key, folder, conversation id]);
// `hosts` names the host of each key whose session runs on one.
export function touchedFiles(list: Array<[string, string, string]>, hosts: Record<string, string>): Promise<AnswerOf<"touched_files">> {
  return command("touched_files", { list, hosts });
}

// The top of the git worktree that holds a folder on this computer, or null.
export function worktreeTop(cwd: string): Promise<string | null> {
  return command("worktree_top", { cwd });
}
