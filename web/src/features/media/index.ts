// The media of a conversation: tiles and cards under the items that named
// them, the media viewer, and the file opener it registers.
import { nav } from "../../app/frame";
import { extendConversation, onRender } from "../../app/registry";
import { currentPane, paneState } from "../agent_pane/view";
import type { Place, TranscriptView } from "../conversation/logic";
import { conversationPlace, findRecord, hooks as sessionHooks, shownSession } from "../sessions/records";
import { currentTerminal } from "../terminals/view";
import type { MediaPlace } from "./commands";
import { groupCandidates, sessionMediaList, type MediaCandidate } from "./logic";
import {
  afterDraw,
  cardsMarkup,
  closeViewer,
  installViewer,
  setSessionHooks,
  tilesMarkup,
  viewerSessionKey,
  wireMediaClicks,
} from "./view";

// The media list of each session as its conversation was last drawn.
const shownMedia = new Map<string, string[]>();
const grouped = new WeakMap<object, ReturnType<typeof groupCandidates>>();

function groupsOf(v: TranscriptView): ReturnType<typeof groupCandidates> {
  const media = (v.media ?? []) as MediaCandidate[];
  let g = grouped.get(media);
  if (!g) grouped.set(media, (g = groupCandidates(media)));
  return g;
}

export function install(): void {
  installViewer();
  // The session the session view shows, whether or not its conversation
  // is drawn: a shell, a chat without a terminal, a conversation hidden.
  const current = (): (MediaPlace & { key: string }) | null => {
    const id = nav.view === "session" ? shownSession() : null;
    if (!id) return null;
    const r = findRecord(id);
    if (r) {
      const conversation = r.acp ? (paneState(r.id)?.sid ?? r.claudeSessionId ?? null) : (conversationPlace(r)?.id ?? null);
      return { key: id, cwd: r.host ? (r.rcwd ?? r.cwd) : r.cwd, host: r.host ?? null, session: conversation };
    }
    // A session without a record of its own: the Orchestrator's.
    const p = sessionHooks.herPlace(id);
    return p ? { key: id, cwd: p.cwd, host: p.host ?? null, session: p.id } : null;
  };
  setSessionHooks({
    current,
    mediaList: () => {
      const cur = current();
      return (cur && shownMedia.get(cur.key)) ?? [];
    },
    // A driven session's pane is its chat; a terminal's is the row of the
    // terminal and its conversation.
    pane: () => {
      if (nav.view !== "session" || !shownSession()) return null;
      if (currentPane()) return document.getElementById("agent-pane");
      return document.getElementById("conv-pane")?.parentElement ?? null;
    },
  });
  // A viewer of another session's file closes when the session view shows
  // another session: a shell, or a chat that runs without a terminal.
  onRender(() => {
    const key = viewerSessionKey();
    if (key && nav.view === "session" && (currentPane() ?? currentTerminal()) !== key) closeViewer();
  });
  // In a split both halves' conversations are drawn: the viewer goes with
  // the one whose half has the keys.
  const withKeys = (place: Place) => (place.session ?? currentTerminal()) === currentTerminal();
  extendConversation("itemExtra", (place, view, index) => {
    if (withKeys(place)) {
      if (index === 0) {
        const key = place.session ?? place.id;
        // Newest last; only the sessions drawn lately are kept.
        shownMedia.delete(key);
        shownMedia.set(key, sessionMediaList((view.media ?? []) as MediaCandidate[], view.artifacts ?? [], place.cwd));
        if (shownMedia.size > 64) shownMedia.delete(shownMedia.keys().next().value!);
      }
    }
    const { tiles, cards } = groupsOf(view);
    const mp = { cwd: place.cwd, host: place.host ?? null, session: place.id };
    const t = tiles.get(index);
    const c = cards.get(index);
    return (t ? tilesMarkup(mp, t) : "") + (c ? cardsMarkup(mp, c) : "");
  });
  const wired = new WeakSet<HTMLElement>();
  extendConversation("afterDraw", (pane, place) => {
    // A viewer of another session's file closes when the shown session changes.
    const key = viewerSessionKey();
    if (key && withKeys(place) && key !== (place.session ?? place.id)) closeViewer();
    if (!wired.has(pane)) {
      wireMediaClicks(pane);
      wired.add(pane);
    }
    afterDraw(pane);
  });
}
