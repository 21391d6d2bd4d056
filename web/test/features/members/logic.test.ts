// The members row's words for each answer and each member.
import { describe, expect, it } from "vitest";
import {
  isPersonalPlan,
  memberFacts,
  memberName,
  membersPage,
  membersSummary,
  readAnswer,
  roleLabel,
} from "../../../src/features/members/logic";

describe("members row", () => {
  it("words every state of the answer", () => {
    expect(membersSummary(null, "Personal Pro")?.text).toBe("Your Personal plan is for you alone. Team members come with a Team plan.");
    expect(isPersonalPlan("personalized")).toBe(false);
    expect(isPersonalPlan("Personalé")).toBe(false);
    expect(isPersonalPlan("personal-2")).toBe(true);
    expect(membersSummary(null, "team")).toEqual({ text: "Asking Ondrel on this computer.", value: "Checking" });
    expect(membersSummary(readAnswer({ ok: true, available: false, members: [] }), null)?.link).toBe("Open team in browser");
    expect(membersSummary(readAnswer({ ok: false, available: true, code: "rate_limited", members: [] }), null)?.text).toBe(
      "The team's members were asked for too often. They show here again in a moment.",
    );
    expect(membersSummary(readAnswer({ ok: false, available: true, code: "odd", error: " Boom. ", members: [] }), null)?.text).toBe(
      "Boom.",
    );
    expect(membersSummary(readAnswer({ ok: false, available: false, code: "internal", members: [] }), null)?.text).toBe(
      "Ondrel did not answer about the team's members.",
    );
    expect(membersSummary(readAnswer({ ok: false, available: true, code: "constructor", error: "x", members: [] }), null)?.text).toBe("x");
    expect(membersSummary(readAnswer({ ok: true, available: true, members: [] }), null)).toBeNull();
    expect(readAnswer({ ok: true })).toEqual({ ok: true, available: false, members: [] });
    expect(membersPage("https://team.example/")).toBe("https://team.example/app/?to=members");
  });

  it("words each member", () => {
    expect(memberName({ id: "a", name: null, you: true })).toBe("You");
    expect(memberName({ id: "a", name: null, you: false })).toBe("Unnamed member");
    expect(memberFacts({ id: "a", name: "A", you: true, email: "a@x.org", instances_connected: 0 })).toBe(
      "a@x.org (you) · No computers connected now",
    );
    expect(memberFacts({ id: "a", name: "A", you: false, instances_connected: 3 })).toBe("3 computers connected now");
    expect(memberFacts({ id: "a", name: "A", you: true, instances_connected: 1 })).toBe("You · 1 computer connected now");
    expect([undefined, "owner", "billing", "tech_lead", "constructor"].map(roleLabel)).toEqual([
      "Member",
      "Owner",
      "Billing",
      "Tech lead",
      "Constructor",
    ]);
  });
});
