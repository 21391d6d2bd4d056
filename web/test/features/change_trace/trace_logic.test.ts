import { describe, expect, it } from "vitest";
import {
  ACCEPTANCE_PREDICATE,
  ENVELOPE_SCHEMA,
  changeOfTask,
  cleanList,
  cleanText,
  parseAttestation,
  parseEnvelope,
  percent,
  planAddress,
  rate,
} from "../../../src/features/change_trace/trace_logic";

const HEAD = "a".repeat(40);

function attestation(statement: unknown, extra: Record<string, unknown> = {}): string {
  const payload = Buffer.from(JSON.stringify(statement), "utf8").toString("base64");
  return JSON.stringify({
    payloadType: "application/vnd.in-toto+json",
    payload,
    signatures: [{ keyid: "k1" }, { keyid: "\u202ek2" }],
    ...extra,
  });
}

describe("change trace text handling", () => {
  it.each([
    ["a\u0000b\u0007c\td\ne", "abc\td\ne"],
    ["\u202egnp.exe\u202c", "gnp.exe"],
    ["x\u200by\u200fz\u2066\u2069\u2060\ufeff\u061c", "xyz"],
    ["\u0085line\u009f", "line"],
    ["  padded  ", "padded"],
    ["\u200b \u200b", null],
    [42, null],
  ])("cleans %j", (raw, want) => {
    expect(cleanText(raw)).toBe(want);
  });

  it("cuts texts and list items, keeps the first 5000 items", () => {
    expect(cleanText("é".repeat(2001))).toBe("é".repeat(2000) + "…");
    expect(cleanText("x".repeat(2000))).toBe("x".repeat(2000));
    const list = cleanList([..."ab".split(""), "y".repeat(513), "", 7, ...Array(6000).fill("z")]);
    expect(list[2]).toBe("y".repeat(512) + "…");
    expect(list.length).toBe(4998); // of the first 5000, the empty one and the number are dropped
  });

  it("counts rates and percentages only when valid", () => {
    expect([rate(0), rate(1), rate(1.01), rate(-0.1), rate(NaN), rate("0.5")]).toEqual([0, 1, null, null, null, null]);
    expect(percent(0.12345)).toBe("12.35");
    expect(percent(0.5)).toBe("50");
  });
});

