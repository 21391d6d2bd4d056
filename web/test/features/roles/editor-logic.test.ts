import { describe, expect, it } from "vitest";

import type { Catalog } from "../../../src/features/access/models-logic";
import {
  applyChange,
  changeRefusal,
  findRole,
  formOf,
  idFromName,
  newRole,
  pickers,
  roleOf,
  splitList,
  withinLimit,
  type Role,
} from "../../../src/features/roles/editor-logic";
import type { RolesRegistry } from "../../../src/features/roles/logic";

const role = (id: string, more: Partial<Role> = {}): Role => ({ ...newRole(), id, name: id.toUpperCase(), ...more });
const reg = (...roles: Role[]): RolesRegistry => ({ roles, limit: 6, version: 6, enforce_rights: true, share_builds: true });

describe("the role form", () => {
  it("splits tools and skills at commas and rules at lines, and sends agent and source only when chosen", () => {
    expect(splitList(" Bash(git *) , ,Read,", "comma")).toEqual(["Bash(git *)", "Read"]);
    expect(splitList("one\r\n\n  two  \n", "line")).toEqual(["one", "two"]);
    const base = role("tester", {
      profile: { stages: ["test"], delivers: "tests", read: [], write: ["tests"], deny_write: [], may_stop: false, availability: "now" },
      needs_shell: true,
      agent: "gemini",
    });
    const f = { ...formOf(base), allow: "Read, Edit", rules: "a\nb", agent: "", source: "ondrel", permission: "" };
    const out = roleOf(f, base, ["tester"]);
    expect(out).toMatchObject({
      id: "tester",
      allow: ["Read", "Edit"],
      rules: ["a", "b"],
      source: "ondrel",
      permission: "default",
      needs_shell: true,
    });
    expect(out.profile).toEqual(base.profile);
    expect(out).not.toHaveProperty("agent");
    expect(roleOf({ ...f, source: "" }, base, [])).not.toHaveProperty("source");
  });

  it("makes a new role's id from its name, unique in the registry", () => {
    expect(idFromName("Release Checker", [])).toBe("release_checker");
    expect(idFromName("Café QA!", [])).toBe("cafe_qa");
    expect(idFromName("tester", ["tester", "tester_2"])).toBe("tester_3");
    expect(idFromName("   ", [])).toBe("role");
    expect(idFromName("x".repeat(40), ["x".repeat(32)])).toBe("x".repeat(30) + "_2");
    expect(roleOf({ ...formOf(newRole()), name: "Builder" }, newRole(), ["builder"]).id).toBe("builder_2");
    expect(newRole()).toMatchObject({ model: "sonnet", effort: "medium", permission: "default", skills: ["ondrel"], cloud: false });
  });

  it.each([
    ["name", "n".repeat(40), "n".repeat(32)],
    ["name", "🙂".repeat(33), "🙂".repeat(32)],
    ["skill", "s".repeat(8001), "s".repeat(8000)],
    ["model", "m".repeat(70), "m".repeat(64)],
    ["rules", "r".repeat(9000), "r".repeat(9000)],
  ] as const)("lets the %s field hold only as many characters as it allows", (key, typed, kept) => {
    expect(withinLimit(key, typed)).toBe(kept);
    expect(withinLimit(key, kept)).toBe(kept);
  });

  it("finds a role by its id or by the short name of a built-in one", () => {
    const roles = [role("developer"), role("tester")];
    expect(findRole(roles, " tester ")?.id).toBe("tester");
    expect(findRole(roles, "coder")?.id).toBe("developer");
    expect(findRole(roles, "TESTER")).toBeNull();
    expect(findRole(roles, "")).toBeNull();
  });
});

