// A project's facts from `project_info`, asked when the project is shown:
// at most once a minute per root, and never while a call for it runs. A
// failed call is ignored and waits out its minute like an answer, so a
// broken repository is not asked again on every redraw.
import { projectInfo, type ProjectInfo } from "./commands";

const ASK_EVERY_MS = 60_000;

interface Kept {
  at: number;
  out: boolean;
  info: ProjectInfo | null;
}

const kept = new Map<string, Kept>();

// The project at `root` is on screen: asks for its facts when due, and
// calls `changed` once a new answer is kept.
export function projectShown(root: string, changed: () => void, now = Date.now()): void {
  const last = kept.get(root);
  if (last && (last.out || now - last.at < ASK_EVERY_MS)) return;
  const entry: Kept = { at: now, out: true, info: last?.info ?? null };
  kept.set(root, entry);
  projectInfo(root).then(
    (info) => {
      entry.out = false;
      entry.info = info;
      changed();
    },
    () => void (entry.out = false),
  );
}

// The facts last kept for a project, null before its first answer.
export function projectFacts(root: string): ProjectInfo | null {
  return kept.get(root)?.info ?? null;
}
