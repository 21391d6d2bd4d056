// The core's docs commands.
import { command, commandFiner } from "../../core/ipc";
import type { DocFileView, DocListAnswer, DocPageAnswer } from "./logic";

export type Place = {
  cwd: string;
  host: string | null;
};

export function projectDocs(args: Place & { force: boolean; query?: string | null; limit?: number | null }): Promise<DocListAnswer> {
  // The rows are DocSummary rows the core built (see DocListAnswer).
  return commandFiner<"project_docs", DocListAnswer>("project_docs", { ...args });
}

export function projectDoc(args: Place & { id: string; force: boolean }): Promise<DocPageAnswer> {
  return commandFiner<"project_doc", DocPageAnswer>("project_doc", { ...args });
}

// One file of the project; rejected with a sentence for a path outside it.
export function docFile(args: Place & { path: string }): Promise<DocFileView> {
  return command("doc_file", { ...args });
}
