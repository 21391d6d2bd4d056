// The session view's head: the session's name, state and place, its
// controls (end, resume, close, a side conversation and those other
// features add), and a host session's first message waiting in its box.
import { resumedInPlace } from "./closed";
import { appInfo, nav } from "../../app/frame";
import { extendConversation } from "../../app/registry";
import { ws } from "../../app/state";
import { errorSentence, rawErrorText } from "../../core/errors";
import { attrs, esc, label } from "../../core/escape";
import { button } from "../../ui/components";
import { toast } from "../../ui/toast";
import * as files from "../chat_files/view";
import { pickFiles } from "../chat_files/commands";
import { withLead } from "../chat_files/logic";
import { openSideChat } from "../side_chat/view";
import { tildePath } from "../project/logic";
import { agentPrompt, agentStop } from "../agent_view/commands";
import { currentPane, insertInPane, paneState, showAgentPane } from "../agent_pane/view";
import { mountResultsSection, type PanelPlace } from "../conversation/results_panel";
import { keyConversation, mountConversation, subagentOpen } from "../conversation/view";
import { closeTerminal, currentTerminal, endSessionProgram, killTerminal, restartTerminal, splitHalves } from "../terminals/view";
import { announceClosing, closeSession } from "./closing";
import { closeWorktree } from "./worktrees";
import { heldBoxMarkup, heldFilesChanged, noteHeldText, removeHeldFile, sendHeld } from "./held_first";
import { hostLabelOf, links } from "./hosts";
import { setFocus } from "./keys";
import { stateText } from "./lists";
import { isClaude, isDriven, linkBadge, type SessionRecord } from "./logic";
import { conversationPlace, findRecord, hooks, profileName, shownSession, transcriptFound } from "./records";
import { focusNameField, nameField, renaming, secondClick, startRename, wireNameField } from "./rename";
import { hasBegun, markBegun, sessionState, startDriven } from "./starts";
import { submitTo } from "./submit";

function headMarkup(r: SessionRecord): string {
  const state = sessionState(r);
  const ended = state === "ended";
  const running = state === "running";
  // A folder here from "~", as the sidebar writes it; the whole path is its tip.
  const place = r.host ? `${r.host}: ${r.rcwd ?? r.cwd}` : r.cwd;
  const shownPlace = r.host ? place : tildePath(r.cwd, appInfo.home || ws.home);
  return (
    `<div class="sess-head-t">${
      renaming("head") === r.id ? nameField(r.id, r.name, "sess-name-edit") : `<span class="sess-name">${label(r.name)}</span>`
    }` +
    `<span class="sess-sub muted">${esc(stateText(r))} · <span class="sess-cwd" title="${esc(place)}">${esc(shownPlace)}</span></span>` +
    sshBadge(r) +
    `</div>` +
    `<div class="sess-head-a">` +
    (isClaude(r)
      ? button({
          id: "sess-side",
          label: "Side conversation",
          icon: "agent",
          size: "sm",
          title: "Ask about this session without touching it",
        })
      : "") +
    (isClaude(r)
      ? button({
          id: "sess-resume",
          label: "Resume",
          icon: "reset",
          size: "sm",
          disabled: !ended,
          title: "Start Claude Code again on this conversation",
        })
      : "") +
    (r.acp
      ? button({
          id: "sess-resume",
          label: "Resume",
          icon: "reset",
          size: "sm",
          disabled: !ended,
          title: `Start ${profileName(r.agent)} again`,
        })
      : "") +
    button({
      id: "sess-kill",
      label: "End",
      icon: "blocked",
      size: "sm",
      disabled: !running,
      title: "End the program; Enter in the terminal starts it again",
    }) +
    hooks.headTools.map((f) => f(r.id)).join("") +
    hooks.headMove(r.id) +
    button({
      id: "sess-close",
      label: "Close",
      icon: "close",
      size: "sm",
      variant: "quiet",
      title: "End the session and take it off the list",
    }) +
    `</div>`
  );
}

// A host session's SSH badge: the host and its link as the file service
// last reported it.
function sshBadge(r: SessionRecord): string {
  if (!r.host) return "";
  const b = linkBadge(hostLabelOf(r.host), links.get(r.host));
  return `<span${attrs({ class: `sess-ssh${b.down ? " is-down" : ""}`, title: b.hint || undefined })}>${esc(b.text)}</span>`;
}

export function drawHead(): void {
  const head = document.getElementById("sess-head");
  if (!head) return;
  const r = nav.view === "session" ? findRecord(shownSession()) : null;
  head.hidden = !r;
  if (!r) return drawHeld(null);
  const html = headMarkup(r);
  // The name being typed is never drawn over.
  const typing =
    renaming("head") === r.id &&
    head.contains(document.activeElement) &&
    (document.activeElement as HTMLElement).dataset.sessionEdit === r.id;
  if (!typing && (head.dataset.drawn !== html || head.dataset.id !== r.id)) {
    head.innerHTML = html;
    head.dataset.drawn = html;
    head.dataset.id = r.id;
  }
  focusNameField(head);
  drawHeld(r);
}

