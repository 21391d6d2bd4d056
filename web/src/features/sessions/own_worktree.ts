// Every start of a Claude Code worker whose role writes in the repository
// while role rights are enforced asks for the worker's own worktree first,
// as the Orchestrator's start does: a restart by the person or at boot
// moves a worker that still sits in a shared checkout into its own one.
import { persist, ws } from "../../app/state";
import { errorCode } from "../../core/errors";
import { toast } from "../../ui/toast";
import { sessionShortName } from "../lookup/names";
import { transcript } from "../conversation/commands";
import { rolesLoad } from "../roles/commands";
import { findRole } from "../roles/editor-logic";
import { terminalState, showInTerminal } from "../terminals/view";
import * as commands from "./commands";
import { offerHolderClear } from "./holder";
import { hostLabelOf } from "./hosts";
import type { SessionRecord } from "./logic";
import { heldWorktreeRefusal, ownBranchName, restartMessage, sameFolder, writesInRepo } from "./own_worktree_logic";
import { records } from "./records";

export interface OwnWorktree {
  path: string;
  created: boolean;
  branch: string;
  // Set when the worktree is not the folder the worker had: it starts
  // there afresh, on a new conversation, with this first message.
  moved: { claudeSessionId: string; prompt?: string } | null;
}

// The first four characters of a random UUID, letters and digits only.
const random4 = () =>
  crypto
    .randomUUID()
    .slice(0, 4)
    .toLowerCase()
    .replace(/[^a-z0-9]/g, "") || "0000";

// A session's folder: here, or on its host ("~" until it has one there).
const folderOf = (r: SessionRecord) => (r.host ? (r.rcwd ?? "~") : r.cwd);

// Whether a session counts as working in its folder now.
function liveHere(id: string): boolean {
  const state = terminalState(id);
  return state === "running" || state === "starting";
}

// A start refused because its worktree is held by a session that still
// runs there offers to clear that holder; any other refusal offers nothing.
export function offerHeldClear(r: SessionRecord, e: unknown): void {
  if (errorCode(e) === "held") offerHolderClear(e, { host: r.host, hostLabel: r.host ? hostLabelOf(r.host) : undefined, liveHere });
}

// The worker's worktree for this start, or null when its role does not
// write in the repository or rights are not enforced. `resume` tells
// whether the start was to continue the conversation; `prompt` is the
// message given with the start, which wins over the restart's own.
export async function ownWorktreeFor(
  r: SessionRecord,
  o: { role: string | undefined; branch: string | undefined; resume: boolean; prompt: string | undefined },
): Promise<OwnWorktree | null> {
  if (!o.role) return null;
  const reg = await rolesLoad().catch(() => null);
  if (!reg || reg.enforce_rights !== true || !writesInRepo(findRole(reg.roles, o.role))) return null;
  const raw = ws.state.sessions.find((s) => s.id === r.id);
  const task = typeof raw?.task === "number" ? raw.task : undefined;
  const branch = ownBranchName(o.branch ?? (typeof raw?.branch === "string" ? raw.branch : undefined), task, random4());
  const before = folderOf(r);
  let grant: { path: string; created: boolean; warn?: string | null };
  try {
    grant = await commands.workerWorktree(before, branch, r.id, r.name, r.host);
  } catch (e) {
    offerHeldClear(r, e);
    throw e;
  }
  const made = { path: grant.path, created: grant.created === true, branch };
  if (grant.warn) {
    showInTerminal(r.id, `\x1b[33m[Ondrel] ${grant.warn.replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`);
    toast(`${sessionShortName(r.name)}: ${grant.warn}`, { error: true });
  }
  // Only the app's other agent sessions hold a worktree; a shell does not.
  const others = records()
    .filter((x) => x.kind !== "shell")
    .map((x) => ({ id: x.id, name: sessionShortName(x.name), folder: folderOf(x), host: x.host ?? null, live: liveHere(x.id) }));
  const held = heldWorktreeRefusal(made.path, r.id, others, r.host ?? null);
  if (held) {
    await releaseOwnWorktree(r, { ...made, moved: sameFolder(made.path, before) ? null : { claudeSessionId: "" } });
    throw new Error(held);
  }
  if (sameFolder(made.path, before)) return { ...made, moved: null };
  const prompt = o.prompt ?? (o.resume ? await restartPrompt(r, o.role, made.path, branch, before, task) : undefined);
  return { ...made, moved: { claudeSessionId: crypto.randomUUID(), ...(prompt ? { prompt } : {}) } };
}

// What the earlier conversation gives the worker to go on with.
async function restartPrompt(
  r: SessionRecord,
  role: string,
  folder: string,
  branch: string,
  oldFolder: string,
  task: number | undefined,
): Promise<string> {
  const view = r.claudeSessionId
    ? await transcript(r.host ? { cwd: oldFolder, id: r.claudeSessionId, host: r.host } : { cwd: oldFolder, id: r.claudeSessionId }).catch(
        () => null,
      )
    : null;
  const items = view && !("same" in view) ? view.items : [];
  const artifacts = view && !("same" in view) ? view.artifacts : [];
  const said = (kind: string) => items.filter((i) => i.kind === kind && i.text.trim());
  return restartMessage({
    role,
    folder,
    branch,
    oldFolder,
    goal: said("user")[0]?.text ?? null,
    ...(task !== undefined ? { task } : {}),
    lastReply: said("assistant").at(-1)?.text ?? null,
    changed: [...new Set(artifacts.map((a) => a.path))],
  });
}

// A start that did not happen lets go of the worktree it asked for: one it
// made goes, one that was there already stays with its branch.
export async function releaseOwnWorktree(r: SessionRecord, own: OwnWorktree): Promise<void> {
  await commands.worktreeRelease(own.path, r.id, own.created, r.host).catch(() => false);
}

// After the start: the worker's record has its worktree, branch and new
// conversation from here on.
export function keepOwnWorktree(r: SessionRecord, own: OwnWorktree): void {
  const raw = ws.state.sessions.find((s) => s.id === r.id);
  if (!raw || !own.moved) return;
  raw.branch = own.branch;
  if (r.host) raw.rcwd = own.path;
  else raw.cwd = own.path;
  raw.claudeSessionId = own.moved.claudeSessionId;
  persist();
}
