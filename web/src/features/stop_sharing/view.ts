// "Stop sharing…" in the cloud part of a project page's menu.
import type { ActionItem } from "../../ui/menu";
import { ask, toast } from "../../ui/toast";
import { queenFolder } from "../orchestrator/usage";
import { refreshQueenVault } from "../orchestrator/vault_view";
import { loadCloud, projectStatus, readComputerStatus, store, type Project } from "../tasks/store";
import * as commands from "./commands";
import { offersStopSharing, stopSharing, type FlowDeps } from "./flow";

const deps: FlowDeps = {
  ask: async (d) =>
    (await ask({ title: d.title, lines: d.lines, cancel: d.cancel, actions: [{ id: "stop", label: d.confirm, danger: true }] })) === "stop",
  unlink: commands.cloudUnlink,
  forget: (root) => store.cloud.delete(root),
  orchestratorFolder: queenFolder,
  refreshOrchestrator: () => refreshQueenVault(true),
  refresh: async (p) => {
    await readComputerStatus(true).catch(() => undefined);
    // A plain load begun meanwhile would hold the one load a folder may
    // have at a time: forgotten again, the forced read runs.
    store.cloud.delete(p.root);
    await loadCloud(p, true);
  },
  say: (s) => toast(s.text, s.error ? { error: true } : {}),
  warn: (text) => console.warn(text),
};

// The cloud part of the project page's menu: "Stop sharing…" for a shared
// project on this computer.
export function stopSharingMenuItems(p: Project): ActionItem[] {
  // A project never read is read now (at most once a minute).
  if (!store.cloud.has(p.root)) void loadCloud(p).catch(() => undefined);
  if (!offersStopSharing(p, projectStatus(p)?.project?.shared === true)) return [];
  return [{ label: "Stop sharing…", heading: "Cloud", run: () => void stopSharing(p, deps) }];
}
