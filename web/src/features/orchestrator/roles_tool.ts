// `cloud_roles`: the worker roles as Settings › Roles holds them, and how
// many agent sessions each project runs now. Reads only.
type Obj = Record<string, unknown>;

export const OLD_ROLE_IDS: Record<string, string> = {
  coder: "developer",
  reviewer: "code_reviewer",
  docs: "technical_writer",
  release: "release_manager",
};

const NOTE =
  "Start a session with role (and model only to override the role's). The old ids (coder, reviewer, docs, release) still work and start the new role. There is no per-project limit: you decide how much runs at once, keeping this computer's memory in mind.";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The skill text's first sentence, white space made single.
export function firstSentence(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  const m = /^.*?[.!?](?=\s|$)/.exec(t);
  return m ? m[0] : t;
}

export function roleEntry(r: Obj): Obj {
  const id = str(r.id);
  const out: Obj = { id, name: str(r.name) || id, does: firstSentence(str(r.skill)), model: str(r.model) || "the agent's default" };
  if (str(r.agent)) out.agent = r.agent;
  if (str(r.source)) out.models_from = r.source === "ondrel" ? "Ondrel" : "own subscription";
  out.effort = str(r.effort) || "default";
  out.permission = str(r.permission) || "default";
  out.never_uses = strings(r.deny);
  out.ondrel_skills = strings(r.skills);
  out.rules = strings(r.rules);
  out.may_start_helpers = r.cloud === true;
  const p = r.profile && typeof r.profile === "object" ? (r.profile as Obj) : null;
  if (p) {
    const stages = strings(p.stages);
    out.stages = stages.length ? stages : "any";
    out.delivers = str(p.delivers);
    out.may_stop = p.may_stop === true;
  }
  const old = Object.entries(OLD_ROLE_IDS).find(([, now]) => now === id);
  if (old) out.old_id = old[0];
  return out;
}

export function rolesAnswer(roles: readonly Obj[], running: ReadonlyArray<{ project: string }>): Obj {
  const counts = new Map<string, number>();
  for (const s of running) counts.set(s.project, (counts.get(s.project) ?? 0) + 1);
  return {
    roles: roles.map(roleEntry),
    old_ids: { ...OLD_ROLE_IDS },
    running: [...counts].map(([project, sessions]) => ({ project, sessions })),
    note: NOTE,
  };
}
