// "Share…" in the page: the button beside a project's sharing line, the
// flow's dialogs, and the share run (or the consent page of a share that
// waits for the person's yes) in a terminal of the session view. When that
// terminal ends, the project's sharing is read again.
import { navigate } from "../../app/frame";
import { type SpawnArgs, spawnSession } from "../../core/commands";
import { rawErrorText } from "../../core/errors";
import { accountEpoch } from "../account_scope/scope";
import { button } from "../../ui/components";
import { ask, toast } from "../../ui/toast";
import { queenFolder } from "../orchestrator/usage";
import { refreshQueenVault } from "../orchestrator/vault_view";
import { askOrchestrator } from "../tasks/ask";
import { forgetCloud, loadCloud, projectStatus, readComputerStatus, store, type Project } from "../tasks/store";
import { projects } from "../tasks/view";
import { killTerminal, onTerminalChange, openTerminal, outputTaken, readScreen, terminalState, terminalText } from "../terminals/view";
import * as commands from "./commands";
import { consentKey, folderName, saidShared, shareFlow, shareOffered, type ShareDeps, type ShareProject } from "./share_flow";

// The share run of each folder: its terminal's id.
const runs = new Map<string, string>();
const known = new Map<string, Project>();

function running(root: string): boolean {
  const id = runs.get(root);
  const st = id ? terminalState(id) : null;
  return st === "starting" || st === "running";
}

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function startRun(p: ShareProject, key?: string): void {
  watchRuns();
  const id = crypto.randomUUID();
  runs.set(p.root, id);
  navigate("session");
  openTerminal({
    id,
    name: `${key ? "Confirm sharing" : "Share"} ${folderName(p.root)}`,
    folder: p.root,
    // A terminal in the folder where the companion tool connects it to the
    // team and the person confirms the share, or, with the key of a share
    // that waits, opens that request's consent page. It starts 120 × 40
    // and takes the view's size from there.
    starter: () => {
      const request: SpawnArgs = { id, cwd: p.root, cols: 120, rows: 40, kind: "shell", resume: false, cloudConnect: true, person: true };
      if (key) request.shareConsent = key;
      return spawnSession(request);
    },
  });
}

// The sharing request of a folder whose share waits for the person's yes.
function waitingKey(root: string): string | null {
  const p = known.get(root);
  const project = p ? projectStatus(p)?.project : null;
  return project?.waiting === true ? consentKey(project.note) : null;
}

// A share run that ended: the project's sharing and the account are read
// again (watched from the first run on).
let wasRunning: Set<string> | null = null;
function watchRuns(): void {
  if (wasRunning) return;
  wasRunning = new Set();
  onTerminalChange(() => {
    const now = new Set([...runs.keys()].filter(running));
    for (const root of wasRunning ?? []) if (!now.has(root)) void afterRun(root);
    wasRunning = now;
  });
}

// A share run that ended: the folder's cloud state is forgotten; when the
// run said the project now syncs with its vault, the vault's proof is
// recorded (its answer is not shown); then the Orchestrator's vault state
// when the folder is hers, the account and the folder are read again. A
// read of the folder begun meanwhile, before the proof, is forgotten too,
// so that it does not stand in for the forced one.
async function afterRun(root: string): Promise<void> {
  const p = known.get(root);
  const id = runs.get(root);
  if (p) forgetCloud(p.root);
  if (id && (await saidInRun(id))) await commands.cloudVaultProof(root).catch(() => false);
  if ((await queenFolder().catch(() => "")) === root) await refreshQueenVault(true).catch(() => undefined);
  await readComputerStatus(true).catch(() => undefined);
  if (!p) return;
  forgetCloud(p.root);
  await loadCloud(p, true).catch(() => undefined);
}

// Whether the run's last output said the folder syncs now: read once the
// terminal has taken all of it, from its lines and from its parsed screen.
async function saidInRun(id: string): Promise<boolean> {
  await outputTaken(id);
  const rows = await readScreen(id);
  return saidShared(terminalText(id)) || (!!rows && saidShared(rows.join("\n")));
}

const deps: ShareDeps = {
  ask: (d) => ask({ title: d.title, lines: d.lines, actions: d.actions, cancel: d.cancel ?? "" }),
  identity: commands.shareIdentity,
  giveId: (root) => commands.shareGiveId(root).catch((e: unknown) => Promise.reject(new Error(rawErrorText(e)))),
  refreshStatus: async () => {
    await readComputerStatus(true);
  },
  status: () => {
    const s = store.computer.status as Record<string, unknown> | null;
    if (!s) return null;
    return {
      ok: s.ok === true,
      connected: s.ok === true && s.connected === true,
      team: text(s.org) || text(s.workspace),
    };
  },
  epoch: accountEpoch,
  running,
  stopRun: (root) => {
    const id = runs.get(root);
    if (id) void killTerminal(id);
  },
  startRun,
  waitingKey,
  startConsent: startRun,
  // Her chat field keeps words already typed there.
  askOrchestrator: (text) => askOrchestrator(text, true),
  error: (t) => toast(t, { error: true }),
};

export function shareProject(p: Project): Promise<unknown> {
  known.set(p.root, p);
  return shareFlow({ root: p.root, name: p.name }, deps);
}

function offersShare(p: Project): boolean {
  return shareOffered(p, store.computer.status as { ok?: unknown; connected?: unknown } | null, projectStatus(p));
}

// "Share…" (or the given label), "Waiting for your yes" while the share
// waits for the person; a click opens the flow, which says when a run goes on.
export function shareButton(p: Project, label = "Share…"): string {
  if (!offersShare(p)) return "";
  known.set(p.root, p);
  const waiting = projectStatus(p)?.project?.waiting === true || running(p.root);
  return button({ label: waiting ? "Waiting for your yes" : label, size: "sm", variant: "quiet", data: { "share-project": p.root } });
}

export function onShareClick(ev: Event): boolean {
  const root = (ev.target as Element).closest<HTMLElement>("[data-share-project]")?.dataset.shareProject;
  const p = root ? known.get(root) : undefined;
  if (!p) return false;
  void shareProject(p);
  return true;
}

// "Share a project…" of the Chat view: the only project that can be shared,
// else a choice among them.
export async function shareAProject(): Promise<void> {
  const list = projects().filter((p) => !p.host && projectStatus(p)?.project?.shared !== true);
  if (!list.length) {
    toast("No project on this computer is left to share. Add one with New session, then share it.");
    return;
  }
  let p = list[0]!;
  if (list.length > 1) {
    const pick = await ask({
      title: "Share which project?",
      lines: ["Each project you share gets a channel in Chat."],
      actions: list.slice(0, 8).map((x) => ({ id: x.root, label: x.name })),
    });
    const chosen = list.find((x) => x.root === pick);
    if (!chosen) return;
    p = chosen;
  }
  await shareProject(p);
}
