// The rules editor as drawn, and the change its forms send.
import { describe, expect, it, vi } from "vitest";

type Obj = Record<string, unknown>;

vi.mock("../../../src/app/frame", () => ({ nav: {}, openSettings: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: {} } }));
vi.mock("../../../src/features/attach/mode", () => ({ showModeRow: () => undefined }));
const asked: Array<{ opts: Obj; answer: (id: string) => void }> = [];
vi.mock("../../../src/ui/toast", () => ({
  ask: (opts: Obj) => new Promise<string>((answer) => asked.push({ opts, answer })),
}));
let layersNow: Obj = {};
const sent: Obj[] = [];
vi.mock("../../../src/features/policy_layers/commands", () => ({
  intelCaps: () => Promise.resolve({ policy_layers: true }),
  policyLayers: () => Promise.resolve(layersNow),
  policyHistory: () => Promise.resolve({ available: true, doc: { entries: [] } }),
  policyChange: (a: Obj) => {
    sent.push(a);
    return Promise.resolve({ applied: true, op: a.op, rule_id: "project:gen" });
  },
  intelPolicies: () => Promise.resolve({ available: false }),
}));
let onClick: (ev: unknown) => void = () => undefined;
Object.assign(globalThis, {
  document: {
    querySelectorAll: () => [],
    addEventListener: (_kind: string, f: (ev: unknown) => void) => void (onClick = f),
  },
});

const { rulesHtml, install } = await import("../../../src/features/policy_layers/index");
const { readRules } = await import("../../../src/features/policy_layers/reads");
type State = import("../../../src/features/policy_layers/reads").State;

const GEN = { id: "project:gen", name: "gen", match: "gen/**", action: "max_tokens", action_params: { max_tokens: 4000 } };
const layersAt = (revision: string): Obj => ({
  available: true,
  doc: { project: { rules: [GEN], revision, editable: true } },
  caps: { change: true },
});
const history = { available: true, doc: { entries: [{ op: "add", rule_id: "project:gen", level: "project" }], total: 1 } };
const base: State = {
  layers: null,
  history: null,
  canChange: true,
  editable: true,
  listed: false,
  list: null,
  outcome: null,
  busy: false,
  acting: false,
  at: 0,
};
const unconfirmed = { answer: { applied: null, unconfirmed: true } };

describe("the rules as drawn", () => {
  it.each([
    {
      name: "layers unknown after a change",
      s: { layers: { available: false, why: "Ondrel stopped" }, history, outcome: unconfirmed },
      has: ["Policy layers unknown: Ondrel did not answer.", "Ondrel stopped", "Not confirmed", "Changes (1)"],
      not: ["Project rules"],
    },
    {
      name: "changes listed before the layers",
      s: { history, outcome: unconfirmed },
      has: ["Reading the policy layers…", "Not confirmed", "Changes (1)"],
      not: ["Project rules"],
    },
    {
      name: "a project rule's own action and match",
      s: { layers: layersAt("p1"), history },
      has: ['<span class="pl-act">max_tokens</span> <code>gen/**</code>'],
      not: ["max tokens"],
    },
  ])("$name", ({ s, has, not }) => {
    const html = rulesHtml({ ...base, ...s } as State, "");
    for (const t of has) expect(html).toContain(t);
    for (const t of not) expect(html).not.toContain(t);
  });
});

describe("a change from the form", () => {
  it("names the revision read when the form opened, though the layers were read again since", async () => {
    install();
    layersNow = layersAt("p1");
    await readRules("/p", "", true, () => undefined);
    const box = { dataset: { plRoot: "/p" } };
    const button = { dataset: { plAct: "edit", plLevel: "project", plI: "0" }, closest: () => box };
    onClick({ target: { closest: (sel: string) => (sel === "[data-pl-act]" ? button : null) } });
    await vi.waitFor(() => expect(asked).toHaveLength(1));
    // The rule's own action is offered as it is named.
    expect(asked[0]!.opts.body).toContain('<option value="max_tokens" selected>max_tokens</option>');

    layersNow = layersAt("p2");
    await readRules("/p", "", true, () => undefined);
    const values: Obj = { "pl-f-name": "gen", "pl-f-match": "gen/**", "pl-f-action": "max_tokens", "pl-f-reason": "" };
    const dlg = { querySelector: (sel: string) => ({ value: values[sel.slice(1)] }) };
    (asked[0]!.opts.check as (id: string, d: unknown) => boolean)("save", dlg);
    asked[0]!.answer("save");
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ cwd: "/p", level: "project", op: "edit", expectedRevision: "p1" });
  });
});
