// The role editor's decisions, without the page: a new role, the form's
// fields turned into a role, a change laid onto the registry as it is on
// disk now, and the catalog side of the model pickers.
import { ALIASES, aliasLabel, OWN_LABEL, ondrelNote, usable, type Catalog } from "../access/models-logic";
import type { RolesRegistry } from "./logic";

export type Role = RolesRegistry["roles"][number];

export const ROLES_MAX = 40;
export const ONDREL_LABEL = "Ondrel models";

export const EFFORTS = ["", "low", "medium", "high", "xhigh", "max"] as const;
export const PERMISSIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "default", label: "Asks as usual" },
  { value: "acceptEdits", label: "Accepts edits" },
  { value: "plan", label: "Plans, changes nothing" },
  { value: "auto", label: "Decides when to ask" },
  { value: "dontAsk", label: "Never asks" },
];

// Before the core's first answer the page holds no roles.
export const EMPTY_REGISTRY: RolesRegistry = { roles: [], limit: 6, version: 0, enforce_rights: true, share_builds: true };

// The names a built-in role also answers to: a session or the Orchestrator
// naming the short id reaches the role of the long one.
const ALIAS_OF: Record<string, string> = {
  developer: "coder",
  code_reviewer: "reviewer",
  technical_writer: "docs",
  release_manager: "release",
};

export function aliasOf(id: string): string | null {
  return ALIAS_OF[id] ?? null;
}

// An id made from a name: lower-case letters, digits, "-" and "_", at most
// 32 bytes, and not one the registry holds already.
export function idFromName(name: string, taken: readonly string[]): string {
  const base =
    name
      .normalize("NFKD")
      .toLowerCase()
      .replace(/[^a-z0-9_-]+/g, "_")
      .replace(/^[_-]+|[_-]+$/g, "")
      .slice(0, 32) || "role";
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) {
    const id = `${base.slice(0, 32 - String(n).length - 1)}_${n}`;
    if (!taken.includes(id)) return id;
  }
}

export function newRole(): Role {
  return {
    id: "",
    name: "",
    skill: "",
    model: "sonnet",
    effort: "medium",
    permission: "default",
    allow: [],
    deny: [],
    skills: ["ondrel"],
    rules: [],
    cloud: false,
  };
}

// The list fields: allow, deny and skills at commas, rules at line breaks;
// each entry trimmed, the empty ones dropped.
export function splitList(text: string, by: "comma" | "line"): string[] {
  return text
    .split(by === "comma" ? "," : /\r?\n/)
    .map((s) => s.trim())
    .filter(Boolean);
}

export function joinList(list: readonly string[], by: "comma" | "line"): string {
  return list.join(by === "comma" ? ", " : "\n");
}

// How many characters the editor lets the person type into a field. The
// core's own checks on save stay as they are.
const FIELD_MAX: Partial<Record<keyof RoleForm, number>> = { name: 32, skill: 8000, model: 64 };

