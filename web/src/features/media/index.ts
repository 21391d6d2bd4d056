// The media of a conversation: tiles and cards under the items that named
// them, the media viewer, and the file opener it registers.
import { setAfterDraw, setItemExtra } from "../conversation/view";
import type { Place, TranscriptView } from "../conversation/logic";
import { groupCandidates, isMediaPath, type MediaCandidate } from "./logic";
import { afterDraw, cardsMarkup, closeViewer, installViewer, setSessionHooks, tilesMarkup, viewerSessionKey, wireMediaClicks } from "./view";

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
  setSessionHooks({
    current: () => (shownPlace ? { key: shownPlace.session ?? shownPlace.id, cwd: shownPlace.cwd, host: shownPlace.host ?? null, session: shownPlace.id } : null),
    mediaList: () => shownMedia,
  });
  setItemExtra((place, view, index) => {
    shownPlace = place;
    const { tiles, cards } = groupsOf(view);
    if (index === 0) shownMedia = [...new Set((view.media ?? []).map((c) => c.path).filter(isMediaPath))];
    const mp = { cwd: place.cwd, host: place.host ?? null, session: place.id };
    const t = tiles.get(index);
    const c = cards.get(index);
    return (t ? tilesMarkup(mp, t) : "") + (c ? cardsMarkup(mp, c) : "");
  });
  let wired: HTMLElement | null = null;
  setAfterDraw((pane, place) => {
    // A viewer of another session's file closes when the shown session changes.
    const key = viewerSessionKey();
    if (key && key !== (place.session ?? place.id)) closeViewer();
    if (wired !== pane) {
      wireMediaClicks(pane);
      wired = pane;
    }
    afterDraw(pane);
  });
}
