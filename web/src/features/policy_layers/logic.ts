// What the rules editor says: the Cloud layer's lines, each rule's notes,
// the outcome of the last change, the recorded changes, and the rule a form
// sends.
type Obj = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const spaced = (s: string) => s.replace(/_/g, " ");

export const ANY_FOLDER =
  "A rule that matches in any folder has no fixed folder: while it is in force, no project or personal rule may include, pin or mark files outdated. Rules that exclude, redact or limit still work.";

export const ACTIONS: Array<[string, string]> = [
  ["exclude", "Exclude: keep it out of the context"],
  ["redact", "Redact: hide secrets in it"],
  ["include", "Include: always add it"],
  ["pin", "Pin: keep it in view"],
  ["mark_outdated", "Mark outdated"],
  ["audit", "Audit: record each use"],
];

export function rulesOf(layer: unknown): Obj[] {
  const r = obj(layer).rules;
  return Array.isArray(r) ? (r.filter((x) => x && typeof x === "object") as Obj[]) : [];
}

export function anyDepth(cloud: Obj): boolean {
  return str(cloud.state) !== "none" && rulesOf(cloud).some((r) => r.any_depth === true);
}

// The notice above the Cloud rules, when the Cloud is not settled.
export function cloudNotice(cloud: Obj): { tone: "info" | "warn"; title: string; body: string } | null {
  const state = str(cloud.state);
  if (state === "offline_last_known")
    return {
      tone: "info",
      title: "Cloud is not reachable right now.",
      body: `The last Cloud rules${str(cloud.last_pull_at) ? ` (from ${str(cloud.last_pull_at)})` : ""} stay in force. Rules they cover cannot be changed until Cloud answers again; everything else can.`,
    };
  if (state === "invalid")
    return {
      tone: "warn",
      title: "The Cloud rules could not be verified.",
      body: `${str(cloud.error) ? `${str(cloud.error)}. ` : ""}The last rules stay in force. Rules they cover cannot be changed until a verified policy arrives.`,
    };
  return null;
}

export function cloudEmpty(cloud: Obj | null): boolean {
  return !cloud || str(cloud.state) === "none" || (!str(cloud.state) && !Array.isArray(cloud.rules));
}

export function cloudLine(cloud: Obj): string {
  const state = str(cloud.state);
  const parts: string[] = [];
  const word = { in_force: "In force", offline_last_known: "Last known", invalid: "Not verified" }[state];
  if (word) parts.push(word);
  if (str(cloud.signature) === "verified")
    parts.push(`signed${cloud.key_id != null && cloud.key_id !== "" ? ` by key ${String(cloud.key_id)}` : ""}`);
  if (str(cloud.issued_at)) parts.push(`issued ${str(cloud.issued_at).slice(0, 10)}`);
  parts.push("No local rule can loosen these.");
  if (cloud.covers_everything === true) parts.push("They cover every file of the project.");
  if (anyDepth(cloud)) parts.push(ANY_FOLDER);
  return parts.join(" · ");
}

const PARAMS = ["view", "limit", "max_tokens"];

// A rule's action (with its first parameter when it has a match) and match.
export function actionAndMatch(r: Obj): { action: string; match: string } {
  const params = obj(r.action_params);
  const hasMatch = typeof r.match === "string";
  const first = PARAMS.find((k) => params[k] !== undefined && params[k] !== null);
  const action = spaced(str(r.action)) + (hasMatch && first ? ` ${String(params[first])}` : "");
  const match = hasMatch ? str(r.match) : Object.values(params).map(String).join(", ");
  return { action, match };
}

export function cloudRuleNotes(r: Obj, cloud: Obj): string[] {
  const origin = obj(r.origin);
  const vault = str(origin.vault) || str(cloud.vault);
  const version = origin.version ?? cloud.version;
  const notes: string[] = [];
  if (r.locked === true) notes.push("Locked");
  notes.push(
    `from ${vault ? `vault ${vault}` : "organization"}${version != null && version !== "" ? ` · version ${String(version)}` : ""}`,
  );
  if (r.any_depth === true) notes.push("matches in any folder");
  if (str(r.condition)) notes.push(`when ${str(r.condition)}`);
  if (str(r.reason)) notes.push(str(r.reason));
  return notes;
}

const LEVEL_NAMES: Record<string, string> = {
  security_default: "security default",
  default: "default",
  project: "this project",
  personal: "yours",
};

export function ruleNotes(r: Obj): string[] {
  const level = str(obj(r.origin).level);
  const notes: string[] = [];
  if (level) notes.push(LEVEL_NAMES[level] ?? spaced(level));
  if (r.locked === true) notes.push("Locked");
  if (r.waits_for_cloud === true) notes.push("Waits for Cloud");
  if (str(r.condition)) notes.push(`when ${str(r.condition)}`);
  if (str(r.reason)) notes.push(str(r.reason));
  return notes;
}

export function layerDamaged(layer: Obj): boolean {
  return layer.damaged === true || (layer.exists === true && !str(layer.revision));
}

export function damagedLine(layer: Obj): string {
  return `The rules file cannot be read${str(layer.error) ? ` (${str(layer.error)})` : ""}. Nothing here can be changed until it is fixed.`;
}

export function canAdd(layer: Obj, canChange: boolean): boolean {
  return canChange && layer.editable === true && !layerDamaged(layer) && !!str(layer.revision);
}

export function canEdit(layer: Obj, r: Obj, canChange: boolean): boolean {
  return canAdd(layer, canChange) && r.locked !== true && r.editable !== false && r.waits_for_cloud !== true;
}

export function ruleName(r: Obj): string {
  if (str(r.name)) return str(r.name);
  const id = str(r.id);
  return id.includes(":") ? id.slice(id.indexOf(":") + 1) : id;
}