describe("change trace notes", () => {
  it("reads an envelope and refuses one for another head", () => {
    const env = {
      schema: ENVELOPE_SCHEMA,
      head: HEAD.toUpperCase(),
      intent: { task: "Fix\u0000 it", plan_url: "https://plans.example/p/1", acceptance: ["t1", ""] },
      base: { ref: "main", commit: "B".repeat(12) },
      read_set: { observed_reads: ["a.rs"], observed_reads_source: { sessions: ["s"], complete: false, untracked_dropped: 2 } },
      class: "Q",
      evidence: {
        checks: [
          { name: "unit", result: "pass", escape_rate: 2 },
          { name: "x", result: "maybe" },
        ],
      },
    };
    const s = parseEnvelope(JSON.stringify(env), HEAD);
    expect(s.state).toBe("present");
    if (s.state !== "present") return;
    expect(s.envelope.task).toBe("Fix it");
    expect(s.envelope.acceptance).toEqual(["t1"]);
    expect(s.envelope.base).toEqual({ ref: "main", commit: "b".repeat(12) });
    expect(s.envelope.cls).toBeNull();
    expect(s.envelope.checks).toEqual([{ name: "unit", result: "pass", commit: null, escapeRate: null }]);
    expect(parseEnvelope(JSON.stringify({ ...env, intent: { plan_url: "http://x.example" } }), HEAD).state).toBe("present");
    expect(parseEnvelope(JSON.stringify({ ...env, head: "b".repeat(40) }), HEAD).state).toBe("invalid");
    expect(parseEnvelope(JSON.stringify({ ...env, schema: "v2" }), HEAD).state).toBe("invalid");
    expect(parseEnvelope("not json", HEAD).state).toBe("invalid");
    expect(parseEnvelope(null, HEAD).state).toBe("absent");
  });

  it("reads an attestation, and tells another commit from an unreadable one", () => {
    const statement = {
      predicateType: ACCEPTANCE_PREDICATE,
      subject: [{ digest: { gitCommit: HEAD } }],
      predicate: {
        acceptance: { class: "I", effective_class: "G", budget: 0.2, residual_risk: 0.05, decision: "escalate", reason: "wide" },
      },
    };
    const s = parseAttestation(attestation(statement), HEAD);
    expect(s.state).toBe("present");
    if (s.state === "present") {
      expect(s.rule.decision).toBe("escalate");
      expect(s.rule.keyIds).toEqual(["k1", "k2"]);
    }
    const dsse = JSON.parse(attestation(statement));
    const urlSafe = JSON.stringify({ ...dsse, payload: dsse.payload.replace(/\+/g, "-").replace(/\//g, "_").replace(/=/g, "") });
    expect(parseAttestation(urlSafe, HEAD).state).toBe("present");
    expect(parseAttestation(attestation({ ...statement, subject: [{ digest: { gitCommit: "c".repeat(40) } }] }), HEAD).state).toBe("other");
    expect(parseAttestation(attestation({ ...statement, predicateType: "x" }), HEAD).state).toBe("invalid");
    expect(parseAttestation(attestation(statement, { payload: "%%%" }), HEAD).state).toBe("invalid");
    expect(parseAttestation(attestation(statement, { payloadType: "text/plain" }), HEAD).state).toBe("invalid");
  });

  // Values are cleaned and trimmed before they are checked.
  const statementWith = (acceptance: Record<string, unknown>, gitCommit: string) => ({
    predicateType: ` ${ACCEPTANCE_PREDICATE}\n`,
    subject: [{ digest: { gitCommit } }],
    predicate: { acceptance, checks: [{ name: "unit", result: "pass\u200b", commit: ` ${"D".repeat(40)}` }] },
  });
  it.each([
    ["a head with a line feed", "present", { head: `${HEAD}\n` }],
    ["an empty head", "present", { head: "" }],
    ["a head of blanks and marks", "present", { head: " \u200e " }],
    ["a head naming no commit", "invalid", { head: "main" }],
    ["a schema with blanks", "present", { schema: ` ${ENVELOPE_SCHEMA} ` }],
  ])("envelope with %s is %s", (_name, want, extra) => {
    expect(parseEnvelope(JSON.stringify({ schema: ENVELOPE_SCHEMA, ...extra }), HEAD).state).toBe(want);
  });

  it("reads cleaned classes, commits, results and decisions, and a base ref of up to 2000 characters", () => {
    const env = parseEnvelope(
      JSON.stringify({
        schema: ENVELOPE_SCHEMA,
        class: " L",
        base: { ref: "r".repeat(600), commit: "\tABCDEF1 " },
        evidence: { checks: [{ name: "lint", result: " fail", commit: "abcdef1\n" }] },
      }),
      HEAD,
    );
    expect(env.state === "present" && env.envelope).toMatchObject({
      cls: "L",
      base: { ref: "r".repeat(600), commit: "abcdef1" },
      checks: [{ name: "lint", result: "fail", commit: "abcdef1" }],
    });
    const att = parseAttestation(
      JSON.stringify({
        payloadType: "application/vnd.in-toto+json ",
        payload: Buffer.from(
          JSON.stringify(statementWith({ class: "G\u200b", effective_class: " I", decision: " accept" }, `${HEAD}\r\n`)),
        ).toString("base64"),
      }),
      HEAD,
    );
    expect(att.state === "present" && att.rule).toMatchObject({
      cls: "G",
      effectiveClass: "I",
      decision: "accept",
      checks: [{ name: "unit", result: "pass", commit: "d".repeat(40) }],
    });
  });

  it.each([
    ["blanks around it", " https://plans.example.com/p/1\n", "https://plans.example.com/p/1"],
    ["an internal host", "https://plans.corp.internal/p/7", "https://plans.corp.internal/p/7"],
    ["an IP host", "https://10.0.0.5/plan", "https://10.0.0.5/plan"],
    ["a port", "https://git.example.com:8443/plan", "https://git.example.com:8443/plan"],
    ["a blank inside", "https://plans.example.com/a b", null],
    ["http", "http://plans.example.com/p/1", null],
    ["no scheme", "plans.example.com/p/1", null],
    ["too long to keep whole", `https://plans.example.com/${"p".repeat(2000)}`, null],
  ])("plan address with %s", (_name, raw, want) => {
    expect(planAddress(raw)).toBe(want);
  });

  it("finds a task's change and its label", () => {
    expect(
      changeOfTask([
        { kind: "branch", ref: " feat " },
        { kind: "commit", ref: "ABCDEF1" },
        { kind: "pr", ref: "org/repo#12" },
      ]),
    ).toEqual({ branch: "feat", head: "abcdef1", label: "#12" });
    expect(
      changeOfTask([
        { kind: "commit", ref: "abcdef1234567" },
        { kind: "mr", ref: "x" },
      ])?.label,
    ).toBe("abcdef1234");
    expect(
      changeOfTask([
        { kind: "branch", ref: "old" },
        { kind: "branch", ref: "new" },
        { kind: "request", ref: "7" },
      ])?.label,
    ).toBe("!7");
    expect(
      changeOfTask([
        { kind: "commit", ref: "xyz" },
        { kind: "branch", ref: "  " },
      ]),
    ).toBeNull();
  });
});
