// The core's project search command.
import { command } from "../../core/ipc";
import type { Mode, SearchAnswer } from "./logic";

export function searchRun(args: {
  cwd: string;
  mode: Mode;
  query: string;
  seq: number;
  opts: { regex: boolean; case: boolean; word: boolean; include: string | null };
}): Promise<SearchAnswer> {
  return command("search_run", args);
}
