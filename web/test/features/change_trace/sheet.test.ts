import { describe, expect, it } from "vitest";
import { evidenceRows, traceSheet, type Row, type TraceSheet } from "../../../src/features/change_trace/sheet_logic";
import { sheetHtml } from "../../../src/features/change_trace/sheet_view";
import { ACCEPTANCE_PREDICATE, ENVELOPE_SCHEMA } from "../../../src/features/change_trace/trace_logic";

const HEAD = "ab12".repeat(10);
const TASK = { title: "Fix the login", goal: "Users stay signed in", acceptance: "The login test passes" };

function envelope(extra: Record<string, unknown> = {}): string {
  return JSON.stringify({
    schema: ENVELOPE_SCHEMA,
    head: HEAD,
    intent: { task: "fix login", plan_url: "https://plans.example.com/p/1", acceptance: ["login_test"] },
    base: { ref: "main", commit: "c".repeat(40) },
    read_set: {
      crates: ["auth", "web"],
      observed_reads: ["src/a.rs"],
      observed_reads_source: { sessions: ["s1"], complete: false, untracked_dropped: 2 },
    },
    class: "L",
    evidence: { checks: [{ name: "env check", result: "pass" }] },
    write_set: { paths: [], test_functions: ["t_login"] },
    ...extra,
  });
}

function attestation(predicate: Record<string, unknown>, commit = HEAD): string {
  const statement = { predicateType: ACCEPTANCE_PREDICATE, subject: [{ digest: { gitCommit: commit } }], predicate };
  const payload = Buffer.from(JSON.stringify(statement), "utf8").toString("base64");
  return JSON.stringify({ payloadType: "application/vnd.in-toto+json", payload, signatures: [{ keyid: "k1" }, { keyid: "k2" }] });
}

const rows = (s: TraceSheet, title: string): Record<string, Row> =>
  Object.fromEntries(s.sections.find((x) => x.title === title)!.rows.map((r) => [r.label, r]));

