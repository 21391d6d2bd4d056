// The project's Git tab ("Working tree"): branch and upstream, the staged
// and unstaged files as trees, one file's diff, the commit box, worktrees and
// the latest commits, with stage, unstage, discard, commit, fetch, pull,
// push, publish and the branch's pull or merge request. It reads the folder
// every 4 seconds and rebuilds the page only when the answer changed.
import { errorSentence, errorText, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { scheduler, ws } from "../../app/state";
import type { JobHandle } from "../../core/refresh";
import { badge, button, segmented } from "../../ui/components";
import { detailsOf, emptyState } from "../../ui/notices";
import { ask, toast } from "../../ui/toast";
import * as cmd from "./commands";
import type { PullRequestInfo, RepoOverview, StatusEntry } from "./commands";
import { diffMarkup, type DiffMode } from "./diff";
import {
  ageText,
  branchLabel,
  changesList,
  commitLabel,
  countOf,
  discardPlan,
  fileMark,
  isDetached,
  isDiscardable,
  isKnownForge,
  preferredRemote,
  requestLabel,
  sessionTurn,
  stagedList,
  toolAvailable,
  tracksOwnName,
  upstreamDiffersText,
} from "./logic";
import { agentView } from "../agent_view/view";
import { paneState } from "../agent_pane/view";
import { openRequestLink } from "./links";
import { openRequestSheet } from "./sheet";

export interface GitHost {
  // The project page repaints its tabs (the count or the repository flag changed).
  tabsChanged: () => void;
  // Opens a file of the shown repository (its absolute path) the way the
  // project opens files; a file nothing can open rejects.
  openFile: (cwd: string, path: string) => Promise<void>;
  isCurrent: () => boolean;
  // The new-session flow in a folder, and a session brought up.
  newSession: (folder: string) => void;
  selectSession: (id: string) => void;
}

interface ViewState {
  cwd: string;
  target: string;
  msg: string;
  ov: RepoOverview | null;
  error: string | null;
  sel: string | null;
  diffMode: DiffMode;
  busy: string | null;
  loading: boolean;
  // A refresh was asked while one could not run; it runs once that ends.
  again: boolean;
  out: { ok: boolean; text: string } | null;
  pr: PullRequestInfo | null;
  prAt: number;
  asking: boolean;
  body: HTMLElement;
  painted: string;
  timer: JobHandle | null;
  diffFor: string;
}

const targets = new Map<string, string>();
const messages = new Map<string, string>();
export const counts = new Map<string, number>();
export const notRepo = new Set<string>();
let st: ViewState | null = null;
let host: GitHost | null = null;

export const REFRESH_MS = 4000;
export const PR_EVERY_MS = 120_000;
export const CONFIRM_GUARD_MS = 600;

export function setGitHost(h: GitHost): void {
  host = h;
}

export function shownFolder(): string | null {
  return st?.cwd ?? null;
}

const msgKey = (cwd: string, target: string) => cwd + "\u0000" + target;

export function leaveGitView(): void {
  if (!st) return;
  st.timer?.stop();
  const field = st.body.querySelector<HTMLTextAreaElement>("#gt-msg");
  if (field) st.msg = field.value;
  messages.set(msgKey(st.cwd, st.target), st.msg);
  st = null;
}

export function renderGitView(body: HTMLElement, cwd: string): void {
  leaveGitView();
  const target = targets.get(cwd) ?? cwd;
  const s: ViewState = {
    cwd,
    target,
    msg: messages.get(msgKey(cwd, target)) ?? "",
    ov: null,
    error: null,
    sel: null,
    diffMode: "unified",
    busy: null,
    loading: false,
    again: false,
    out: null,
    pr: null,
    prAt: 0,
    asking: false,
    body,
    painted: "",
    timer: null,
    diffFor: "",
  };
  st = s;
  body.innerHTML = `<div class="gt" aria-busy="true"><p class="gt-loading" role="status">Loading…</p></div>`;
  wire(body);
  void refresh(s);
  // One refresh at a time; paused while the window is hidden.
  s.timer = scheduler.every("git-tab", REFRESH_MS, () => {
    if (st !== s || !s.body.isConnected || !(host?.isCurrent() ?? true)) {
      if (st === s) leaveGitView();
      else s.timer?.stop();
      return;
    }
    return refresh(s);
  });
}

window.addEventListener("focus", () => {
  if (st) void refresh(st);
});

export async function refresh(s: ViewState): Promise<void> {
  if (s.loading || s.busy) {
    // Asked again while an overview is on its way or an action runs: the
    // answer under way may predate the action, so one more follows it.
    s.again = true;
    return;
  }
  s.loading = true;
  s.again = false;
  try {
    const ov = await cmd.gitOverview(s.target);
    if (st !== s) return;
    s.ov = ov;
    s.error = null;
    if (s.target === s.cwd) {
      const n = ov.repo ? (ov.files ?? []).length : 0;
      const wasNot = notRepo.has(s.cwd);
      if (ov.repo) notRepo.delete(s.cwd);
      else notRepo.add(s.cwd);
      if (counts.get(s.cwd) !== n || wasNot !== !ov.repo) {
        counts.set(s.cwd, n);
        host?.tabsChanged();
      }
    }
  } catch (e) {
    if (st !== s) return;
    s.error = rawErrorText(e);
  } finally {
    s.loading = false;
  }
  if (s.again && !s.busy && st === s) return refresh(s);
  paint(s);
  void askRequest(s, false);
}

async function askRequest(s: ViewState, force: boolean): Promise<void> {
  const ov = s.ov;
  const remote = preferredRemote(ov);
  if (!ov?.repo || !remote || !isKnownForge(remote.kind) || !toolAvailable(ov, remote.kind) || !ov.branch?.upstream) return;
  if (!force && Date.now() - s.prAt < PR_EVERY_MS) return;
  s.prAt = Date.now();
  try {
    const pr = await cmd.gitPrStatus(s.target, remote.kind);
    if (st !== s) return;
    s.pr = pr && pr.url ? pr : null;
    paint(s);
  } catch {
    // The plain request button stays.
  }
}

// ------------------------------------------------------------------ painting

function sessionsOf(): Array<Record<string, unknown>> {
  return (ws.state.sessions as Array<Record<string, unknown>>).filter((x) => typeof x.cwd === "string");
}

// An agent's state lives with its view, not in the stored record.
function sessionStateOf(x: Record<string, unknown>): string {
  const id = String(x.id ?? "");
  return sessionTurn(agentView(id)?.state, x.stream === true || x.acp === true, paneState(id));
}

function isOrchestrator(x: Record<string, unknown>): boolean {
  return x.queen === true || x.kind === "orchestrator" || x.orchestrator === true;
}

// A session's status dot: working, needs you (a permission or a question),
// error, done, else idle.
function dotOf(state: unknown): string {
  const s = String(state ?? "idle");
  if (s === "permission" || s === "input") return "needs";
  return ["working", "error", "done"].includes(s) ? s : "idle";
}

function worktreeOf(folder: string, paths: string[]): string | null {
  let best: string | null = null;
  for (const p of paths)
    if ((folder === p || folder.startsWith(p.endsWith("/") ? p : p + "/")) && (!best || p.length > best.length)) best = p;
  return best;
}

export function workingHereLine(ov: RepoOverview | null): string | null {
  if (!ov?.root) return null;
  const trees = (ov.worktrees ?? []).filter((w) => !w.bare).map((w) => w.path);
  const names = sessionsOf()
    .filter((x) => !isOrchestrator(x))
    .filter((x) => ["working", "permission", "input"].includes(sessionStateOf(x)))
    .filter((x) => {
      const f = String(x.cwd);
      return trees.length ? worktreeOf(f, trees) === ov.root : f === ov.root || f.startsWith(ov.root + "/");
    })
    .map((x) => String(x.name ?? x.title ?? "A session"));
  if (!names.length) return null;
  return `${names.join(", ")} ${names.length === 1 ? "is" : "are"} working in this worktree right now; its next edits may mix with this.`;
}

interface TreeNode {
  dirs: Map<string, TreeNode>;
  files: Array<{ name: string; entry: StatusEntry }>;
}

function buildTree(entries: StatusEntry[]): TreeNode {
  const root: TreeNode = { dirs: new Map(), files: [] };
  for (const e of entries) {
    const parts = e.path.split("/").filter(Boolean);
    let node = root;
    for (const p of parts.slice(0, -1)) {
      if (!node.dirs.has(p)) node.dirs.set(p, { dirs: new Map(), files: [] });
      node = node.dirs.get(p)!;
    }
    node.files.push({ name: parts[parts.length - 1] ?? e.path, entry: e });
  }
  return root;
}

function treeMarkup(node: TreeNode, side: "s" | "w", sel: string | null, depth = 0): string {
  const dirs = [...node.dirs.entries()].sort(([a], [b]) => a.localeCompare(b));
  const files = [...node.files].sort((a, b) => a.name.localeCompare(b.name));
  let out = "";
  for (const [name, child] of dirs)
    out += `<li role="treeitem" aria-expanded="true" class="gt-dir" style="--depth:${depth}"><span class="gt-dir-n">${esc(name)}/</span><ul role="group">${treeMarkup(child, side, sel, depth + 1)}</ul></li>`;
  for (const { name, entry } of files) {
    const key = `${side}:${entry.path}`;
    const mark = fileMark(entry, side === "s" ? "x" : "y");
    out += `<li role="treeitem" tabindex="${key === sel ? 0 : -1}" aria-selected="${key === sel}" class="gt-file${key === sel ? " is-sel" : ""}" data-sel="${esc(key)}" title="${esc(entry.path)}" style="--depth:${depth}"><span class="gt-name">${esc(name)}</span><span class="gt-mark is-${esc(mark || "none")}">${esc(mark)}</span></li>`;
  }
  return out;
}

function entryOf(ov: RepoOverview, sel: string | null): StatusEntry | null {
  if (!sel) return null;
  const side = sel.slice(0, 1);
  const path = sel.slice(2);
  const list = side === "s" ? stagedList(ov.files ?? []) : changesList(ov.files ?? []);
  return list.find((f) => f.path === path) ?? null;
}

function headerMarkup(s: ViewState, ov: RepoOverview): string {
  const b = ov.branch!;
  const busy = s.busy;
  const lbl = (id: string, text: string) => (busy === id ? text + "…" : text);
  const trees = (ov.worktrees ?? []).filter((w) => !w.bare);
  let place = "";
  if (trees.length > 1) {
    const text = trees[0]!.path === ov.root ? "Main checkout" : `Worktree ${ov.root!.split("/").filter(Boolean).pop() ?? ""}`;
    place = `<span class="gt-place" title="${esc(ov.root)}">${esc(text)}</span>`;
  }
  const sync = b.upstream
    ? `<span class="gt-sync" title="${esc(b.upstream)}">↑<span class="${b.ahead ? "is-bold" : ""}">${b.ahead}</span> ↓<span class="${b.behind ? "is-bold" : ""}">${b.behind}</span></span>`
    : `<span class="gt-sync">not published</span>`;
  const remote = preferredRemote(ov);
  const btns: string[] = [
    button({ label: lbl("fetch", "Fetch"), size: "sm", title: "git fetch --prune", disabled: !!busy, data: { git: "fetch" } }),
  ];
  if (b.upstream) {
    btns.push(
      button({
        label: lbl("pull", "Pull"),
        size: "sm",
        title: "git pull --ff-only — never a merge commit",
        disabled: !!busy || !b.behind,
        data: { git: "pull" },
      }),
    );
    btns.push(
      button({
        label: lbl("push", "Push"),
        size: "sm",
        variant: b.ahead ? "primary" : "secondary",
        title: "git push, never forced",
        disabled: !!busy || !b.ahead,
        data: { git: "push" },
      }),
    );
  } else if (ov.remotes?.length) {
    btns.push(
      button({
        label: lbl("publish", "Publish"),
        size: "sm",
        variant: "primary",
        title: `git push -u ${remote?.name ?? "origin"} HEAD:${b.head ?? ""}`,
        disabled: !!busy || isDetached(ov),
        data: { git: "publish" },
      }),
    );
  }
  const kind = remote?.kind ?? "";
  if (s.pr)
    btns.push(
      button({ label: requestLabel(s.pr, kind), size: "sm", title: String(s.pr.title ?? ""), disabled: !!busy, data: { git: "pr-link" } }),
    );
  else if (isKnownForge(kind)) {
    const gl = kind === "gitlab";
    btns.push(
      button({
        label: gl ? "Merge request" : "Pull request",
        size: "sm",
        title: `Commit, push and open a ${gl ? "merge" : "pull"} request in one step`,
        disabled: !!busy || isDetached(ov),
        data: { git: "pr-sheet" },
      }),
    );
  }
  return (
    `<header class="gt-head"><span class="gt-branch">${esc(branchLabel(ov))}</span>${place}${sync}` +
    (ov.merging ? badge({ label: "merging", tone: "warn" }) : "") +
    `<span class="gt-actions">${btns.join("")}</span></header>`
  );
}

function listsMarkup(s: ViewState, ov: RepoOverview): string {
  const staged = stagedList(ov.files ?? []);
  const changes = changesList(ov.files ?? []);
  if (!staged.length && !changes.length) return `<p class="gt-clean">No changes. The worktree matches the last commit.</p>`;
  let out = "";
  const dis = s.busy ? " disabled" : "";
  if (staged.length)
    out += `<section class="gt-list"><h3>Staged <span class="gt-count">${staged.length}</span><button type="button" class="ui-btn is-quiet is-xs" data-git="unstage-all"${dis}>Unstage all</button></h3><ul role="tree" aria-label="Staged changes" class="gt-tree" data-tree="s">${treeMarkup(buildTree(staged), "s", s.sel)}</ul></section>`;
  if (changes.length)
    out +=
      `<section class="gt-list"><h3>Changes <span class="gt-count">${changes.length}</span>` +
      (changes.some(isDiscardable)
        ? `<button type="button" class="ui-btn is-quiet is-xs" data-git="discard-all"${dis}>Discard all</button>`
        : "") +
      `<button type="button" class="ui-btn is-quiet is-xs" data-git="stage-all"${dis}>Stage all</button></h3><ul role="tree" aria-label="Changes not staged" class="gt-tree" data-tree="w">${treeMarkup(buildTree(changes), "w", s.sel)}</ul></section>`;
  return out;
}

function fileHeadMarkup(s: ViewState, e: StatusEntry | null): string {
  if (!e) return `<p class="gt-none">Select a file to see its changes.</p>`;
  const staged = s.sel!.startsWith("s:");
  const path = e.orig ? `${e.orig} → ${e.path}` : e.path;
  const side = staged ? "staged" : e.untracked ? "new" : "not staged";
  const second = e.submodule
    ? badge({ label: "submodule" })
    : e.nested
      ? badge({ label: "folder" })
      : e.conflict
        ? badge({ label: "conflict", tone: "stop" })
        : "";
  const acts: string[] = [];
  const dis = !!s.busy;
  if (staged) acts.push(button({ label: "Unstage", size: "sm", title: "Unstage (U)", disabled: dis, data: { git: "unstage" } }));
  else {
    if (isDiscardable(e))
      acts.push(
        e.untracked
          ? button({ label: "Delete", size: "sm", title: "Delete this new file", disabled: dis, data: { git: "discard" } })
          : button({ label: "Discard", size: "sm", title: "Put the file back as it was", disabled: dis, data: { git: "discard" } }),
      );
    acts.push(button({ label: "Stage", size: "sm", title: "Stage (S)", disabled: dis, data: { git: "stage" } }));
  }
  if (!e.nested) acts.push(button({ label: "Open", size: "sm", title: "Open the file (Enter)", data: { git: "open" } }));
  return (
    `<div class="gt-file-head"><span class="gt-path">${esc(path)}</span>${badge({ label: side })}${second}` +
    segmented({
      id: "gt-mode",
      label: "Diff layout",
      size: "sm",
      active: s.diffMode,
      items: [
        { id: "unified", label: "Unified" },
        { id: "split", label: "Split" },
      ],
    }) +
    `<span class="gt-file-acts">${acts.join("")}</span></div>`
  );
}

function worktreeBoxMarkup(ov: RepoOverview): string {
  const trees = (ov.worktrees ?? []).filter((w) => !w.bare);
  const sessions = sessionsOf();
  if (trees.length < 2 && !sessions.length) return "";
  const paths = trees.map((w) => w.path);
  const rows = trees.map((w) => {
    const here = sessions.filter((x) => worktreeOf(String(x.cwd), paths) === w.path);
    const who = here.length
      ? here
          .map(
            (x) =>
              `<button type="button" class="gt-who" data-git="select-session" data-id="${esc(String(x.id ?? ""))}">` +
              `<span class="ui-dot is-${esc(dotOf(sessionStateOf(x)))}"></span>${esc(String(x.name ?? x.title ?? "Session"))}</button>`,
          )
          .join("")
      : `<span class="gt-who is-none">No session</span>`;
    const name = w.path.split("/").filter(Boolean).pop() ?? w.path;
    const shown = w.path === ov.root;
    return (
      `<li class="gt-wt"><span class="gt-wt-n" title="${esc(w.path)}">${esc(name)}</span><span class="gt-wt-b">${esc(w.detached ? `detached ${w.head ?? ""}` : (w.branch ?? ""))}</span>${who}` +
      (w.locked ? badge({ label: "locked" }) : "") +
      (w.prunable ? badge({ label: "missing", tone: "warn" }) : "") +
      (w.prunable
        ? ""
        : button({
            label: "New session here",
            size: "xs",
            title: "Start a session that works in this worktree",
            data: { git: "new-session", path: w.path },
          })) +
      (w.prunable
        ? ""
        : shown
          ? badge({ label: "shown" })
          : button({ label: "Show", size: "xs", title: "Show this worktree's changes here", data: { git: "show-wt", path: w.path } })) +
      `</li>`
    );
  });
  return `<section class="gt-wts"><h3>Worktrees <span class="gt-count">${trees.length}</span></h3><ul>${rows.join("")}</ul></section>`;
}

function logMarkup(ov: RepoOverview): string {
  if (!ov.log?.length) return "";
  return `<section class="gt-log"><h3>Latest commits</h3><ul>${ov.log
    .map(
      (c) =>
        `<li><code>${esc(c.sha)}</code> <span class="gt-subj">${esc(c.subject)}</span> <span class="gt-meta">${esc(c.author)} · <span class="gt-age">${esc(ageText(c.at))}</span></span></li>`,
    )
    .join("")}</ul></section>`;
}

function paint(s: ViewState): void {
  if (st !== s || s.asking) return;
  const root = s.body.querySelector<HTMLElement>(".gt");
  const focus = document.activeElement as HTMLElement | null;
  const typing = !!focus && s.body.contains(focus) && (focus.tagName === "TEXTAREA" || focus.tagName === "INPUT");
  const key = JSON.stringify([s.ov, s.error, s.busy, s.pr, s.out, s.diffMode]);
  // While the person types in a field only the worktree box changes; what
  // waited is painted once the field has lost the focus.
  if (root && (typing || key === s.painted)) {
    const box = s.body.querySelector<HTMLElement>("#gt-wt-box");
    if (box && s.ov?.repo) {
      const html = worktreeBoxMarkup(s.ov);
      if (box.innerHTML !== html) box.innerHTML = html;
    }
    return;
  }
  s.painted = key;
  const field = s.body.querySelector<HTMLTextAreaElement>("#gt-msg");
  if (field) s.msg = field.value;
  const caret = typing && focus ? { id: focus.id, at: (focus as HTMLInputElement).selectionStart } : null;
  s.body.innerHTML = `<div class="gt">${paintBody(s)}</div>`;
  if (caret?.id) {
    const again = s.body.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${CSS.escape(caret.id)}`);
    again?.focus();
    if (again && caret.at !== null) again.setSelectionRange(caret.at, caret.at);
  }
  s.diffFor = "";
  void loadDiff(s);
}

function paintBody(s: ViewState): string {
  if (s.error !== null) return `<div class="gt-error" role="alert"><strong>Git did not answer.</strong><pre>${esc(s.error)}</pre></div>`;
  const ov = s.ov;
  if (!ov) return `<p class="gt-loading" role="status">Loading…</p>`;
  if (!ov.repo)
    return emptyState({
      title: "Not a git repository",
      body: "This folder does not use git, the tool that keeps a history of changes, so there are no changes, commits or pipelines to show here.",
      icon: "folder",
    });
  const staged = stagedList(ov.files ?? []);
  const changes = changesList(ov.files ?? []);
  if (s.sel && !entryOf(ov, s.sel)) s.sel = null;
  if (!s.sel) s.sel = staged[0] ? `s:${staged[0].path}` : changes[0] ? `w:${changes[0].path}` : null;
  const out = s.out
    ? `<div class="gt-out ${s.out.ok ? "is-done" : "is-error"}" role="status"><pre>${esc(
        s.out.text
          .split("\n")
          .filter((l) => l.trim())
          .join("\n"),
      )}</pre><button type="button" class="ui-btn is-quiet is-xs" data-git="close-out">Close</button></div>`
    : "";
  const mod = navigator.platform.startsWith("Mac") ? "Meta+Enter" : "Ctrl+Enter";
  const commit =
    `<div class="gt-commit"><label for="gt-msg" class="gt-label">Commit message</label><textarea id="gt-msg" class="ui-input" rows="3" placeholder="Commit message" aria-keyshortcuts="${mod}">${esc(s.msg)}</textarea>` +
    button({
      label: commitLabel(staged.length, s.busy === "commit"),
      variant: "primary",
      id: "gt-commit",
      disabled: !staged.length || !!s.busy,
      title: staged.length ? "Commit the staged changes" : "Stage changes to commit them",
      data: { git: "commit" },
    }) +
    `</div>`;
  const sel = entryOf(ov, s.sel);
  return (
    headerMarkup(s, ov) +
    out +
    `<div class="gt-main"><div class="gt-side">${commit}${listsMarkup(s, ov)}</div>` +
    `<div class="gt-diffpane">${fileHeadMarkup(s, sel)}<div id="gt-diff" class="gt-diff"></div></div></div>` +
    `<div id="gt-wt-box">${worktreeBoxMarkup(ov)}</div>` +
    logMarkup(ov)
  );
}

async function loadDiff(s: ViewState): Promise<void> {
  const ov = s.ov;
  const box = s.body.querySelector<HTMLElement>("#gt-diff");
  if (!ov?.repo || !box) return;
  const e = entryOf(ov, s.sel);
  if (!e || e.submodule || e.nested) {
    box.innerHTML = e?.submodule
      ? `<p class="gt-none">A submodule: its changes live in its own repository. Open that folder as a project to see them.</p>`
      : e?.nested
        ? `<p class="gt-none">A folder git lists as one entry, often a repository of its own. Its files are not shown or deleted here.</p>`
        : "";
    return;
  }
  const want = s.sel!;
  s.diffFor = want;
  try {
    const sides = await cmd.gitFile(s.target, e.path, want.startsWith("s:"), e.orig);
    if (st !== s || s.sel !== want || s.diffFor !== want || !box.isConnected) return;
    const isBin = (x: unknown) => !!x && typeof x === "object" && "binary" in x;
    const isBig = (x: unknown) => !!x && typeof x === "object" && "too_large" in x;
    if (isBin(sides.before) || isBin(sides.after)) box.innerHTML = `<p class="gt-none">This is a binary file.</p>`;
    else if (isBig(sides.before) || isBig(sides.after)) box.innerHTML = `<p class="gt-none">This is too large to show.</p>`;
    else {
      const text = (x: unknown) => (x && typeof x === "object" && "text" in x ? String((x as { text: string }).text) : "");
      box.innerHTML = diffMarkup(text(sides.before), text(sides.after), s.diffMode);
    }
  } catch (err) {
    if (st !== s || s.sel !== want || !box.isConnected) return;
    box.innerHTML = `<div class="gt-error"><strong>The changes could not be read.</strong> ${esc(errorText(err))}${detailsOf(err)}</div>`;
  }
}

// ------------------------------------------------------------------ actions

// A confirmation whose button ignores clicks and Enter in its first 600 ms,
// so the second click of a double click cannot confirm.
export function confirmAction(
  title: string,
  lines: string[],
  label: string,
  now: () => number = () => performance.now(),
): Promise<boolean> {
  const opened = now();
  return ask({
    title,
    lines,
    actions: [{ id: "ok", label, primary: true }],
    compact: true,
    check: () => now() - opened >= CONFIRM_GUARD_MS,
  }).then((c) => c === "ok");
}

async function confirmed(s: ViewState, title: string, lines: string[], label: string): Promise<boolean> {
  s.asking = true;
  try {
    return await confirmAction(title, lines, label);
  } finally {
    s.asking = false;
    s.painted = "";
    paint(s);
  }
}

async function act(s: ViewState, id: string, call: () => Promise<string>, done?: string, showOutput = false): Promise<void> {
  if (s.busy || st !== s) return;
  const field = s.body.querySelector<HTMLTextAreaElement>("#gt-msg");
  if (field) s.msg = field.value;
  s.busy = id;
  s.out = null;
  paint(s);
  let ok = false;
  try {
    const text = String((await call()) ?? "").trim();
    ok = true;
    if (done) toast(done);
    if (showOutput && text) s.out = { ok: true, text };
  } catch (e) {
    const raw = rawErrorText(e);
    s.out = { ok: false, text: upstreamDiffersText(raw) ?? raw };
  }
  if (st !== s) return;
  if (ok && id === "commit") {
    s.msg = "";
    messages.delete(msgKey(s.cwd, s.target));
    const f = s.body.querySelector<HTMLTextAreaElement>("#gt-msg");
    if (f) f.value = "";
  }
  s.busy = null;
  await refresh(s);
}

async function commit(s: ViewState): Promise<void> {
  const field = s.body.querySelector<HTMLTextAreaElement>("#gt-msg");
  if (field) s.msg = field.value;
  if (!s.msg.trim()) {
    toast("Write a commit message first.");
    field?.focus();
    return;
  }
  if (!stagedList(s.ov?.files ?? []).length) return;
  const warn = workingHereLine(s.ov);
  if (warn && !(await confirmed(s, "Commit while a session works here?", [warn], "Commit"))) return;
  const message = s.msg;
  await act(s, "commit", () => cmd.gitCommit(s.target, message), "Committed");
}

async function push(s: ViewState): Promise<void> {
  const ov = s.ov!;
  const b = ov.branch!;
  if (!b.head || !b.upstream) return;
  if (tracksOwnName(ov)) return act(s, "push", () => cmd.gitPush(s.target), undefined, true);
  const slash = b.upstream.indexOf("/");
  const remote = slash > 0 ? b.upstream.slice(0, slash) : (preferredRemote(ov)?.name ?? "origin");
  const ok = await confirmed(
    s,
    `Publish ${b.head} as ${remote}/${b.head}?`,
    [
      `This branch tracks ${b.upstream}, a branch of another name. Pushing there would put your commits on ${b.upstream}.`,
      `Publishing pushes to ${remote}/${b.head} instead and tracks it from now on.`,
    ],
    `Publish as ${remote}/${b.head}`,
  );
  if (ok) await act(s, "push", () => cmd.gitPublish(s.target, remote), undefined, true);
}

async function discard(s: ViewState, entries: StatusEntry[]): Promise<void> {
  const plan = discardPlan(entries, workingHereLine(s.ov));
  if (!plan) return;
  s.asking = true;
  let ok = false;
  try {
    const opened = performance.now();
    ok =
      (await ask({
        title: plan.title,
        lines: plan.lines,
        actions: [{ id: "ok", label: plan.button, primary: true, danger: true }],
        compact: true,
        check: () => performance.now() - opened >= CONFIRM_GUARD_MS,
      })) === "ok";
  } finally {
    s.asking = false;
    s.painted = "";
  }
  if (!ok) return paint(s);
  const n = plan.paths.length + plan.untracked.length;
  await act(s, "discard", () => cmd.gitDiscard(s.target, plan.paths, plan.untracked), `Discarded ${countOf(n)}`);
}

// Paths of the overview are relative to the repository top of the shown
// folder, which may be a worktree or a folder above the project's own.
async function openEntry(s: ViewState, path: string): Promise<void> {
  const top = (s.ov?.root ?? s.target).replace(/\/+$/, "");
  try {
    await host?.openFile(s.cwd, `${top}/${path}`);
  } catch (e) {
    toast(errorSentence("Could not open the file", e), { error: true });
  }
}

async function openPrLink(s: ViewState): Promise<void> {
  const url = typeof s.pr?.url === "string" ? s.pr.url : "";
  try {
    await openRequestLink(url);
  } catch (e) {
    toast(errorSentence("Could not open the pull request in the browser", e), { error: true });
  }
}

function requestSheet(s: ViewState): void {
  void openRequestSheet({
    cwd: s.target,
    toast: (text, o) => toast(text, o),
    changed: () => {
      if (st !== s) return;
      void refresh(s).then(() => askRequest(s, true));
    },
  });
}

function selectedEntry(s: ViewState): StatusEntry | null {
  return s.ov?.repo ? entryOf(s.ov, s.sel) : null;
}

function select(s: ViewState, key: string): void {
  s.sel = key;
  for (const li of s.body.querySelectorAll<HTMLElement>(".gt-file")) {
    const on = li.dataset.sel === key;
    li.classList.toggle("is-sel", on);
    li.setAttribute("aria-selected", String(on));
    li.tabIndex = on ? 0 : -1;
  }
  const pane = s.body.querySelector<HTMLElement>(".gt-diffpane");
  if (pane) pane.innerHTML = `${fileHeadMarkup(s, selectedEntry(s))}<div id="gt-diff" class="gt-diff"></div>`;
  void loadDiff(s);
}

function wire(body: HTMLElement): void {
  if (body.dataset.gitWired) return;
  body.dataset.gitWired = "1";
  body.addEventListener("click", (ev) => {
    const s = st;
    if (!s || s.body !== body) return;
    const t = ev.target as HTMLElement;
    const file = t.closest<HTMLElement>(".gt-file");
    if (file?.dataset.sel) return select(s, file.dataset.sel);
    const seg = t.closest<HTMLElement>("#gt-mode [data-id]");
    if (seg?.dataset.id === "unified" || seg?.dataset.id === "split") {
      s.diffMode = seg.dataset.id;
      s.painted = "";
      return paint(s);
    }
    const b = t.closest<HTMLButtonElement>("[data-git]");
    if (!b || b.disabled) return;
    const ov = s.ov;
    const e = selectedEntry(s);
    switch (b.dataset.git) {
      case "fetch":
        return void act(s, "fetch", () => cmd.gitFetch(s.target), undefined, true);
      case "pull": {
        const warn = workingHereLine(ov);
        if (!warn) return void act(s, "pull", () => cmd.gitPull(s.target), undefined, true);
        return void confirmed(s, "Pull while a session works here?", [warn], "Pull").then((ok) =>
          ok ? act(s, "pull", () => cmd.gitPull(s.target), undefined, true) : undefined,
        );
      }
      case "push":
        return void push(s);
      case "publish":
        return void act(s, "publish", () => cmd.gitPublish(s.target, preferredRemote(ov)?.name ?? null), undefined, true);
      case "pr-sheet":
        return requestSheet(s);
      case "pr-link":
        return void openPrLink(s);
      case "commit":
        return void commit(s);
      case "close-out":
        s.out = null;
        return paint(s);
      case "stage":
        if (e) void act(s, "stage", () => cmd.gitStage(s.target, [e.path]));
        return;
      case "unstage":
        if (e) void act(s, "unstage", () => cmd.gitUnstage(s.target, [e.path]));
        return;
      case "stage-all":
        return void act(s, "stage", () =>
          cmd.gitStage(
            s.target,
            changesList(ov?.files ?? []).map((f) => f.path),
          ),
        );
      case "unstage-all":
        return void act(s, "unstage", () =>
          cmd.gitUnstage(
            s.target,
            stagedList(ov?.files ?? []).map((f) => f.path),
          ),
        );
      case "discard":
        if (e) void discard(s, [e]);
        return;
      case "discard-all":
        return void discard(s, changesList(ov?.files ?? []));
      case "open":
        if (e) void openEntry(s, e.path);
        return;
      case "new-session":
        if (b.dataset.path) host?.newSession(b.dataset.path);
        return;
      case "select-session":
        if (b.dataset.id) host?.selectSession(b.dataset.id);
        return;
      case "show-wt":
        if (b.dataset.path) {
          targets.set(s.cwd, b.dataset.path);
          renderGitView(body, s.cwd);
        }
        return;
    }
  });
  body.addEventListener("dblclick", (ev) => {
    const s = st;
    const file = (ev.target as HTMLElement).closest<HTMLElement>(".gt-file");
    if (s && file?.dataset.sel) void openEntry(s, file.dataset.sel.slice(2));
  });
  body.addEventListener("keydown", (ev) => {
    const s = st;
    if (!s || s.body !== body) return;
    const t = ev.target as HTMLElement;
    if (t.id === "gt-msg" && ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      if (s.busy) return;
      return void commit(s);
    }
    const file = t.closest<HTMLElement>(".gt-file");
    if (!file?.dataset.sel || ev.ctrlKey || ev.metaKey || ev.altKey || s.asking) return;
    const key = file.dataset.sel;
    const path = key.slice(2);
    if (ev.key === "Enter") return void openEntry(s, path);
    if ((ev.key === "s" || ev.key === "S") && key.startsWith("w:")) {
      ev.preventDefault();
      return void act(s, "stage", () => cmd.gitStage(s.target, [path]));
    }
    if ((ev.key === "u" || ev.key === "U") && key.startsWith("s:")) {
      ev.preventDefault();
      return void act(s, "unstage", () => cmd.gitUnstage(s.target, [path]));
    }
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      const items = [...body.querySelectorAll<HTMLElement>(".gt-file")];
      const next = items[items.indexOf(file) + (ev.key === "ArrowDown" ? 1 : -1)];
      if (next?.dataset.sel) {
        ev.preventDefault();
        select(s, next.dataset.sel);
        body.querySelector<HTMLElement>(`.gt-file.is-sel`)?.focus();
      }
    }
  });
  // Leaving the message field repaints what waited while it was typed in,
  // but not between a press and its release: the click that took the focus
  // away must reach the button it was pressed on.
  let pressed = false;
  let waiting = false;
  const repaintSoon = () => setTimeout(() => st && paint(st), 0);
  document.addEventListener("pointerdown", () => (pressed = true), true);
  document.addEventListener(
    "pointerup",
    () => {
      pressed = false;
      if (waiting) {
        waiting = false;
        repaintSoon();
      }
    },
    true,
  );
  body.addEventListener("focusout", (ev) => {
    const s = st;
    if (s && (ev.target as HTMLElement).id === "gt-msg") {
      s.msg = (ev.target as HTMLTextAreaElement).value;
      if (pressed) waiting = true;
      else repaintSoon();
    }
  });
}
