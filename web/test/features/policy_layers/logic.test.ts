import { describe, expect, it } from "vitest";
import {
  ANY_FOLDER,
  actionAndMatch,
  canEdit,
  cloudLine,
  cloudNotice,
  formRule,
  historyEntry,
  historyTitle,
  listRow,
  outcomeText,
  packLine,
} from "../../../src/features/policy_layers/logic";

describe("outcome of a change", () => {
  it.each([
    ["rejected", { rejected: "The project folder is missing." }, false, "Not changed", ["The project folder is missing."]],
    [
      "unconfirmed",
      { answer: { applied: null, unconfirmed: true } },
      false,
      "Not confirmed",
      ["Ondrel took the change but did not answer.", "Check the list below before you try again."],
    ],
    [
      "applied missing",
      { answer: {} },
      false,
      "Not confirmed",
      ["Ondrel took the change but did not answer.", "Check the list below before you try again."],
    ],
    [
      "refused with hint",
      { answer: { applied: false, refused: { message: "No." }, hint: "Try docs/**." } },
      false,
      "Not changed",
      ["No.", "Try docs/**."],
    ],
    [
      "hint left to the cloud section",
      { answer: { applied: false, refused: {}, hint: "Try docs/**." } },
      true,
      "Not changed",
      ["Ondrel refused the change."],
    ],
    [
      "added",
      { answer: { applied: true, op: "add", rule_id: "project:logs" } },
      false,
      "Saved",
      ["Added project rule logs; recorded in the audit log."],
    ],
    [
      "removed personal",
      { answer: { applied: true, op: "remove", rule_id: "personal:tmp" } },
      false,
      "Saved",
      ["Removed personal rule tmp; recorded in the audit log."],
    ],
    [
      "other op, other id",
      { answer: { applied: true, op: "move", rule_id: "x:y" } },
      false,
      "Saved",
      ["Changed rule y; recorded in the audit log."],
    ],
    ["no id", { answer: { applied: true, op: "edit" } }, false, "Saved", ["Changed the rule; recorded in the audit log."]],
  ] as const)("%s", (_, o, anyFolder, title, lines) => {
    expect(outcomeText(o as never, anyFolder)).toEqual({ title, lines });
  });
});

describe("recorded changes", () => {
  it.each([
    [
      { op: "add", rule_id: "project:logs", level: "project", actor: "ana", at: "2026-03-04T10:20:30Z" },
      { op: "Added", name: "logs", notes: ["project rules", "by ana", "2026-03-04 10:20 UTC"] },
    ],
    [
      { op: "set_default", rule_id: "cloud:never_send", level: "cloud", at: "yesterday" },
      { op: "set default", name: "never send", notes: ["Cloud rules", "yesterday"] },
    ],
    [
      { op: "remove", rule_id: "cloud:never_send[2]", level: "vault" },
      { op: "Removed", name: "never send", notes: ["vault"] },
    ],
  ])("%o", (e, out) => expect(historyEntry(e)).toEqual(out));
  it.each([
    ["nothing read yet", null, "Changes"],
    ["cannot be listed", { available: false, why: "no" }, "Changes"],
    ["total", { available: true, doc: { total: 7, entries: [{}] } }, "Changes (7)"],
    ["entries without a total", { available: true, doc: { entries: [{}, {}] } }, "Changes (2)"],
  ])("title when %s", (_, h, title) => expect(historyTitle(h)).toBe(title));
});

