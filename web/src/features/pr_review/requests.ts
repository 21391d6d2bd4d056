// What the Review page needs before it first opens: the projects' open
// requests as the polls left them, the person's login on each forge, the
// polls themselves while no pipeline watcher runs them, and the badge of
// requests that wait for the person's review.
import { counts, requestRender } from "../../app/frame";
import { feedOwnPoll, pollState, watcherAttached } from "../pipelines/feed";
import { projects as projectList } from "../tasks/view";
import * as commands from "./commands";
import { groupRequests, MergedMemory, type Listed } from "./logic";

export interface Project {
  root: string;
  name: string;
  cwd: string;
  host: string | null;
}

// The projects the Tasks page lists, with their place for commands.
export function projects(): Project[] {
  return projectList().map((p) => ({ ...p, cwd: p.folder ?? p.root, host: p.host }));
}

export function place(p: Project): commands.Place {
  return { cwd: p.cwd, host: p.host };
}

const logins = new Map<string, string | null | "pending">();
export const merged = new MergedMemory();

// What follows a change of the list: the page's redraw once it is there,
// the badge's count until then.
let changed: () => void = () => recount();

export function setChanged(fn: () => void): void {
  changed = fn;
}

export function me(p: Project): string | null {
  const v = logins.get(p.root);
  return v === "pending" || v === undefined ? null : v;
}

function ensureLogin(p: Project): void {
  if (logins.has(p.root)) return;
  logins.set(p.root, "pending");
  void commands.reviewMe(p).then((a) => {
    logins.set(p.root, a.ok ? a.me : null);
    changed();
  });
}

export function listed(): Array<Listed<Project>> {
  const out: Array<Listed<Project>> = [];
  for (const p of projects()) {
    const s = pollState(p.root);
    if (!s?.ok) continue;
    ensureLogin(p);
    for (const mr of s.mrs) if (!merged.hidden(p.root, mr, s.at)) out.push({ project: p, mr });
  }
  return out;
}

// ------------------------------------------------------------------ the badge

let lastCount = -1;

export function setCount(n: number): void {
  if (n === lastCount) return;
  lastCount = n;
  counts.review = n;
  requestRender();
}

// The requests that wait for the person's review, counted from the list
// while the page does not draw it.
export function recount(): void {
  setCount(groupRequests(listed(), me)[0]!.items.length);
}

// ------------------------------------------------------------------ polling while no watcher feeds the list

const inFlight = new Set<string>();

export async function pollProject(p: Project): Promise<void> {
  if (inFlight.has(p.root)) return;
  inFlight.add(p.root);
  try {
    const s = await commands.pollOnce(place(p));
    if (s) feedOwnPoll(p.root, s);
  } finally {
    inFlight.delete(p.root);
  }
}

export function pollAll(): void {
  if (watcherAttached()) return;
  for (const p of projects()) void pollProject(p);
}

// Every project every 2 minutes, the first time 20 seconds after start,
// until the pipeline watcher takes the polls over.
export function keepPolling(): void {
  setTimeout(pollAll, 20_000);
  const timer = setInterval(() => {
    if (watcherAttached()) clearInterval(timer);
    else pollAll();
  }, 120_000);
}