describe("saving one change onto the registry on disk", () => {
  it("keeps what was saved elsewhere meanwhile", () => {
    // The page loaded [a, b]; meanwhile c was added and b changed elsewhere.
    const disk = reg(role("a"), role("b", { model: "opus" }), role("c"));
    const edited = applyChange(disk, { kind: "put", was: "a", role: role("a", { name: "Alpha" }) });
    expect(edited.roles.map((r) => [r.id, r.name, r.model])).toEqual([
      ["a", "Alpha", "sonnet"],
      ["b", "B", "opus"],
      ["c", "C", "sonnet"],
    ]);
    expect(applyChange(disk, { kind: "put", was: null, role: role("d") }).roles.map((r) => r.id)).toEqual(["a", "b", "c", "d"]);
    // Removed elsewhere while it was being edited: saved again, at the end.
    expect(applyChange(reg(role("b")), { kind: "put", was: "a", role: role("a") }).roles.map((r) => r.id)).toEqual(["b", "a"]);
    expect(applyChange(disk, { kind: "remove", id: "b" }).roles.map((r) => r.id)).toEqual(["a", "c"]);
    expect([0, 51, 7.4].map((limit) => applyChange(disk, { kind: "limit", limit }).limit)).toEqual([1, 50, 7]);
  });

  it("refuses the last role's removal and a 41st role before asking the core", () => {
    expect(changeRefusal(reg(role("a")), { kind: "remove", id: "a" })).toBe("Keep at least one role.");
    const forty = reg(...Array.from({ length: 40 }, (_, i) => role(`r${i}`)));
    expect(changeRefusal(forty, { kind: "put", was: null, role: role("x") })).toBe("At most 40 roles.");
    expect(changeRefusal(forty, { kind: "put", was: "r1", role: role("r1") })).toBeNull();
  });
});

describe("the editor's model pickers", () => {
  const catalog: Catalog = {
    models: [{ id: "kimi-k2", name: "Kimi K2", vendor: "Moonshot", origin_country: "CN", hosts: [] }],
    ready: true,
    paths: { claude: true, openai: false },
  };
  const base = { catalog, ready: true, source: "", model: "sonnet", claudeAgent: true, globalBalance: false };

  it("offers the own aliases, and Ondrel's models while they are usable", () => {
    const p = pickers(base);
    expect(p.models.map((m) => m.value)).toEqual(["opus", "sonnet", "haiku", "fable", "kimi-k2"]);
    expect(p.models.find((m) => m.value === "opus")?.heading).toBe("Your subscription");
    expect(p.models.find((m) => m.value === "kimi-k2")).toMatchObject({ heading: "Ondrel models", label: "Kimi K2" });
    expect(p.sources?.map((s) => s.label)).toEqual(["Default (Your subscription)", "Your subscription", "Ondrel models"]);
    const none = pickers({ ...base, catalog: { ...catalog, models: [] } });
    expect(none.sources).toBeNull();
    expect(none.models.map((m) => m.value)).toEqual(["opus", "sonnet", "haiku", "fable"]);
    // No model: the agent's default is added after the groups.
    expect(pickers({ ...base, model: "" }).models.at(-1)).toEqual({ value: "", label: "Agent default" });
  });

  it("disables Ondrel's side with its note for an agent it is not open to", () => {
    const p = pickers({ ...base, claudeAgent: false });
    expect(p.note).toBe("Ondrel models are not available for this agent yet.");
    expect(p.sources?.[2]).toMatchObject({ value: "ondrel", disabled: true });
    expect(p.models.find((m) => m.value === "kimi-k2")?.disabled).toBe(true);
  });

  it("offers only Ondrel's models on its side, keeping a model it no longer offers", () => {
    expect(pickers({ ...base, source: "ondrel", model: "" })).toMatchObject({ model: "kimi-k2", models: [{ value: "kimi-k2" }] });
    const gone = pickers({ ...base, source: "ondrel", model: "old-model" });
    expect(gone.model).toBe("old-model");
    expect(gone.models.map((m) => m.label)).toEqual(["Kimi K2", "old-model (not offered now)"]);
    // The global choice of the balance puts a role without a source there.
    expect(pickers({ ...base, model: "", globalBalance: true }).sources?.[0]?.label).toBe("Default (Ondrel models)");
    // A role that runs on an Ondrel model shows "Models from" even when they are not usable now.
    expect(pickers({ ...base, source: "ondrel", ready: false, model: "kimi-k2" }).sources).not.toBeNull();
  });
});
