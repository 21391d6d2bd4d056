// A worker start refused because another session still holds its worktree:
// the notice offers to clear a holder that only lingers, and says why when
// it may not.
import { errorCode, rawErrorText } from "../../core/errors";
import type { AnswerOf } from "../../core/ipc";
import { showNotice, type Notice, type NoticeAction } from "../../ui/toast";
import * as commands from "./commands";

export const CLEAR_LABEL = "Clear lingering holder…";

type HolderAnswer = AnswerOf<"worktree_holder">;
export type Holder = NonNullable<HolderAnswer>["holder"];

// The worktree a refusal names when another session still runs in it (the
// core's held code), or null for any other refusal and for one that names
// no folder.
export function heldWorktree(refusal: unknown): string | null {
  if (errorCode(refusal) !== "held") return null;
  const m = /^The worktree (\/.*?) is held by /.exec(rawErrorText(refusal));
  return m ? m[1]! : null;
}

// The terminal session a holder names ("server:session"), its session part.
function tmuxSession(tmux: string): string {
  const at = tmux.indexOf(":");
  return at < 0 ? "" : tmux.slice(at + 1);
}

export type HolderStep = { ask: false; text: string } | { ask: true; text: string; holder: Holder };

// What the notice says once the holder was read: a holder that blocks says
// why; one that lingers is offered back.
export function holderStep(answer: HolderAnswer, liveHere: (id: string) => boolean, hostLabel?: string): HolderStep {
  if (!answer) return { ask: false, text: "Nothing holds that worktree any more; start the session again." };
  const h = answer.holder;
  if (answer.refused) return { ask: false, text: answer.refused };
  if (answer.here || (h.session && liveHere(h.session)))
    return { ask: false, text: `${h.name || "That session"} still runs in this app; close it there to give the worktree back.` };
  const tmux = tmuxSession(h.tmux);
  const what =
    h.state === "runs" && tmux
      ? `Its terminal session ${tmux} still runs${hostLabel ? ` on ${hostLabel}` : ""} without a session in this app; it ends now.`
      : "Nothing runs for it any more.";
  return { ask: true, text: `${h.name || "another session"} still holds this worktree. ${what} Give the worktree back?`, holder: h };
}

export interface HolderPlace {
  path: string;
  host?: string;
  hostLabel?: string;
  liveHere(id: string): boolean;
}

// The refused start's notice with "Clear lingering holder…"; null when the
// refusal names no worktree that is held.
export function offerHolderClear(e: unknown, where: Omit<HolderPlace, "path">): Notice | null {
  const path = heldWorktree(e);
  if (!path) return null;
  const refusal = rawErrorText(e);
  const place: HolderPlace = { ...where, path };
  const first = (): NoticeAction[] => [{ label: CLEAR_LABEL, run: () => void clearFlow(notice, refusal, place, first) }];
  const notice = showNotice(refusal, first(), { error: true });
  return notice;
}

async function clearFlow(notice: Notice, refusal: string, p: HolderPlace, first: () => NoticeAction[]): Promise<void> {
  notice.update(refusal, [{ label: CLEAR_LABEL, busy: true, run: () => undefined }]);
  let answer: HolderAnswer;
  try {
    answer = await commands.worktreeHolder(p.path, p.host);
  } catch (e) {
    notice.update(`The holder could not be read. ${rawErrorText(e)}`, []);
    return;
  }
  const step = holderStep(answer, p.liveHere, p.hostLabel);
  if (!step.ask) return notice.update(step.text, []);
  const { session, at } = step.holder;
  notice.update(step.text, [
    {
      label: "Give it back",
      primary: true,
      run: () => {
        notice.update(step.text, [{ label: "Give it back", busy: true, run: () => undefined }]);
        commands.worktreeClear(p.path, session, at, p.host).then(
          () => notice.update("The worktree is free again; start the session again.", []),
          (e) => notice.update(`The worktree could not be freed. ${rawErrorText(e)}`, []),
        );
      },
    },
    { label: "Keep", run: () => notice.update(refusal, first()) },
  ]);
}