// A host session's first message that waits in its box.
function drawHeld(r: SessionRecord | null): void {
  const box = document.getElementById("sess-held-box");
  if (!box) return;
  const html = r?.host ? heldBoxMarkup(r.id) : "";
  box.hidden = !html;
  // The text the person is typing is never drawn over.
  if (box.dataset.drawn === html && box.dataset.id === (r?.id ?? "")) return;
  // (A box that is emptied goes, wherever the focus is.)
  const typing = !!html && box.contains(document.activeElement) && box.dataset.id === r?.id;
  if (typing) {
    const chips = box.querySelector(".cf-chips");
    if (chips && r) chips.innerHTML = files.chipsMarkup(r.id);
  } else box.innerHTML = html;
  box.dataset.drawn = html;
  box.dataset.id = r?.id ?? "";
  if (r && html) sayHeldFailures(r.id);
}

// The held files already told in the polite live region, per session.
const heldSaid = new Map<string, Set<string>>();

// Newly failed files of a held message, each with its name.
function sayHeldFailures(id: string): void {
  const failed = files.items(id).filter((x) => x.state === "error");
  const told = heldSaid.get(id);
  const fresh = failed.filter((x) => !told?.has(x.path));
  heldSaid.set(id, new Set(failed.map((x) => x.path)));
  const said = document.getElementById("sess-held-said");
  if (said && fresh.length) said.textContent = fresh.map((x) => `${x.name}: ${x.error || "Could not be attached"}`).join(" ");
}

function wireHeld(box: HTMLElement): void {
  box.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const r = findRecord(box.dataset.id ?? "");
    const field = box.querySelector<HTMLTextAreaElement>("textarea");
    if (!r?.host || !field) return;
    const host = r.host;
    void sendHeld(r.id, field.value, {
      host,
      name: r.name,
      shown: () => nav.view === "session" && shownSession() === r.id && box.dataset.id === r.id,
      submit: (text, images) => submitTo(r, text, true, images),
      notice: (text, error = true) => toast(text, { error }),
      redraw: () => {
        delete box.dataset.drawn;
        drawHeld(findRecord(r.id) ?? null);
      },
    });
  });
  box.addEventListener("input", (ev) => {
    const t = ev.target as HTMLTextAreaElement;
    if (t.tagName === "TEXTAREA" && box.dataset.id) noteHeldText(box.dataset.id, t.value);
  });
  // Pasted files for the held message, kept for a restart.
  const changed = (id: string) => () => {
    heldFilesChanged(id);
    delete box.dataset.drawn;
    drawHeld(findRecord(id) ?? null);
  };
  box.addEventListener("paste", (ev) => {
    const id = box.dataset.id;
    if (id && (ev.target as Element).tagName === "TEXTAREA") files.onPaste(id, ev as ClipboardEvent, changed(id));
  });
  box.addEventListener("click", (ev) => {
    const id = box.dataset.id;
    if (id && (ev.target as Element).closest("[data-held-attach]")) {
      pickFiles("Attach files", appInfo.home || undefined).then(
        (paths) => attachHeld(box, id, paths),
        (e: unknown) => toast(withLead("Could not open the file picker", rawErrorText(e)), { error: true }),
      );
      return;
    }
    const remove = (ev.target as Element).closest<HTMLElement>("[data-remove-file]");
    if (!remove || !box.dataset.id) return;
    removeHeldFile(box.dataset.id, Number(remove.dataset.removeFile));
    delete box.dataset.drawn;
    drawHeld(findRecord(box.dataset.id) ?? null);
  });
}

// Files picked or dropped for a held message: its host's session checks
// them as one that runs there, and the list is kept for a restart.
function attachHeld(box: HTMLElement, id: string, paths: string[]): void {
  if (!paths.length) return;
  box.querySelector<HTMLTextAreaElement>("textarea")?.focus();
  void files.addPaths(id, paths, true, () => {
    heldFilesChanged(id);
    delete box.dataset.drawn;
    drawHeld(findRecord(id) ?? null);
  });
}

// Files dropped on the box where a host session's first message waits.
export function dropOnHeld(id: string, paths: string[]): void {
  const box = document.getElementById("sess-held-box");
  if (box && !box.hidden && box.dataset.id === id) attachHeld(box, id, paths);
}

