// The core's attachment commands.
import { type AnswerOf, command } from "../../core/ipc";

export type FileCheck = AnswerOf<"attach_check">[number];

export function attachCheck(paths: string[], remote: boolean): Promise<FileCheck[]> {
  return command("attach_check", { paths, remote });
}

export function saveAttachment(name: string, data: string): Promise<AnswerOf<"save_attachment">> {
  return command("save_attachment", { name, data });
}

export function remoteAttach(host: string, id: string, paths: string[]): Promise<string[]> {
  return command("remote_attach", { host, id, paths });
}

// The system's file dialog: several files, no folders. The chosen paths, or
// none when the person cancels.
export async function pickFiles(title: string, defaultPath?: string): Promise<string[]> {
  const got = await command("plugin:dialog|open", {
    options: { directory: false, multiple: true, title, ...(defaultPath ? { defaultPath } : {}) },
  });
  if (!got) return [];
  return Array.isArray(got) ? got : [got];
}
