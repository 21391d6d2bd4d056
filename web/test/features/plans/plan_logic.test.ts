import { describe, expect, it } from "vitest";
import {
  emptyPart,
  nextVersionDraft,
  planBody,
  publishOutcome,
  readPlanUpdates,
  SendKeys,
  type PlanDraft,
  type PlanPart,
} from "../../../src/features/plans/plan_logic";

const part = (o: Partial<PlanPart> = {}): PlanPart => ({ ...emptyPart(1), slot: "api", role: "backend", brief: "Build the API", ...o });
const plan = (o: Partial<PlanDraft> = {}): PlanDraft => ({
  planId: null,
  supersedes: null,
  title: "Ship search",
  goal: "Search works\tend to end\n",
  decisions: null,
  parts: [part()],
  ...o,
});
const reason = (d: PlanDraft) => {
  const r = planBody(d);
  return "reason" in r ? r.reason : null;
};

describe("the plan body", () => {
  it("writes the keys in Ondrel's order, a missing folder as null and unset ids not at all", () => {
    const r = planBody(
      plan({ decisions: ["dec-a"], parts: [part(), part({ slot: "ui", role: "web", brief: "Page", workerId: "agent-7", folder: "web" })] }),
    );
    expect("body" in r && JSON.stringify(r.body)).toBe(
      JSON.stringify({
        title: "Ship search",
        goal: "Search works\tend to end\n",
        decisions: ["dec-a"],
        sessions: [
          { slot: "api", role: "backend", brief: "Build the API", folder: null },
          { slot: "ui", role: "web", brief: "Page", folder: "web", worker_id: "agent-7" },
        ],
      }),
    );
    expect("body" in r && Object.keys(planBody(plan()).body)).toEqual(["title", "goal", "sessions"]);
  });

  it("drops parts with an empty brief before counting", () => {
    const many = Array.from({ length: 40 }, (_, i) => part({ slot: `p${i}`, brief: i < 32 ? "x" : "" }));
    expect(reason(plan({ parts: many }))).toBeNull();
    expect(reason(plan({ parts: [...many, part({ slot: "p99", brief: "y" })] }))).toBe("a plan names at most 32 sessions");
    expect(reason(plan({ parts: [] }))).toBeNull();
  });

  it.each([
    [{ title: "  " }, "the plan needs a title"],
    [{ title: "x".repeat(200) }, null],
    [{ title: "x".repeat(201) }, "the title is longer than 200 characters or holds characters Ondrel does not take"],
    [{ title: "a\tb" }, "the title is longer than 200 characters or holds characters Ondrel does not take"],
    [{ title: "a\u202eb" }, "the title is longer than 200 characters or holds characters Ondrel does not take"],
    [{ goal: "g".repeat(4000) }, null],
    [{ goal: "g".repeat(4001) }, "the goal is empty, too long or holds characters Ondrel does not take"],
    [{ goal: "é".repeat(4000) + "" }, null],
    [{ goal: "😀".repeat(4001) }, "the goal is empty, too long or holds characters Ondrel does not take"],
    [{ goal: "a\u200bb" }, "the goal is empty, too long or holds characters Ondrel does not take"],
    [{ decisions: ["dec-"] }, "the plan names a decision Ondrel does not take"],
    [{ decisions: ["dec-a_b"] }, "the plan names a decision Ondrel does not take"],
    [{ decisions: ["dec-Api-2"] }, null],
  ])("plan %j", (o, want) => expect(reason(plan(o))).toBe(want));

  it.each([
    [{ slot: "all" }, "a part has no valid name of its own"],
    [{ slot: "API" }, "a part has no valid name of its own"],
    [{ slot: "" }, "a part has no valid name of its own"],
    [{ role: "   " }, "the part Backend needs a role"],
    [{ role: "a\nb" }, "the part Backend has a role Ondrel does not take"],
    [{ brief: " " }, "the part Backend is empty, too long or holds characters Ondrel does not take"],
    [{ brief: "b".repeat(8001) }, "the part Backend is empty, too long or holds characters Ondrel does not take"],
    [{ folder: "f".repeat(513) }, "the part Backend has a folder Ondrel does not take"],
    [{ taskId: "task 1" }, "the part Backend names a session Ondrel cannot send it to"],
    [{ workerId: "w".repeat(129) }, "the part Backend names a session Ondrel cannot send it to"],
    [{ taskId: "T-1.2:x_y" }, null],
  ])("part %j", (o, want) => expect(reason(plan({ parts: [part({ label: "Backend", ...o })] }))).toBe(want));

  it("names an unlabelled part by its slot, a labelled one by its label, and refuses a repeated slot", () => {
    expect(reason(plan({ parts: [part({ role: "" })] }))).toBe("the part api needs a role");
    // A label of spaces is still a label.
    expect(reason(plan({ parts: [part({ label: "  ", role: "" })] }))).toBe("the part    needs a role");
    expect(reason(plan({ parts: [part(), part()] }))).toBe("a part has no valid name of its own");
  });
});

