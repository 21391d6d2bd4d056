// The worktree a closed session worked in, given back.
import { toast } from "../../ui/toast";
import { sessionShortName } from "../lookup/names";
import * as commands from "./commands";

// A closed session that worked on a branch gives its worktree back once its
// program has ended; one kept (unmerged or changed work) is said so.
export async function closeWorktree(rec: Record<string, unknown>, ended: Promise<unknown>): Promise<void> {
  if (typeof rec.branch !== "string" || !rec.branch || typeof rec.id !== "string") return;
  const host = typeof rec.host === "string" && rec.host ? rec.host : undefined;
  const folder = host && typeof rec.rcwd === "string" && rec.rcwd ? rec.rcwd : rec.cwd;
  if (typeof folder !== "string" || !folder) return;
  await ended.catch(() => undefined);
  const out = await commands.worktreeClose(folder, rec.id, host).catch(() => null);
  if (out && !out.removed && out.kept) {
    const name = sessionShortName(typeof rec.name === "string" ? rec.name : "The session");
    toast(`${name} closed. Its worktree ${folder} was kept: ${out.kept}.`);
  }
}
