// The media of a conversation: tiles and cards under the items that named
// them, the media viewer, and the file opener it registers.
import { nav } from "../../app/frame";
import { extendConversation, onRender } from "../../app/registry";
import { currentPane } from "../agent_pane/view";
import type { Place, TranscriptView } from "../conversation/logic";
import { currentTerminal } from "../terminals/view";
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

let shownPlace: Place | null = null;
let shownMedia: string[] = [];
const grouped = new WeakMap<object, ReturnType<typeof groupCandidates>>();

function groupsOf(v: TranscriptView): ReturnType<typeof groupCandidates> {
  const media = (v.media ?? []) as MediaCandidate[];
  let g = grouped.get(media);
  if (!g) grouped.set(media, (g = groupCandidates(media)));
  return g;
}

export function install(): void {
  installViewer();
  // The session view shows a conversation, and it is the one last drawn.
  const showing = (): Place | null => {
    const pane = document.getElementById("conv-pane");
    if (nav.view !== "session" || !shownPlace || !pane || pane.hidden || !pane.getClientRects().length) return null;
    return (shownPlace.session ?? currentTerminal()) === currentTerminal() ? shownPlace : null;
  };
  setSessionHooks({
    current: () => {
      const p = showing();
      return p ? { key: p.session ?? p.id, cwd: p.cwd, host: p.host ?? null, session: p.id } : null;
    },
    mediaList: () => (showing() ? shownMedia : []),
    pane: () => (showing() ? (document.getElementById("conv-pane")?.parentElement ?? null) : null),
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
      shownPlace = place;
      if (index === 0) shownMedia = sessionMediaList((view.media ?? []) as MediaCandidate[], view.artifacts ?? [], place.cwd);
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