describe("send keys", () => {
  it("repeats the key for the same text and makes a fresh one for a change", () => {
    let n = 0;
    const keys = new SendKeys(() => `k${++n}`);
    expect(keys.keyFor("p", "a")).toBe("k1");
    expect(keys.keyFor("p", "a")).toBe("k1");
    expect(keys.keyFor("q", "a")).toBe("k2");
    expect(keys.keyFor("p", "b")).toBe("k3");
    keys.forget("p");
    expect(keys.keyFor("p", "b")).toBe("k4");
  });
});

describe("publish answers", () => {
  it.each([
    [
      { ok: true, plan_id: "plan_abc12345", version: 2 },
      { ok: true, text: "Published version 2 of “T”.", reload: true },
    ],
    [
      { ok: false, code: "stale_version", current_version: 4 },
      { ok: false, text: "A newer version of the plan is out (version 4); load it before you publish yours.", reload: true },
    ],
    [
      { ok: false, code: "failed" },
      {
        ok: false,
        text: "Ondrel did not confirm the plan; it may have been published. Look at the plans before you send it again.",
        reload: true,
      },
    ],
    [
      { ok: false, code: "not_installed" },
      { ok: false, text: "ondrel was not found on this computer.", reload: false },
    ],
    [
      { ok: false, code: "refused", error: "missing field `goal`" },
      { ok: false, text: "Not delivered: missing field `goal`.", reload: false },
    ],
  ])("%j", (answer, want) => expect(publishOutcome(answer, "T")).toEqual(want));
});

describe("plan updates", () => {
  const answer = {
    ok: true,
    available: true,
    doc: {
      plans: [
        {
          plan_id: "plan_abc12345",
          version: 2,
          title: "Ship",
          goal: "G",
          sessions: [{ slot: "api", role: "r", brief: "b", folder: null, worker_id: "w1" }],
          agents: [{ agent_id: "w1", slot: "api", state: "offered" }, { agent_id: "w2" }],
        },
      ],
      offers: [
        { plan_id: "plan_abc12345", version: 2, agent_id: "w1", slot: "api", goal: "G", brief: "b" },
        { plan_id: "plan_abc12345", version: 2, agent_id: "w2", slot: 7, goal: "G" },
      ],
    },
  };

  it("reads plans and offers; a slot that is not text is the whole plan", () => {
    const u = readPlanUpdates(answer);
    expect(u.kind).toBe("listed");
    if (u.kind !== "listed") return;
    expect(u.offers.map((o) => [o.agentId, o.slot, o.brief])).toEqual([
      ["w1", "api", "b"],
      ["w2", "all", null],
    ]);
    expect(u.plans[0]!.agents[1]).toEqual({ agentId: "w2", slot: "all", state: "" });
    expect(nextVersionDraft(u.plans[0]!)).toMatchObject({
      planId: "plan_abc12345",
      supersedes: 2,
      decisions: null,
      parts: [{ slot: "api", workerId: "w1", folder: "" }],
    });
  });

  it.each([
    [
      { ok: true, available: false, code: "no_project" },
      { kind: "unavailable", code: "no_project" },
    ],
    [
      { ok: true, available: false, code: null },
      { kind: "unavailable", code: null },
    ],
    [
      { ok: false, available: false, error: "ondrel was not found on this computer" },
      { kind: "failed", error: "ondrel was not found on this computer" },
    ],
    [
      { ok: false, available: false, code: "account_changed" },
      { kind: "unavailable", code: "account_changed" },
    ],
  ])("%j", (a, want) => expect(readPlanUpdates(a)).toEqual(want));
});
