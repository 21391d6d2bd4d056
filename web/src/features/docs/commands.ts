// The core's docs commands.
import { command } from "../../core/ipc";
import type { DocFileView, DocListAnswer, DocPageAnswer } from "./logic";

export type Place = {
  cwd: string;
  host: string | null;
};

export function projectDocs(args: Place & { force: boolean; query?: string | null; limit?: number | null }): Promise<DocListAnswer> {
  // The rows are DocSummary rows the core built (see DocListAnswer).
  return command("project_docs", { ...args }) as Promise<DocListAnswer>;
}

export function projectDoc(args: Place & { id: string; force: boolean }): Promise<DocPageAnswer> {
  return command("project_doc", { ...args }) as Promise<DocPageAnswer>;
}

// One file of the project; rejected with a sentence for a path outside it.
export function docFile(args: Place & { path: string }): Promise<DocFileView> {
  return command("doc_file", { ...args });
}
