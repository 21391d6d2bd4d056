// The core's commands for answer pages: saving a page or drawing, the save
// dialog, and reading an HTML file the agent wrote.
import { type AnswerOf, command } from "../../core/ipc";

export function answerPageSave(path: string, text: string): Promise<null> {
  return command("answer_page_save", { path, text });
}

// The native save dialog: the chosen path, or null when cancelled.
export function saveDialog(title: string, defaultPath: string, filter: { name: string; extensions: string[] }): Promise<string | null> {
  return command("plugin:dialog|save", { options: { title, defaultPath, filters: [filter] } });
}

export type FileText = AnswerOf<"code_read">;

export function readPageFile(cwd: string, host: string | null, path: string): Promise<FileText> {
  return command("code_read", { cwd, host, path, rev: null });
}
