// The Sessions page's layouts: one list, the sessions grouped by the task
// they work on, or grouped by what their state asks of the person.

export type SessionsLayout = "list" | "tasks" | "state";

export const LAYOUTS: { id: SessionsLayout; label: string }[] = [
  { id: "list", label: "List" },
  { id: "tasks", label: "By task" },
  { id: "state", label: "By state" },
];

export interface LayoutGroup<T> {
  key: string;
  title: string;
  items: T[];
}

export type StateGroup = "needs" | "working" | "starting" | "ended";
const STATE_TITLES: Record<StateGroup, string> = {
  needs: "Needs you",
  working: "Running",
  starting: "Starting",
  ended: "Ended",
};

// The task a session's record names: a number, or { number, title }.
export function taskOfRecord(raw: Record<string, unknown> | undefined): { number: number; title: string | null } | null {
  const t = raw?.task;
  if (typeof t === "number" && Number.isInteger(t) && t > 0) return { number: t, title: null };
  if (t && typeof t === "object") {
    const o = t as Record<string, unknown>;
    if (typeof o.number === "number" && Number.isInteger(o.number) && o.number > 0)
      return { number: o.number, title: typeof o.title === "string" && o.title.trim() ? o.title.trim() : null };
  }
  return null;
}

// The groups a layout shows, in order; "list" is one group without a title.
export function layoutGroups<T>(
  items: readonly T[],
  layout: SessionsLayout,
  facts: { task: (item: T) => { number: number; title: string | null } | null; state: (item: T) => StateGroup },
): LayoutGroup<T>[] {
  if (layout === "list") return items.length ? [{ key: "all", title: "", items: [...items] }] : [];
  const groups = new Map<string, LayoutGroup<T>>();
  const add = (key: string, title: string, item: T) => {
    const g = groups.get(key) ?? { key, title, items: [] };
    if (!groups.has(key)) groups.set(key, g);
    g.items.push(item);
  };
  for (const item of items) {
    if (layout === "tasks") {
      const t = facts.task(item);
      if (t) add(`task:${t.number}`, t.title ? `#${t.number} ${t.title}` : `Task #${t.number}`, item);
      else add("task:none", "No task", item);
    } else {
      const s = facts.state(item);
      add(`state:${s}`, STATE_TITLES[s], item);
    }
  }
  const order = (g: LayoutGroup<T>): number => {
    if (layout === "state") return (Object.keys(STATE_TITLES) as StateGroup[]).indexOf(g.key.slice(6) as StateGroup);
    return g.key === "task:none" ? Number.MAX_SAFE_INTEGER : Number(g.key.slice(5));
  };
  return [...groups.values()].sort((a, b) => order(a) - order(b));
}
