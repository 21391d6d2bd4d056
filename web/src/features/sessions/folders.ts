// The person's sidebar folders: filing a session in one or out of it, a
// new folder, and the name editor, which a new folder opens in.
import { requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { sessionKey, typedName, type GroupFolder } from "./groups";
import { findRecord } from "./records";

// Folders whose name is being edited; the janitor keeps them.
const editing = new Set<string>();

export const foldersEditing = (): ReadonlySet<string> => editing;

export function sideFolders(): GroupFolder[] {
  return ws.state.folders
    .filter((f) => typeof f.id === "string")
    .map((f) => ({
      id: f.id as string,
      name: typeof f.name === "string" && f.name ? f.name : "New folder",
      ...(typeof f.project === "string" && f.project ? { project: f.project } : {}),
    }));
}

// Files the session in the folder, or in none with null.
export function fileSession(sessionId: string, folderId: string | null): void {
  const r = findRecord(sessionId);
  if (!r) return;
  const key = sessionKey(r);
  delete ws.state.assign[r.id];
  if (folderId) ws.state.assign[key] = folderId;
  else delete ws.state.assign[key];
  persist();
  requestRender();
}

// A new folder named "New folder" (in the project, when given), with its
// name editor open; the session, when given, is filed in it.
export function newFolder(project: string | null, sessionId?: string): string {
  const id = crypto.randomUUID();
  ws.state.folders.push({ id, name: "New folder", ...(project ? { project } : {}) });
  editing.add(id);
  if (sessionId) fileSession(sessionId, id);
  persist();
  requestRender();
  focusEditor(id);
  return id;
}

export function renameFolder(id: string): void {
  if (!ws.state.folders.some((f) => f.id === id)) return;
  editing.add(id);
  requestRender();
  focusEditor(id);
}

function focusEditor(id: string): void {
  requestAnimationFrame(() => {
    const field = document.querySelector<HTMLInputElement>(`#side-sessions [data-folder-edit="${CSS.escape(id)}"]`);
    field?.focus();
    field?.select();
  });
}

// The editor's end: Enter or leaving the field keeps the name typed,
// Escape the one it had.
export function endEdit(id: string, typed: string | null): void {
  if (!editing.delete(id)) return;
  const f = ws.state.folders.find((x) => x.id === id);
  if (f && typed !== null) {
    const name = typedName(typed, typeof f.name === "string" ? f.name : "New folder");
    if (name !== f.name) {
      f.name = name;
      persist();
    }
  }
  requestRender();
}