// The typed text cut to its field's length, counted in characters (an
// emoji is never cut in two).
export function withinLimit(key: keyof RoleForm, text: string): string {
  const max = FIELD_MAX[key];
  if (max === undefined || text.length <= max) return text;
  const chars = [...text];
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

// What the form holds, as text.
export interface RoleForm {
  name: string;
  id: string;
  skill: string;
  model: string;
  effort: string;
  permission: string;
  allow: string;
  deny: string;
  skills: string;
  rules: string;
  cloud: boolean;
  agent: string;
  source: string;
}

export function formOf(r: Role): RoleForm {
  return {
    name: r.name,
    id: r.id,
    skill: r.skill,
    model: r.model,
    effort: r.effort,
    permission: r.permission || "default",
    allow: joinList(r.allow, "comma"),
    deny: joinList(r.deny, "comma"),
    skills: joinList(r.skills, "comma"),
    rules: joinList(r.rules, "line"),
    cloud: r.cloud,
    agent: r.agent ?? "",
    source: r.source ?? "",
  };
}

// The role the form makes, over the role it edits (which keeps what the
// form does not show: its rights and whether it needs a shell). `agent`
// and `source` go only when chosen.
export function roleOf(f: RoleForm, base: Role, taken: readonly string[]): Role {
  const out: Role = {
    ...base,
    id: f.id.trim() || idFromName(f.name, taken),
    name: f.name,
    skill: f.skill,
    model: f.model,
    effort: f.effort,
    permission: f.permission || "default",
    allow: splitList(f.allow, "comma"),
    deny: splitList(f.deny, "comma"),
    skills: splitList(f.skills, "comma"),
    rules: splitList(f.rules, "line"),
    cloud: f.cloud,
  };
  delete out.agent;
  delete out.source;
  if (f.agent.trim()) out.agent = f.agent.trim();
  if (f.source === "own" || f.source === "ondrel") out.source = f.source;
  return out;
}

// One change of the person's: a role saved (`was` is the id it had, null
// for a new one), a role removed, or the limit set.
export type RoleChange =
  { kind: "put"; was: string | null; role: Role } | { kind: "remove"; id: string } | { kind: "limit"; limit: number };

// The change laid onto the registry as it is on disk now, so that what
// another window or the Orchestrator saved meanwhile stays. A role edited
// in place keeps its place; a new one goes last; one removed elsewhere
// meanwhile is added again at the end.
export function applyChange(fresh: RolesRegistry, change: RoleChange): RolesRegistry {
  const roles = [...fresh.roles];
  if (change.kind === "limit") return { ...fresh, limit: Math.min(50, Math.max(1, Math.round(change.limit) || 1)) };
  if (change.kind === "remove") return { ...fresh, roles: roles.filter((r) => r.id !== change.id) };
  const at = change.was === null ? -1 : roles.findIndex((r) => r.id === change.was);
  if (at >= 0) roles[at] = change.role;
  else roles.push(change.role);
  return { ...fresh, roles };
}

// Why a change cannot be made before the core is asked.
export function changeRefusal(fresh: RolesRegistry, change: RoleChange): string | null {
  if (change.kind === "remove" && fresh.roles.length <= 1 && fresh.roles[0]?.id === change.id) return "Keep at least one role.";
  if (change.kind === "put" && change.was === null && fresh.roles.length >= ROLES_MAX) return "At most 40 roles.";
  return null;
}

// ---- the catalog side of the editor

export interface ModelChoice {
  value: string;
  label: string;
  heading?: string;
  note?: string;
  disabled?: boolean;
}

export interface Pickers {
  // "Models from", or null when it is not shown.
  sources: ModelChoice[] | null;
  // The note under "Models from".
  note: string | null;
  models: ModelChoice[];
  // The model the select shows.
  model: string;
}

const isAlias = (m: string) => (ALIASES as readonly string[]).includes(m.trim());

// The model groups and the "Models from" choice for a role: the person's
// own aliases always; Ondrel's models while they are usable, disabled
// (with the note) when they are not open to the role's agent. On Ondrel's
// side the select offers only its models, and a model not among them is
// kept as "(not offered now)".
export function pickers(o: {
  catalog: Catalog;
  ready: boolean;
  source: string;
  model: string;
  claudeAgent: boolean;
  globalBalance: boolean;
}): Pickers {
  const { catalog: c } = o;
  const model = o.model.trim();
  const canUse = usable(c, o.ready);
  const note = ondrelNote(c, o.ready, o.claudeAgent);
  const storeModel = c.models.some((m) => m.id === model);
  const onOndrel = o.source === "ondrel" || (o.source === "" && storeModel);
  const own: ModelChoice[] = ALIASES.map((a, i) => ({ value: a, label: aliasLabel(a), ...(i === 0 ? { heading: OWN_LABEL } : {}) }));
  const ondrel: ModelChoice[] = canUse
    ? c.models.map((m, i) => ({
        value: m.id,
        label: m.name,
        ...(i === 0 ? { heading: ONDREL_LABEL } : {}),
        ...(note ? { disabled: true } : {}),
      }))
    : [];
  const sources =
    canUse || onOndrel
      ? [
          { value: "", label: `Default (${o.globalBalance ? ONDREL_LABEL : OWN_LABEL})` },
          { value: "own", label: OWN_LABEL },
          { value: "ondrel", label: ONDREL_LABEL, ...(note ? { disabled: true } : {}) },
        ]
      : null;
  const ondrelSide =
    canUse &&
    (o.source === "ondrel" || (o.source === "" && o.globalBalance)) &&
    (model === "" || storeModel || (o.source === "ondrel" && !isAlias(model)));
  let models: ModelChoice[];
  let value: string;
  if (ondrelSide) {
    models = ondrel.map((m) => ({ ...m }));
    value = model || (note ? "" : (ondrel[0]?.value ?? ""));
  } else {
    models = [...own, ...ondrel];
    value = model;
  }
  if (!models.some((m) => m.value === value)) models.push({ value, label: value ? `${value} (not offered now)` : "Agent default" });
  return { sources, note: sources ? note : null, models, model: value };
}

// The role a session names: by its id, else by the id its short name
// stands for.
export function findRole(roles: readonly Role[], name: string): Role | null {
  const n = name.trim();
  if (!n) return null;
  const long = Object.entries(ALIAS_OF).find(([, short]) => short === n)?.[0];
  return roles.find((r) => r.id === n) ?? (long ? roles.find((r) => r.id === long) : undefined) ?? null;
}
