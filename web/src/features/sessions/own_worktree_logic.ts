// A worker whose role writes in the repository works in a worktree of its
// own: which roles, which branch, who else works there, and the first
// message of a worker that was moved into its worktree on a start.

// The folders of a role's rights that make it write in the repository.
export const WRITING_SCOPES = ["own_worktree", "spec", "tests", "locked", "docs", "design", "decisions", "release_notes"];

export function writesInRepo(role: { profile?: { write?: string[] } | null } | null): boolean {
  return (role?.profile?.write ?? []).some((w) => WRITING_SCOPES.includes(w));
}

// The branch of a worker's worktree: the session's own, else one named for
// its task or for work, with four random letters or digits after it.
export function ownBranchName(branch: string | undefined, task: number | undefined, random4: string): string {
  const given = branch?.trim();
  if (given) return given;
  return `${task !== undefined ? `feat/task-${task}` : "feat/work"}-${random4}`;
}

const bare = (folder: string) => folder.replace(/\/+$/, "") || "/";

export function sameFolder(a: string, b: string): boolean {
  return bare(a) === bare(b);
}

// Another live worker on the same computer that works in the folder or
// below it: the refusal that names it, else null.
export function heldWorktreeRefusal(
  folder: string,
  self: string,
  others: Array<{ id: string; name: string; folder: string; host: string | null; live: boolean }>,
  host: string | null,
): string | null {
  const root = bare(folder);
  const other = others.find(
    (o) => o.id !== self && o.live && o.host === host && (bare(o.folder) === root || bare(o.folder).startsWith(`${root}/`)),
  );
  return other
    ? `${folder} is ${other.name}'s worktree; a session writes only its own. Give this one another branch (cloud_start_session branch) or close ${other.name} first.`
    : null;
}

const cutTo = (text: string, n: number) => [...text].slice(0, n).join("");
const cutMarked = (text: string, n: number) => ([...text].length > n ? `${cutTo(text, n)} …` : text);

// The first message of a worker restarted in its own worktree, from what
// its earlier conversation holds; a conversation that says no goal leaves
// the worker its shared task, when it has one.
export function restartMessage(o: {
  role: string;
  folder: string;
  branch: string;
  oldFolder: string;
  goal: string | null;
  task?: number;
  lastReply: string | null;
  changed: string[];
}): string {
  const parts = [
    `You were restarted as ${o.role} and now work in your own worktree ${o.folder} on branch ${o.branch}. Your earlier conversation stays in ${o.oldFolder}; this is a fresh start with what you need to go on.`,
  ];
  const goal = o.goal?.trim();
  if (goal) parts.push(`Your goal:\n${cutMarked(goal, 1500)}`);
  else if (o.task !== undefined) parts.push(`Your goal:\nShared task #${o.task}`);
  const last = o.lastReply?.trim();
  if (last) parts.push(`Where it stood (your last reply, shortened):\n${cutTo(last, 1200)}`);
  if (o.changed.length) {
    const lines = o.changed.slice(0, 30).map((p) => `- ${p}`);
    if (o.changed.length > 30) lines.push(`- … and ${o.changed.length - 30} more`);
    parts.push(
      `Files you had changed in ${o.oldFolder} (not in this worktree; carry over what is still needed, by a commit on your branch):\n${lines.join("\n")}`,
    );
  }
  parts.push(`Go on from here in ${o.folder}. Ask the Rovur on the Ondrel bus if something is unclear.`);
  return parts.join("\n\n");
}
