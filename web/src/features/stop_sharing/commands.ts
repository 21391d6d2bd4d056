// The core's sharing commands.
import { type AnswerOf, command } from "../../core/ipc";

export const cloudUnlink = (cwd: string): Promise<AnswerOf<"cloud_unlink">> => command("cloud_unlink", { cwd });
export const shareIdentity = (root: string): Promise<boolean> => command("share_identity", { root });
export const shareGiveId = (root: string): Promise<null> => command("share_give_id", { root });
export const cloudVaultProof = (cwd: string): Promise<boolean> => command("cloud_vault_proof", { cwd, host: null });
