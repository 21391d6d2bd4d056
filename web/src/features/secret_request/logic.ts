// The rules of secret requests that need no page: who is calling (the
// check the core asks for), the card's first choice, when Allow may be
// pressed, and the answer the card sends.
import type { AnswerOf } from "../../core/ipc";
import { agentName } from "../access/logic";
import { projectOf } from "../sessions/groups";

export type Scope = "once" | "session" | "project";
export type Source = "op" | "keychain" | "paste";

// A request as the core announces it.
export interface SecretRequest {
  id: number;
  session: string;
  kind: string;
  name: string;
  purpose: string;
  scope: Scope;
  label: string;
  project: string;
  host: string;
}

// Where a value can come from for one request.
export type SecretSources = AnswerOf<"secret_sources">;

// What the check reads of a session in the interface's table.
export interface SessionFacts {
  name: string;
  host?: string;
  cwd: string;
  agent?: string;
  // A shell session, not an agent program's.
  shell?: boolean;
  queen?: boolean;
  byQueen?: boolean;
  spawnedBy?: string;
  byAgent?: boolean;
  role?: string;
}

export interface CheckDeps {
  session: (id: string) => SessionFacts | undefined;
  // The project root the interface knows for a folder.
  projectOf: (folder: string) => string | undefined;
  // Throws when the caller may not use the cloud's tools.
  checkWorker: (id: string) => void;
}

export interface Facts {
  label: string;
  project: string;
  host: string;
  trusted: boolean;
  gone: string[];
}

export const NOT_OURS = "Your session is no longer one of this app's sessions. This call was refused.";

// The name of the program a session runs, as the card shows it.
export function agentProgram(s: SessionFacts | undefined): string {
  if (!s || s.shell) return "Shell";
  const id = s.agent ?? "";
  if (!id || id === "claude" || id === "claude-chat") return "Claude Code";
  return agentName(id);
}

export function roleRefusal(role: string | undefined): string {
  return `Your role (${role || "none"}) does not use the cloud's tools. Ask the Rovur on the bus.`;
}

// The project root the app files the folder under: the deepest one holding
// it, a worker's worktree beside it ("<root>-wt/…") included. A session on a
// host keeps this computer's folder of its project, so the host plays no
// part here.
export function projectRootOf(folder: string, projects: ReadonlyArray<Record<string, unknown>>): string | undefined {
  const roots = projects.flatMap((p) => (typeof p.root === "string" && p.root ? [{ root: p.root }] : []));
  return projectOf(folder, roots) ?? undefined;
}

// The project string of a session: its project root, with the host and a
// colon in front on a host.
export function projectString(s: SessionFacts, projectOf: CheckDeps["projectOf"]): string {
  const root = projectOf(s.cwd) ?? "";
  if (!root) return "";
  return s.host ? `${s.host}:${root}` : root;
}

// Trusted: every session from the caller up through its starters is known,
// no Orchestrator and not started by her, of the same project, and the chain
// ends at a session the person started.
export function trustedChain(caller: string, project: string, deps: Pick<CheckDeps, "session" | "projectOf">): boolean {
  if (!project) return false;
  const seen = new Set<string>();
  let id: string | undefined = caller;
  while (id !== undefined) {
    if (seen.has(id)) return false;
    seen.add(id);
    const s = deps.session(id);
    if (!s || s.queen || s.byQueen || projectString(s, deps.projectOf) !== project) return false;
    if (!s.spawnedBy) return !s.byAgent;
    id = s.spawnedBy;
  }
  return false;
}

// The answer to "secret-check"; throws the refusal sentence.
export function answerCheck(p: { session: string; kind: string; held: string[] }, deps: CheckDeps): Facts {
  const gone = p.held.filter((id) => !deps.session(id));
  if (p.kind === "queen") return { label: "Orchestrator", project: "", host: "", trusted: false, gone };
  deps.checkWorker(p.session);
  const s = deps.session(p.session);
  if (!s) throw new Error(NOT_OURS);
  const project = projectString(s, deps.projectOf);
  return { label: s.name, project, host: s.host ?? "", trusted: trustedChain(p.session, project, deps), gone };
}

// The card's state.
export interface Choice {
  scope: Scope;
  source: Source;
  reference: string;
  item: string;
  value: string;
}

export function initialChoice(r: SecretRequest, src: SecretSources): Choice {
  const scope: Scope = r.scope === "project" && !r.project ? "once" : r.scope;
  const kept = src.items.includes(r.name);
  const source: Source = src.keychain && kept ? "keychain" : src.op ? "op" : "paste";
  const item = kept ? r.name : (src.items[0] ?? "");
  return { scope, source, reference: "", item, value: "" };
}

function hasControl(s: string): boolean {
  for (const ch of s) {
    const c = ch.codePointAt(0)!;
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// "op://" and three non-empty parts; the first two without "/", the field
// keeps any further "/".
export function validReference(text: string): boolean {
  const t = text.trim();
  if ([...t].length > 512 || !t.startsWith("op://") || hasControl(t)) return false;
  const parts = t.slice(5).split("/");
  if (parts.length < 3) return false;
  return parts[0] !== "" && parts[1] !== "" && parts.slice(2).join("/") !== "";
}

export function allowEnabled(c: Choice, src: SecretSources): boolean {
  if (c.source === "op") return src.op && validReference(c.reference);
  if (c.source === "keychain") return src.keychain && src.items.includes(c.item);
  return [...c.value].length >= 4;
}

// A value typed for the project replaces one the project keeps already.
export function replacesKept(r: SecretRequest, c: Choice, src: SecretSources): boolean {
  return c.source === "paste" && c.scope === "project" && src.items.includes(r.name);
}

export interface Answer {
  allow: boolean;
  scope: Scope;
  source: string;
  reference: string;
  value: string;
  replace: boolean;
}

export function answerFor(r: SecretRequest, c: Choice, src: SecretSources, allowed: boolean): Answer {
  if (!allowed || !allowEnabled(c, src)) return { allow: false, scope: c.scope, source: "", reference: "", value: "", replace: false };
  return {
    allow: true,
    scope: c.scope,
    source: c.source,
    reference: c.source === "op" ? c.reference.trim() : c.source === "keychain" ? c.item : "",
    value: c.source === "paste" ? c.value : "",
    replace: replacesKept(r, c, src),
  };
}

export function denial(scope: Scope): Answer {
  return { allow: false, scope, source: "", reference: "", value: "", replace: false };
}

// Minutes a delivered value stays readable, as the card says it.
export function ttlMinutes(ttl: number): number {
  return Math.max(1, Math.round(ttl / 60));
}

export function readRequest(p: unknown): SecretRequest | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.id !== "number" || typeof o.name !== "string") return null;
  const s = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  const scope = s("scope");
  return {
    id: o.id,
    session: s("session"),
    kind: s("kind"),
    name: o.name,
    purpose: s("purpose"),
    scope: scope === "session" || scope === "project" ? scope : "once",
    label: s("label"),
    project: s("project"),
    host: s("host"),
  };
}