// The outcome line of the last change: a rejection is a sentence.
export type Outcome = { rejected: string } | { answer: Obj };

export function outcomeText(o: Outcome, cloudShowsAnyFolder: boolean): { title: string; lines: string[] } {
  if ("rejected" in o) return { title: "Not changed", lines: [o.rejected] };
  const a = o.answer;
  if (a.unconfirmed === true || a.applied === null || a.applied === undefined)
    return { title: "Not confirmed", lines: ["Ondrel took the change but did not answer.", "Check the list below before you try again."] };
  if (a.applied === false) {
    const lines = [str(obj(a.refused).message) || "Ondrel refused the change."];
    if (str(a.hint) && !cloudShowsAnyFolder) lines.push(str(a.hint));
    return { title: "Not changed", lines };
  }
  const verb = { add: "Added", edit: "Changed", remove: "Removed" }[str(a.op)] ?? "Changed";
  const id = str(a.rule_id);
  let what = "the rule";
  if (id) {
    const name = id.includes(":") ? id.slice(id.indexOf(":") + 1) : id;
    const level = ["project", "personal"].find((l) => id.startsWith(`${l}:`));
    what = level ? `${level} rule ${name}` : `rule ${name}`;
  }
  return { title: "Saved", lines: [`${verb} ${what}; recorded in the audit log.`] };
}

// The count is shown only once the changes were listed.
export function historyTitle(h: Obj | null): string {
  if (h?.available !== true) return "Changes";
  const doc = obj(h.doc);
  const entries = Array.isArray(doc.entries) ? doc.entries : [];
  const total = typeof doc.total === "number" ? doc.total : entries.length;
  return `Changes (${total})`;
}

export function historyEntry(e: Obj): { op: string; name: string; notes: string[] } {
  const op = { add: "Added", edit: "Changed", remove: "Removed" }[str(e.op)] ?? spaced(str(e.op));
  const id = str(e.rule_id);
  let name = id.includes(":") ? id.slice(id.indexOf(":") + 1) : id;
  // A Cloud rule's id may end in its index: the name is without it.
  if (id.startsWith("cloud:")) name = spaced(name.replace(/\[\d+\]$/, ""));
  const level = str(e.level);
  const notes = [
    ({ cloud: "Cloud rules", project: "project rules", personal: "personal rules" } as Record<string, string>)[level] ?? level,
  ];
  if (str(e.actor)) notes.push(`by ${str(e.actor)}`);
  const at = str(e.at);
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(at);
  if (at) notes.push(m ? `${m[1]} ${m[2]} UTC` : at);
  return { op, name, notes: notes.filter(Boolean) };
}

export const NO_CHANGES = "No changes yet. Each change is recorded here and in the audit log with who made it, when and in which layer.";

// The rule a form sends: trimmed fields, and on an edit what the rule keeps.
export function formRule(op: "add" | "edit", f: { name: string; match: string; action: string; reason: string }, old: Obj | null): Obj {
  const rule: Obj = { name: f.name.trim(), match: f.match.trim(), action: f.action.trim() };
  if (f.reason.trim()) rule.reason = f.reason.trim();
  if (op === "edit" && old) {
    rule.id = old.id;
    if (str(old.action) === rule.action && old.action_params !== undefined) rule.action_params = old.action_params;
    if (old.condition !== undefined) rule.condition = old.condition;
    if (old.condition_params !== undefined) rule.condition_params = old.condition_params;
  }
  return rule;
}

// A rejected call counts as an answer that is not available.
export function readAnswer(p: Promise<Obj>): Promise<Obj> {
  return p.then(
    (v) => (v && typeof v === "object" ? v : { available: false, why: "Ondrel did not answer." }),
    (e: unknown) => ({ available: false, why: e instanceof Error ? e.message : String(e) }),
  );
}

// ------------------------------------------------------------------ the read-only list

const SOURCES: Record<string, string> = { security_default: "always on", default: "default", project: "this project" };

export function listRow(r: Obj): { action: string; match: string; name: string; notes: string[] } {
  const params = obj(r.action_params);
  const p = params.view ?? params.limit;
  const notes: string[] = [];
  const source = str(r.source);
  // Only the table's own words are renamed; "constructor" is a word like any other.
  if (source) notes.push(Object.hasOwn(SOURCES, source) ? SOURCES[source]! : source);
  if (r.overridable === false) notes.push("fixed");
  if (str(r.condition)) notes.push(`when ${str(r.condition)}`);
  if (str(r.reason)) notes.push(str(r.reason));
  return {
    action: spaced(str(r.action)) + (p !== undefined && p !== null ? ` ${String(p)}` : ""),
    match: str(r.match),
    name: str(r.name),
    notes,
  };
}

export function packLine(doc: Obj): string | null {
  if (str(doc.pack_error)) return `Could not be resolved: ${str(doc.pack_error)}. Ondrel denies until it is fixed.`;
  const pack = obj(doc.pack);
  if (!Object.keys(pack).length) return null;
  const parts: string[] = [];
  if (str(pack.default_read_mode)) parts.push(`Reads as ${str(pack.default_read_mode)}`);
  const deny = Array.isArray(pack.deny_tools) ? pack.deny_tools.filter((t): t is string => typeof t === "string") : [];
  if (deny.length) parts.push(`denies ${deny.join(", ")}`);
  if (typeof pack.max_context_tokens === "number") parts.push(`at most ${pack.max_context_tokens.toLocaleString("en-US")} tokens`);
  if (typeof pack.audit_retention_days === "number") parts.push(`audit kept ${pack.audit_retention_days} days`);
  return parts.join(" · ");
}

export const LIST_UPDATE = "Update to Ondrel 3.12.6 or newer to see the project's policies here.";
