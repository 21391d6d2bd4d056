// The Orchestrator's `cloud_post`: the person's message to a project's
// vault bus, sent by Ondrel on the computer the project runs on. The answer
// says whether the message leaves that machine; it never claims delivery.
import { rawErrorText } from "../../core/errors";
import type { TeamAnswer } from "./commands";
import { refusalText, vaultOf, type PostProject, type ProjectCloud } from "./logic";

export { refusalText, vaultOf, type PostProject, type ProjectCloud };

type Obj = Record<string, unknown>;

export function readPostArgs(args: Obj): { text: string; kind: string } {
  const text = typeof args.text === "string" ? args.text.trim() : "";
  if (!text) throw new Error("The message is empty.");
  // "question" when no kind is given; a kind given blank is no kind at all.
  const kind = args.kind === undefined || args.kind === null ? "question" : String(args.kind).trim().toLowerCase();
  if (kind !== "question" && kind !== "progress") throw new Error("kind is question or progress.");
  return { text, kind };
}

export function postAnswer(vault: string, machine: string, cloud: { state: string; reason: string | null } | null): Obj {
  const out: Obj = {
    vault: `#${vault}`,
    machine,
    // The reason only where the state has one.
    cloud: cloud && (cloud.reason !== null ? { state: cloud.state, reason: cloud.reason } : { state: cloud.state }),
    leaves_machine: cloud ? cloud.state === "queued" && cloud.reason !== "awaiting_cloud" : null,
  };
  if (!cloud) out.note = "This Ondrel does not say whether the message leaves the machine.";
  else if (cloud.reason === "awaiting_cloud")
    out.note = "Not delivered yet: your team has not received it. The message is kept on this computer.";
  return out;
}

export interface PostDeps {
  // The project a project argument names; throws its own sentence.
  project(arg: unknown): PostProject;
  status(p: PostProject): ProjectCloud | null;
  loadStatus(p: PostProject): Promise<void>;
  sameAccount(account: string): boolean;
  // The project a team address is reached through (the first linked to it):
  // its folder there and its host, null for this computer.
  link(address: string): { root: string; host: string | null } | null;
  post(args: {
    address: string;
    message: string;
    category: string;
    projectRoot: string;
    session: string;
    thread: null;
    host: string | null;
  }): Promise<TeamAnswer>;
  notice(text: string): void;
  // The label a host is shown by.
  hostLabel(alias: string): string;
  // Told after a post was taken: keeps its echo for the Messages view and
  // gives the echo's cloud state.
  posted(a: TeamAnswer, message: string, address: string, category: string): { state: string; reason: string | null } | null;
}

export function makePostTool(d: PostDeps): (args: Obj, ctx: { caller?: string }) => Promise<Obj> {
  return async (args, ctx) => {
    const p = d.project(args.project);
    const { text, kind } = readPostArgs(args);
    if (!d.status(p)) await d.loadStatus(p);
    const vault = vaultOf(d.status(p), d.sameAccount);
    if (!vault) throw new Error(`${p.name} is not shared with a vault, so it has no vault bus.`);
    const address = `#${vault}`;
    const via = d.link(address);
    if (!via) {
      d.notice("No project here is linked to this vault.");
      throw new Error("Ondrel did not take the message.");
    }
    let a: TeamAnswer;
    try {
      a = await d.post({
        address,
        message: text,
        category: kind,
        projectRoot: via.root,
        session: ctx.caller ?? "",
        thread: null,
        host: via.host,
      });
    } catch (err) {
      // A call the core did not take is a failed answer with its own text.
      a = { ok: false, error: rawErrorText(err) };
    }
    if (a.ok !== true) {
      d.notice(refusalText(a));
      throw new Error("Ondrel did not take the message.");
    }
    const cloud = d.posted(a, text, address, kind);
    return postAnswer(vault, via.host ? d.hostLabel(via.host) : "this computer", cloud);
  };
}
