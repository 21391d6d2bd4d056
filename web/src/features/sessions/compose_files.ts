// The new-session composer's attachments, and what a session that did not
// start gives back to the composer.
import * as files from "../chat_files/view";
import { peekView } from "./session_state";

// The new-session composer's attachments are kept under a key of its own.
export const COMPOSE_FILES = "compose:new";
let saidFailed = new Set<string>();

export function drawComposeFiles(): void {
  const box = document.getElementById("compose-files");
  if (!box) return;
  // The chip's tooltip in this composer names the file's state.
  box.innerHTML = files.chipsMarkup(COMPOSE_FILES);
  const list = files.items(COMPOSE_FILES);
  box.querySelectorAll<HTMLElement>(".cf-chip[data-file]").forEach((chip) => {
    const it = list[Number(chip.dataset.file)];
    if (!it) return;
    chip.title =
      it.state === "error"
        ? `${it.name}: ${it.error || "could not be attached"}`
        : it.state === "loading"
          ? `${it.name}: uploading…`
          : it.path;
  });
  // Newly failed files are told in the live region.
  const failed = list.filter((x) => x.state === "error");
  const fresh = failed.filter((x) => !saidFailed.has(x.path));
  saidFailed = new Set(failed.map((x) => x.path));
  const said = document.getElementById("compose-files-said");
  if (said && fresh.length) said.textContent = fresh.map((x) => `${x.name}: ${x.error || "could not be attached"}`).join(" ");
}

// Files picked, dropped or pasted on the composer: checked by the core.
export function attachToComposer(paths: string[]): void {
  if (!paths.length) return;
  (document.getElementById("compose-goal") as HTMLTextAreaElement | null)?.focus();
  void files.addPaths(COMPOSE_FILES, paths, false, drawComposeFiles);
}

// Files dropped on the new-session view.
export function dropOnComposer(paths: string[]): void {
  attachToComposer(paths);
}

// A session that did not start gives the composer back what it took, when
// the composer is empty.
export function giveBack(id: string): void {
  const v = peekView(id);
  const back = v?.composerBack;
  if (v) v.composerBack = undefined;
  const goal = document.getElementById("compose-goal") as HTMLTextAreaElement | null;
  if (!back || !goal || goal.value.trim() || files.items(COMPOSE_FILES).length) return;
  goal.value = back.text;
  files.setItems(COMPOSE_FILES, back.items);
  drawComposeFiles();
}
