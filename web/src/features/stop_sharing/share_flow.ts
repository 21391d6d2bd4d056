// "Share…": sharing a project folder on this computer with the team. The
// identity step (a folder the team's computers cannot recognise is asked
// about, then given a project id of its own), the confirmation, a fresh
// look at the account, then the share run: a terminal in the folder where
// the companion tool shares it and the person confirms. For a share that
// already waits for the person's yes, the run is that request's consent page.
import { giveIdRefusal } from "./logic";

export interface ShareProject {
  root: string;
  name: string;
}

export interface ShareDialog {
  title: string;
  lines: string[];
  // The default (`primary`) also takes the focus, so Enter chooses it.
  actions: Array<{ id: string; label: string; primary?: boolean; danger?: boolean; focus?: boolean }>;
  cancel?: string;
}

export interface ShareDeps {
  // The chosen action's id, or null when cancelled.
  ask: (d: ShareDialog) => Promise<string | null>;
  identity: (root: string) => Promise<boolean>;
  giveId: (root: string) => Promise<null>;
  // Reads the cloud status again (forced); its failures are the caller's.
  refreshStatus: () => Promise<void>;
  // The status as read last; null when it could not be read.
  status: () => { ok: boolean; connected: boolean; team: string } | null;
  // The account scope's epoch: it moves whenever a status shows another
  // account than the one seen before (compared piece by piece).
  epoch: () => number;
  running: (root: string) => boolean;
  stopRun: (root: string) => void;
  startRun: (p: ShareProject) => void;
  // The key of the sharing request that waits for the person's yes, if any.
  waitingKey: (root: string) => string | null;
  // Opens the consent page of that request in a terminal of its own.
  startConsent: (p: ShareProject, key: string) => void;
  askOrchestrator: (text: string) => void;
  error: (text: string) => void;
}

// Whether "Share…" is offered for a project: a folder on this computer (the
// share run works in a terminal here), this computer connected, the folder's
// status read and not shared with this account. A folder shared under
// another account counts as not shared: the run shares it with this one.
export function shareOffered(
  p: { host?: string | null },
  computer: { ok?: unknown; connected?: unknown } | null,
  status: { project?: { shared?: unknown } | null } | null,
): boolean {
  return !p.host && computer?.ok === true && computer.connected === true && !!status && status.project?.shared !== true;
}

// The folder's name: the last part of its path.
export function folderName(root: string): string {
  const parts = root.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || root;
}

// The sharing request key in what the companion tool says of a share that
// waits for the person's yes ("cns_" and 16 letters or digits 2 to 7).
export function consentKey(note: unknown): string | null {
  if (typeof note !== "string") return null;
  return /(?:^|[^A-Za-z0-9_])(cns_[a-z2-7]{16})(?![A-Za-z0-9_])/.exec(note)?.[1] ?? null;
}

// Whether a share run's output says the project now syncs with its vault
// (the line may be cut across the terminal's width).
export function saidShared(output: string): boolean {
  return /\bsyncs\s+with\b/i.test(output);
}

export function runningDialog(name: string): ShareDialog {
  return {
    title: `Sharing “${name}”`,
    lines: ["The share of this project is still going on."],
    actions: [
      { id: "stop", label: "Stop", danger: true },
      { id: "wait", label: "Keep waiting", primary: true, focus: true },
    ],
  };
}

export function noRepositoryDialog(name: string): ShareDialog {
  return {
    title: `Share “${name}” without an online repository?`,
    lines: [
      "Your team’s computers usually recognise a project by its online repository, for example on GitHub or GitLab. This folder has none.",
      "You can share it anyway: the app gives the folder a project id of its own and saves it in a small file in the folder. Another computer recognises the folder once its copy has that file too.",
      "Or put it into an online repository first. The Orchestrator can do that with you.",
    ],
    actions: [
      { id: "ask", label: "Ask the Orchestrator" },
      { id: "share", label: "Share this folder", primary: true, focus: true },
    ],
    cancel: "Not now",
  };
}

export function confirmDialog(name: string, team: string): ShareDialog {
  const t = team.trim() || "your team";
  return {
    title: `Share “${name}” with ${t}?`,
    lines: [
      `Your agents then share what they learn in this project with everyone in ${t}: short notes that each point to a file, a test, a commit or a link. Never your chats, what tools print or whole files.`,
      `${t} also sees which of your agents work here, what they are doing and the tasks they take on. Your code stays in your repository.`,
      "Next you confirm it once yourself, so Ondrel knows it was you and not an agent.",
    ],
    actions: [{ id: "share", label: "Share", primary: true, focus: true }],
    cancel: "Not now",
  };
}

export function repositoryDraft(root: string): string {
  return `Put the folder ${root} into a git repository with an online remote named origin, so I can share it with my team. Ask me where it should live first (for example GitHub or GitLab).`;
}

// Runs the flow to its end; answers what happened, for the caller and tests.
export async function shareFlow(
  p: ShareProject,
  d: ShareDeps,
): Promise<"running" | "stopped" | "consent" | "asked" | "cancelled" | "refused" | "started"> {
  const name = folderName(p.root);
  if (d.running(p.root)) {
    if ((await d.ask(runningDialog(name))) !== "stop") return "running";
    d.stopRun(p.root);
    return "stopped";
  }
  let recognised = true;
  try {
    recognised = await d.identity(p.root);
  } catch {
    recognised = true;
  }
  if (!recognised) {
    const pick = await d.ask(noRepositoryDialog(name));
    if (pick === "ask") {
      d.askOrchestrator(repositoryDraft(p.root));
      return "asked";
    }
    if (pick !== "share") return "cancelled";
  }
  const before = d.status();
  const epoch = d.epoch();
  if ((await d.ask(confirmDialog(name, before?.team ?? ""))) !== "share") return "cancelled";
  await d.refreshStatus().catch(() => undefined);
  const now = d.status();
  // An account seen since the dialog opened that is not the one seen then;
  // a computer now signed out is told as signed out.
  if (d.epoch() !== epoch && !(now?.ok && !now.connected)) {
    d.error("This computer is now signed in to another account. Check the project, then share it again.");
    return "refused";
  }
  if (!now || !now.ok) {
    d.error("Couldn't reach your account to check it. Try again later.");
    return "refused";
  }
  if (!now.connected) {
    d.error("This computer is signed out. Sign in, then share the project again.");
    return "refused";
  }
  if (!recognised) {
    try {
      await d.giveId(p.root);
    } catch (e) {
      d.error(giveIdRefusal(e instanceof Error ? e.message : String(e), name));
      return "refused";
    }
  }
  const key = d.waitingKey(p.root);
  if (key) {
    d.startConsent(p, key);
    return "consent";
  }
  d.startRun(p);
  return "started";
}
