// `cloud_resume_session`: a recently closed conversation reopened as a
// session in this app with its whole history, behind the shown view. A
// Orchestrator conversation's resume counts against its budget share.
import type { CallContext, ToolFn } from "./executor";
import { checkWorker, type RoleInfo } from "./tools";

type Obj = Record<string, unknown>;

export interface ClosedItem {
  id: string;
  cwd: string;
  name: string;
  // A conversation of a session that ran on a host, and its folder there.
  host?: string;
  rcwd?: string;
}

export interface ResumePort {
  // The closed conversation a text names (id, prefix, title or the
  // person's own name), looked up in the core when not listed.
  find(text: string): Promise<ClosedItem | null>;
  // A session's role id ("" for none), or null when the app has no such session.
  workerRole(id: string): string | null;
  roles(): Promise<RoleInfo[]>;
  reserve(conv: string): string;
  settle(reservation: string, key: string): void;
  release(key: string): void;
  uuid(): string;
  // Adds the record and resumes its conversation; false when it was not
  // started.
  resume(record: Obj): boolean;
  // Files the conversation in the named folder of its project, made when
  // missing.
  file(conversationId: string, cwd: string, folder: string): void;
}

export function makeResumeTool(p: ResumePort, conversationOf: (session: string | undefined) => string | null): ToolFn {
  return async (args: Obj, ctx: CallContext) => {
    const asked = typeof args.conversation === "string" ? args.conversation.trim() : "";
    const c = asked ? await p.find(asked) : null;
    if (!c) throw new Error(`No recently closed conversation "${asked}". See recently_closed in cloud_overview.`);
    await checkWorker(p.workerRole, p.roles, ctx);
    const id = p.uuid();
    const record: Obj = { id, name: [...c.name].slice(0, 48).join(""), kind: "agent", agent: "claude", cwd: c.cwd, claudeSessionId: c.id };
    if (c.host) {
      record.host = c.host;
      if (c.rcwd) record.rcwd = c.rcwd;
    }
    let reservation: string | null = null;
    if (ctx.worker) record.spawnedBy = ctx.worker;
    else if (ctx.fromQueen) {
      const conv = conversationOf(ctx.caller) ?? "cloud";
      record.ward = true;
      record.wardOf = conv;
      reservation = p.reserve(conv);
      p.settle(reservation, id);
    }
    let started = false;
    try {
      started = p.resume(record);
    } finally {
      if (reservation && !started) p.release(id);
    }
    if (!started) throw new Error(`${record.name as string} could not start, so nothing was started.`);
    const folder = typeof args.folder === "string" ? [...args.folder.trim()].slice(0, 48).join("").trim() : "";
    if (folder) p.file(c.id, c.cwd, folder);
    return { resumed: record.name, folder: folder || null };
  };
}
