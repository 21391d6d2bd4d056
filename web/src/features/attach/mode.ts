// A project's Ondrel mode: whether Replace can be offered for its folder
// (one answer per folder, kept 30 seconds, that views watch), the choice
// kept on the project, and the "Ondrel mode" row of its settings sheet.
import { requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { settingRow, settingValue, segmented } from "../../ui/components";
import * as commands from "./commands";
import { ondrelModeSetting, type ModeOffer, type OndrelMode } from "./logic";

const KEEP_MS = 30_000;

const offers = new Map<string, { at: number; offer: ModeOffer }>();
const asking = new Map<string, Promise<ModeOffer>>();
const watchers = new Map<string, Set<() => void>>();

function tell(root: string): void {
  for (const w of [...(watchers.get(root) ?? [])]) w();
}

// The folder's answer, asked again once it is 30 seconds old; a failed ask
// offers Replace.
export function modeOffer(root: string): Promise<ModeOffer> {
  const kept = offers.get(root);
  if (kept && Date.now() - kept.at < KEEP_MS) return Promise.resolve(kept.offer);
  let asked = asking.get(root);
  if (!asked) {
    asked = commands
      .ondrelModeOffer(root)
      .catch(() => ({ replace: true, why: "" }))
      .then((offer) => {
        asking.delete(root);
        const before = offers.get(root)?.offer;
        offers.set(root, { at: Date.now(), offer });
        if (before?.replace !== offer.replace || before.why !== offer.why) tell(root);
        return offer;
      });
    asking.set(root, asked);
  }
  return asked;
}

// `seen` runs whenever the folder's answer or the project's choice changes;
// the returned function stops it.
function watchMode(root: string, seen: () => void): () => void {
  let set = watchers.get(root);
  if (!set) watchers.set(root, (set = new Set()));
  set.add(seen);
  return () => {
    set.delete(seen);
    if (!set.size) watchers.delete(root);
  };
}

type ProjectRecord = Record<string, unknown>;
const projectRecord = (root: string): ProjectRecord | undefined => ws.state.projects.find((p) => p.root === root);

export function chosenMode(root: string): OndrelMode | null {
  const mode = projectRecord(root)?.ondrel;
  return mode === "hybrid" || mode === "replace" ? mode : null;
}

export function setMode(root: string, mode: OndrelMode): void {
  const p = projectRecord(root);
  if (!p || p.ondrel === mode) return;
  p.ondrel = mode;
  persist();
  requestRender();
  tell(root);
}

// The "Ondrel mode" row, drawn into `slot` and again whenever the answer or
// the choice changes while the slot is shown. A project on a host is not
// asked about: its sessions use the host's Ondrel.
export function showModeRow(slot: HTMLElement, root: string, onHost: boolean): void {
  const draw = () => {
    const offer = onHost ? null : (offers.get(root)?.offer ?? null);
    const s = ondrelModeSetting(chosenMode(root), offer);
    const control = s.locked
      ? settingValue({ text: s.label, dim: true })
      : segmented({
          label: "Ondrel mode",
          items: [
            { id: "hybrid", label: "Hybrid" },
            { id: "replace", label: "Replace" },
          ],
          active: s.mode,
        });
    slot.innerHTML = settingRow({ title: "Ondrel mode", sub: s.note, control, id: "ondrel-mode" });
  };
  const stop = watchMode(root, () => (slot.isConnected ? draw() : stop()));
  slot.addEventListener("click", (ev) => {
    const id = (ev.target as Element).closest<HTMLElement>(".ui-seg-i")?.dataset.id;
    if (id === "hybrid" || id === "replace") setMode(root, id);
  });
  draw();
  if (!onHost) void modeOffer(root);
}
