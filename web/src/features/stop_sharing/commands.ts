// The core's sharing commands.
import { invoke } from "../../core/ipc";

export const cloudUnlink = (cwd: string): Promise<Record<string, unknown>> => invoke("cloud_unlink", { cwd });
export const shareIdentity = (root: string): Promise<boolean> => invoke("share_identity", { root });
export const shareGiveId = (root: string): Promise<null> => invoke("share_give_id", { root });