describe("cloud layer", () => {
  it("says its state, signature, date and the any-folder rule", () => {
    const cloud = {
      state: "in_force",
      signature: "verified",
      key_id: "k1",
      issued_at: "2026-01-02T00:00:00Z",
      covers_everything: true,
      rules: [{ any_depth: true }],
    };
    expect(cloudLine(cloud)).toBe(
      `In force · signed by key k1 · issued 2026-01-02 · No local rule can loosen these. · They cover every file of the project. · ${ANY_FOLDER}`,
    );
    expect(cloudLine({ state: "none", rules: [{ any_depth: true }] })).toBe("No local rule can loosen these.");
  });
  it.each([
    [
      { state: "offline_last_known", last_pull_at: "09:00" },
      "The last Cloud rules (from 09:00) stay in force. Rules they cover cannot be changed until Cloud answers again; everything else can.",
    ],
    [
      { state: "invalid", error: "bad signature" },
      "bad signature. The last rules stay in force. Rules they cover cannot be changed until a verified policy arrives.",
    ],
  ])("notice for %o", (cloud, body) => expect(cloudNotice(cloud)?.body).toBe(body));
  it("reads a rule's action with its first parameter, or the parameters as its match", () => {
    expect(actionAndMatch({ action: "max_tokens", match: "docs/**", action_params: { limit: 5, max_tokens: 9 } })).toEqual({
      action: "max tokens 5",
      match: "docs/**",
    });
    expect(actionAndMatch({ action: "never_send", action_params: { kind: "secrets", n: 2 } })).toEqual({
      action: "never send",
      match: "secrets, 2",
    });
  });
});

describe("editing", () => {
  const layer = { editable: true, revision: "r1" };
  it.each([
    [layer, {}, true, true],
    [layer, {}, false, false],
    [{ ...layer, revision: "" }, {}, true, false],
    [{ ...layer, damaged: true }, {}, true, false],
    [layer, { locked: true }, true, false],
    [layer, { editable: false }, true, false],
    [layer, { waits_for_cloud: true }, true, false],
  ])("layer %o rule %o change %s: %s", (l, r, canChange, out) => expect(canEdit(l, r, canChange)).toBe(out));
  it("sends trimmed fields, and on an edit what the rule keeps", () => {
    expect(formRule("add", { name: " logs ", match: " logs/** ", action: "exclude", reason: " " }, null)).toEqual({
      name: "logs",
      match: "logs/**",
      action: "exclude",
    });
    const old = { id: "project:logs", action: "redact", action_params: { view: "x" }, condition: "ci", condition_params: { a: 1 } };
    expect(formRule("edit", { name: "logs", match: "logs/**", action: "redact", reason: "noise" }, old)).toEqual({
      name: "logs",
      match: "logs/**",
      action: "redact",
      reason: "noise",
      id: "project:logs",
      action_params: { view: "x" },
      condition: "ci",
      condition_params: { a: 1 },
    });
    expect(formRule("edit", { name: "logs", match: "logs/**", action: "exclude", reason: "" }, old)).not.toHaveProperty("action_params");
  });
});

describe("read-only policy list", () => {
  it.each([
    [
      { action: "never_send", match: "*.pem", name: "keys", source: "security_default", overridable: false },
      { action: "never send", match: "*.pem", name: "keys", notes: ["always on", "fixed"] },
    ],
    [
      { action: "pin", action_params: { view: "outline" }, match: "src/**", name: "p", source: "team", condition: "ci", reason: "why" },
      { action: "pin outline", match: "src/**", name: "p", notes: ["team", "when ci", "why"] },
    ],
    [
      { action: "audit", match: "*", name: "a", source: "constructor" },
      { action: "audit", match: "*", name: "a", notes: ["constructor"] },
    ],
  ])("row %o", (r, out) => expect(listRow(r)).toEqual(out));
  it.each([
    [
      { pack: { default_read_mode: "outline", deny_tools: ["web", "shell"], max_context_tokens: 120000, audit_retention_days: 30 } },
      "Reads as outline · denies web, shell · at most 120,000 tokens · audit kept 30 days",
    ],
    [{ pack: { name: "x" }, pack_error: "missing pack" }, "Could not be resolved: missing pack. Ondrel denies until it is fixed."],
    [{}, null],
  ])("pack %o", (doc, line) => expect(packLine(doc)).toBe(line));
});