function wireHead(head: HTMLElement): void {
  wireNameField(head);
  head.addEventListener("click", (ev) => {
    const r = findRecord(shownSession());
    const onName = !!r && !!(ev.target as Element).closest(".sess-name");
    if (secondClick(ev, onName ? `h:${r!.id}` : "") && r) startRename(r.id, "head");
  });
  head.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLButtonElement>("button[id]");
    const r = findRecord(shownSession());
    if (!b || !r) return;
    if (b.id === "sess-side") {
      openSideChatOf(r);
      return;
    }
    if (isDriven(r)) {
      if (b.id === "sess-kill") void agentStop(r.id).catch(() => undefined);
      else if (b.id === "sess-resume") {
        resumedInPlace(r.id);
        void startDriven(r, r.acp ? true : hasBegun(r.id));
      } else if (b.id === "sess-close") {
        const rec = ws.state.sessions.find((s) => s.id === r.id);
        announceClosing(r.id);
        const stopped = Promise.all([agentStop(r.id).catch(() => null), endSessionProgram(r.id)]);
        showAgentPane(null);
        closeSession(r.id);
        if (rec) void closeWorktree(rec, stopped);
      }
      return;
    }
    if (b.id === "sess-kill") void killTerminal(r.id);
    else if (b.id === "sess-resume") {
      resumedInPlace(r.id);
      markBegun(r.id);
      void restartTerminal(r.id);
    } else if (b.id === "sess-close") closeTerminal(r.id);
  });
}

// A chat session takes an answer brought back as its next prompt, a
// terminal session as a message typed into it.
function openSideChatOf(r: SessionRecord): void {
  const send = (text: string) => (isDriven(r) ? agentPrompt(r.id, text) : submitTo(r, text));
  void openSideChat({
    id: r.id,
    name: r.name,
    cwd: r.host ? (r.rcwd ?? r.cwd) : r.cwd,
    host: r.host ?? "",
    claude: isClaude(r),
    sessionSid: r.claudeSessionId,
    hasConversation: () => transcriptFound(r),
    sendBack: (text) => void send(text).catch((e) => toast(errorSentence("The message was not sent", e), { error: true })),
  });
}

// Where the session panel's large results come from. A Claude Code session
// in its stream mode has a transcript, which no conversation pane reads, so
// the panel follows it; a protocol session has none, only what its stream
// brought, kept under its protocol session id. A driven session's message
// box is its pane's.
function resultsPlace(): PanelPlace | null {
  const driven = currentPane();
  if (!driven) {
    const place = keyConversation();
    return place ? { place, follow: false } : null;
  }
  if (nav.view !== "session") return null;
  const r = findRecord(driven);
  if (!r) return null;
  const put = (text: string) =>
    insertInPane(r.id, text) ? Promise.resolve() : Promise.reject(new Error("The session's chat box is not shown."));
  if (!r.acp) {
    const place = conversationPlace(r);
    return place ? { place, follow: true, put } : null;
  }
  const id = paneState(r.id)?.sid ?? r.claudeSessionId;
  if (!id) return null;
  const place = r.host ? { cwd: r.rcwd ?? r.cwd, id, session: r.id, host: r.host } : { cwd: r.cwd, id, session: r.id };
  return { place, follow: false, put };
}

export function mountSessionHead(view: HTMLElement): void {
  const area = view.querySelector("#shell-area");
  if (!area) return;
  area.insertAdjacentHTML(
    "beforebegin",
    `<div id="sess-head" class="sess-head" hidden></div><div id="sess-focus" class="sess-focus" role="status" hidden></div><div id="sess-held-box" hidden></div>` +
      `<p id="sess-held-said" class="sr-only" aria-live="polite"></p>`,
  );
  wireHead(view.querySelector<HTMLElement>("#sess-head")!);
  view.querySelector<HTMLElement>("#sess-focus")!.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest("#sess-focus-end")) setFocus(null);
  });
  wireHeld(view.querySelector<HTMLElement>("#sess-held-box")!);
  // A driven session's conversation is its pane: the terminal's conversation
  // shown last does not stand beside it, only a sub-agent of its own opened
  // from its row does. A split shows each half's.
  mountConversation(area, (half) => {
    const driven = currentPane();
    if (driven) {
      const place = nav.view === "session" && half === 0 ? conversationPlace(findRecord(driven)) : null;
      return place && subagentOpen(place) ? place : null;
    }
    const halves = splitHalves();
    const id = nav.view !== "session" ? null : halves.length ? halves[half] : half === 0 ? currentTerminal() : null;
    return id ? (conversationPlace(findRecord(id)) ?? hooks.herPlace(id)) : null;
  });
  // The session panel counts and opens the same large results: those of the
  // conversation beside the terminal with the keys, or of the driven session
  // whose pane shows.
  mountResultsSection(resultsPlace);
  extendConversation("running", (p) => {
    const r = p.session ? findRecord(p.session) : null;
    const state = r ? sessionState(r) : null;
    return state === "running" || state === "starting";
  });
}
