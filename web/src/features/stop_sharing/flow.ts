// "Stop sharing…" for a shared project on this computer: the dialog, the
// core's `cloud_unlink`, fresh statuses afterwards and one message.
import type { AnswerOf } from "../../core/ipc";
import { stopSharingDialog, unlinkMessage, type Said } from "./logic";

export interface SharedProject {
  root: string;
  name: string;
  host: string | null;
}

export interface FlowDeps {
  ask: (d: ReturnType<typeof stopSharingDialog>) => Promise<boolean>;
  unlink: (cwd: string) => Promise<AnswerOf<"cloud_unlink">>;
  // Forgets the project's cached cloud status.
  forget: (root: string) => void;
  orchestratorFolder: () => Promise<string>;
  refreshOrchestrator: () => Promise<void>;
  // The computer's status, then the project's status and tasks, all forced.
  refresh: (p: SharedProject) => Promise<void>;
  say: (s: Said) => void;
  warn: (text: string) => void;
}

export function offersStopSharing(p: SharedProject, shared: boolean): boolean {
  return shared && !p.host;
}

export async function stopSharing(p: SharedProject, d: FlowDeps): Promise<Said | null> {
  if (!(await d.ask(stopSharingDialog(p.name)))) return null;
  let a: Record<string, unknown>;
  try {
    a = await d.unlink(p.root);
  } catch (e) {
    a = { ok: false, unknown: true, error: e instanceof Error ? e.message : String(e) };
  }
  d.forget(p.root);
  if ((await d.orchestratorFolder().catch(() => "")) === p.root) await d.refreshOrchestrator().catch(() => undefined);
  await d.refresh(p).catch(() => undefined);
  const said = unlinkMessage(a, p.name);
  if (said.detail) d.warn(`cloud.unlink: ${said.detail}`);
  d.say(said);
  return said;
}
