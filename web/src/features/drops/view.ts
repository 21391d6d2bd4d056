// Files dropped on the window: typed into the terminal under the pointer,
// or attached to the new session in the composer.
import { nav } from "../../app/frame";
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { toast } from "../../ui/toast";
import { focusHalf, showTerminal, terminalState, typeInto } from "../terminals/view";
import { dropOnComposer, dropOnHeld } from "../sessions/view";
import { dropOnPane } from "../agent_pane/view";
import { dropTarget, dropTyping, sessionHost, terminalRefusal, type DropTarget, type FileDrop } from "./logic";

function targetAt(drop: FileDrop): DropTarget {
  const ratio = window.devicePixelRatio || 1;
  const el = document.elementFromPoint(drop.position.x / ratio, drop.position.y / ratio);
  return dropTarget({
    terminal: el?.closest<HTMLElement>(".shell-term[data-id]")?.dataset.id || null,
    view: nav.view,
    chatShown: !!document.querySelector("#agent-pane:not([hidden])"),
    held: el?.closest<HTMLElement>("#sess-held-box:not([hidden])")?.dataset.id || null,
  });
}

function showComposeDrop(on: boolean): void {
  document.querySelector(".compose-drop")?.toggleAttribute("hidden", !on);
}

function showChatDrop(on: boolean): void {
  document.getElementById("pane-form")?.classList.toggle("is-drop", on);
  document.querySelector("#agent-pane .pane-drop")?.toggleAttribute("hidden", !on);
}

function showHeldDrop(on: boolean): void {
  document.querySelector("#sess-held-box .sess-held")?.classList.toggle("is-drop", on);
  document.querySelector("#sess-held-box .sess-held-drop")?.toggleAttribute("hidden", !on);
}

async function dropOnTerminal(id: string, paths: string[]): Promise<void> {
  const refusal = terminalRefusal({ host: sessionHost(ws.state.sessions, id), state: terminalState(id) });
  if (refusal) {
    toast(refusal, { error: true });
    return;
  }
  try {
    await typeInto(id, dropTyping(paths));
    showTerminal(id);
  } catch (e) {
    toast(errorSentence("The files were not dropped into the terminal", e), { error: true });
  }
}

export function onFileDrop(drop: FileDrop): void {
  const target = targetAt(drop);
  if (drop.type === "enter" || drop.type === "over") {
    // In a split, the half under the pointer becomes the focused one.
    if (target?.kind === "terminal" && nav.view === "session") focusHalf(target.id);
    showComposeDrop(target?.kind === "compose");
    showChatDrop(target?.kind === "chat");
    showHeldDrop(target?.kind === "held");
    return;
  }
  showComposeDrop(false);
  showChatDrop(false);
  showHeldDrop(false);
  if (drop.type !== "drop" || !drop.paths?.length || !target) return;
  if (target.kind === "terminal") void dropOnTerminal(target.id, drop.paths);
  else if (target.kind === "chat") dropOnPane(drop.paths);
  else if (target.kind === "held") dropOnHeld(target.id, drop.paths);
  else dropOnComposer(drop.paths);
}
