// The core's sharing commands.
import { invoke } from "../../core/ipc";

export const cloudUnlink = (cwd: string): Promise<Record<string, unknown>> => invoke("cloud_unlink", { cwd });
export const shareIdentity = (root: string): Promise<boolean> => invoke("share_identity", { root });
export const shareGiveId = (root: string): Promise<null> => invoke("share_give_id", { root });
// The share run: a terminal in the folder where the companion tool connects
// it to the team and the person confirms the share.
export const spawnShare = (a: { id: string; cwd: string; cols: number; rows: number }): Promise<void> =>
  invoke("spawn_session", { ...a, kind: "shell", resume: false, cloudConnect: true, person: true });