describe("change trace sheet", () => {
  it("shows no sheet for a failed answer or a commit without notes", () => {
    expect(traceSheet({ ok: false, error: "Not a commit id: xyz" }, "x", TASK, null)).toBeNull();
    expect(traceSheet({ ok: true, head: HEAD, envelope: null, attestation: null }, "x", TASK, null)).toBeNull();
  });

  it("draws the four sections from an envelope and its attestation", () => {
    const att = attestation({
      acceptance: {
        class: "I",
        effective_class: "G",
        budget: 0.05,
        residual_risk: 0.0125,
        decision: "escalate",
        reason: "touches\u202e auth",
      },
      checks: [
        { name: "unit", result: "pass", escape_rate: 0.1 },
        { name: "lint", result: "fail" },
        { name: "e2e", result: "error" },
      ],
    });
    const s = traceSheet({ ok: true, head: HEAD, envelope: envelope(), attestation: att }, "!57", TASK, null)!;
    expect(s.title).toBe("Change trace !57");
    expect(s.banner).toBeNull();
    expect(s.sections.map((x) => x.title)).toEqual(["Goal", "Context", "Rule", "Result"]);

    const goal = rows(s, "Goal");
    expect(goal["Task"].text).toBe("Fix the login");
    expect(goal["Done when"].text).toBe("The login test passes");
    expect(goal["Recorded task"].text).toBe("fix login");
    expect(goal["Plan"].link).toEqual({ text: "Open the plan on plans.example.com", url: "https://plans.example.com/p/1" });

    const ctx = rows(s, "Context");
    expect(ctx["Made on"].text).toBe(`main at ${"c".repeat(10)}`);
    expect(ctx["Files read"]).toMatchObject({ text: "1 file", list: ["src/a.rs"] });
    expect(ctx["Read history"].text).toBe("Incomplete: older reads may be missing");
    expect(ctx["Left out"].text).toBe("2 reads of files outside the repository");
    expect(ctx["Crates"].text).toBe("auth, web");

    const rule = rows(s, "Rule");
    expect(rule["Change class"].text).toBe("I (interface), judged as G (global)");
    expect(rule["Decision"].marks).toEqual([{ text: "Sent to a reviewer", state: "warn" }]);
    expect(rule["Why"].text).toBe("touches auth");
    expect(rule["Risk budget"].text).toBe("1.25% residual risk of 5% allowed");
    expect(rule["Signed by"].text).toBe("k1, k2 (not verified here)");

    const result = rows(s, "Result");
    expect(result["Head commit"].text).toBe(HEAD.slice(0, 10));
    // The attestation's checks replace the envelope's.
    expect(result["Checks"].text).toBe("1 passed, 1 failed, 1 could not run");
    expect(result["Checks"].marks!.map((m) => m.text)).toEqual(["unit: Passed · lets 10% through", "lint: Failed", "e2e: Could not run"]);
    expect(result["Files changed"].text).toBe("None");
    expect(result["Tests changed"].list).toEqual(["t_login"]);
  });

  it("says so when the notes cannot be used, and uses the attestation's task without an envelope", () => {
    const other = traceSheet(
      { ok: true, head: HEAD, envelope: envelope({ head: "f".repeat(40) }), attestation: attestation({}, "e".repeat(40)) },
      "main",
      TASK,
      null,
    )!;
    expect(other.banner?.title).toBe("This change carries no trace records here.");
    expect(other.banner?.body).toContain("git fetch origin 'refs/notes/eccp*:refs/notes/eccp*' to see");
    expect(rows(other, "Rule")["Acceptance"].text).toBe("The attestation found is for another commit; it is not used.");
    const ctx = other.sections.find((x) => x.title === "Context")!;
    expect(ctx.rows).toEqual([]);
    expect(ctx.empty).toBe("No context was recorded.");

    const unreadable = traceSheet({ ok: true, head: HEAD, envelope: null, attestation: "{not json" }, "x", {}, null)!;
    expect(rows(unreadable, "Rule")["Acceptance"].text).toBe("The attestation found is not readable; it is not used.");
    expect(unreadable.sections.find((x) => x.title === "Goal")!.rows).toEqual([]);

    const attOnly = traceSheet(
      {
        ok: true,
        head: HEAD,
        envelope: null,
        attestation: attestation({ intent: { task: "from the rule" }, acceptance: { budget: 0.2 } }),
      },
      "x",
      {},
      null,
    )!;
    expect(attOnly.banner).toBeNull();
    expect(rows(attOnly, "Goal")["Recorded task"].text).toBe("from the rule");
    expect(rows(attOnly, "Rule")["Risk budget"].text).toBe("20% allowed");
  });

  it("cuts the label and long lists", () => {
    const many = Array.from({ length: 45 }, (_, i) => `f${i}`);
    const signed = JSON.parse(attestation({}));
    signed.signatures = many.map((keyid) => ({ keyid }));
    const s = traceSheet(
      {
        ok: true,
        head: HEAD,
        envelope: envelope({ write_set: { paths: many }, read_set: { crates: [...many, "x"] } }),
        attestation: JSON.stringify(signed),
      },
      "b".repeat(300),
      TASK,
      null,
    )!;
    expect(s.title).toBe(`Change trace ${"b".repeat(200)}`);
    expect(rows(s, "Result")["Files changed"]).toMatchObject({ text: "45 files", more: "and 5 more" });
    expect(rows(s, "Result")["Files changed"].list).toHaveLength(40);
    const first = many.slice(0, 40).join(", ");
    expect(rows(s, "Context")["Crates"]).toEqual({ label: "Crates", text: first, more: "and 6 more" });
    expect(rows(s, "Rule")["Signed by"]).toEqual({ label: "Signed by", text: `${first} (not verified here)`, more: "and 5 more" });
  });

  const digest = `sha256:${"0123456789abcdef".repeat(4)}`;
  it.each([
    ["unsupported", { state: "unsupported" }, []],
    ["not an object", "nope", []],
    [
      "no session",
      { state: "error", code: "invalid_argument" },
      [{ label: "Task evidence", text: "No session of this task is known on this computer." }],
    ],
    [
      "still building",
      { state: "error", code: "unavailable", why: "x" },
      [{ label: "Task evidence", text: "Ondrel is still building this task's receipt. Open the trace again in a moment." }],
    ],
    ["another error", { state: "error", why: "Ondrel refused it." }, [{ label: "Task evidence", text: "Ondrel refused it." }]],
    ["an error without text", { state: "error", why: "" }, [{ label: "Task evidence", text: "Ondrel could not read it." }]],
    ["another document", { state: "ok", doc: { kind: "other" } }, [{ label: "Task evidence", text: "Ondrel could not read it." }]],
    [
      "a trace",
      { state: "ok", doc: { kind: "task.trace", sessions: ["s1", "s2"], brief_digest: digest, receipt_digest: "sha256:short" } },
      [
        { label: "Task sessions", list: ["s1", "s2"], more: null },
        { label: "Brief", text: `${digest.slice(0, 19)}…` },
      ],
    ],
    ["a trace without digests", { state: "ok", doc: { kind: "task.trace" } }, [{ label: "Brief", text: "Not recorded on this computer" }]],
  ])("task evidence: %s", (_name, answer, want) => {
    expect(evidenceRows(answer)).toEqual(want);
  });

  it("escapes every note text in the markup", () => {
    const s = traceSheet(
      {
        ok: true,
        head: HEAD,
        envelope: envelope({ intent: { task: "<img src=x onerror=alert(1)>", plan_url: "https://plans.example.com/p/1" } }),
        attestation: null,
      },
      "x",
      TASK,
      null,
    )!;
    const html = sheetHtml(s);
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img src=x");
    expect(html).toContain('data-ct-link="https://plans.example.com/p/1"');
  });
});
