// Which sidebar folder a started session is filed into: the folder named
// in the call, else the folder of the plan phase its name is tagged with
// ("[qv11-6] parser" goes to "qv11" or "qv11 · Parser rework"), else, for a
// start on a task, "Tasks".

const FOLDER_MAX = 48;
const cut = (s: string, n: number) => [...s].slice(0, n).join("").trim();

// The first bracketed tag at the start of a name, after an optional
// "#<digits>" and separators.
export function planTag(name: string): string | null {
  const m = /^\s*(?:#\d+)?[\s:·-]*\[([^\]]{1,24})\]/u.exec(name);
  return m ? m[1]!.trim() || null : null;
}

// A tag's phase: "qv11-6" belongs to "qv11".
export function phaseOf(tag: string): string {
  return tag.replace(/-\d{1,3}[A-Za-z]?$/, "");
}

// A tag that looks like a plan tag when no task titles are known.
const PLAN_SHAPE = /^[A-Za-z]+\d+[A-Za-z]?(?:-\d{1,3}[A-Za-z]?)?$/;

// A title's text after its tags and separators.
function titleText(title: string): string {
  return title.replace(/^(?:\s*(?:#\d+)?[\s:·-]*\[[^\]]{1,24}\])+[\s:·-]*/u, "").trim();
}

// The phase's umbrella: the text of a title tagged with the phase itself,
// while other titles carry numbered tags of that phase.
export function umbrellaOf(phase: string, titles: string[]): string | null {
  const numbered = titles.some((t) => {
    const tag = planTag(t);
    return !!tag && tag !== phase && phaseOf(tag) === phase;
  });
  if (!numbered) return null;
  for (const t of titles) {
    if (planTag(t) !== phase) continue;
    const text = titleText(t)
      .split(/ · |: /)[0]!
      .trim();
    if (text && !/^(review|re-review|rereview|verify|verification)\b/i.test(text)) return text;
  }
  return null;
}

export interface FolderPick {
  name: string;
  phase?: string; // set when the folder stands for a plan phase
}

// The folder for a start, or null for none. `titles` are the project's
// task titles (null when none are known); `folders` the names of the
// project's folders.
export function planPhaseFolder(o: {
  name: string;
  folder: string | null;
  titles: string[] | null;
  folders: string[];
  onTask: boolean;
}): FolderPick | null {
  const given = o.folder ? cut(o.folder, FOLDER_MAX) : "";
  if (given) return { name: given };
  const tag = planTag(o.name);
  const phase = tag ? phaseOf(tag) : null;
  const phases = new Set(
    (o.titles ?? [])
      .map((t) => planTag(t))
      .filter((t): t is string => !!t)
      .map(phaseOf),
  );
  const counts = !!tag && !!phase && (o.onTask || (o.titles && o.titles.length ? phases.has(phase) : PLAN_SHAPE.test(tag)));
  if (!counts) return o.onTask ? { name: "Tasks" } : null;
  const lower = phase!.toLowerCase();
  const existing = o.folders.find((f) => f.trim().toLowerCase() === lower || f.trim().toLowerCase().startsWith(`${lower} · `));
  if (existing) return { name: existing.trim(), phase: phase! };
  const umbrella = umbrellaOf(phase!, o.titles ?? []);
  return { name: cut(umbrella ? `${phase} · ${umbrella}` : phase!, FOLDER_MAX), phase: phase! };
}

// Folders made for a plan phase before its umbrella was known (named just
// the phase) and the names they take now that the task titles give one:
// "qv11" becomes "qv11 · Parser rework".
export function umbrellaRenames(
  folders: readonly { id: string; name: string; autoPhase?: string }[],
  titles: string[],
): { id: string; name: string }[] {
  const out: { id: string; name: string }[] = [];
  for (const f of folders) {
    const phase = f.autoPhase;
    if (!phase || f.name.trim() !== phase) continue;
    const umbrella = umbrellaOf(phase, titles);
    if (umbrella) out.push({ id: f.id, name: cut(`${phase} · ${umbrella}`, FOLDER_MAX) });
  }
  return out;
}
