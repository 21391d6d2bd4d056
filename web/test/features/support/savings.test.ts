import { describe, expect, it } from "vitest";
import { crashRowMarkup, supportRowMarkup } from "../../../src/features/support/privacy-logic";
import {
  createSavingsCard,
  exportToast,
  failedAnswer,
  monthChoices,
  monthLabel,
  plansSavedRow,
  savingsRows,
  shortCount,
  signatureSentence,
  type SavingsAnswer,
} from "../../../src/features/support/savings-logic";
import type { CrashStatus } from "../../../src/core/crash-status";

function answer(over: Partial<SavingsAnswer> = {}): SavingsAnswer {
  return {
    ok: true,
    error: null,
    month: "2025-05",
    source: "gain.daily",
    days: [
      { date: "2025-05-02", input: 1200, saved: 800, commands: 3, usd: 0.5 },
      { date: "2025-05-03", input: 900, saved: 800, commands: 1200, usd: null },
    ],
    input: 2100,
    saved: 1600,
    commands: 1203,
    usd: 0.5,
    digest: "d".repeat(64),
    signature: null,
    verified: null,
    ...over,
  };
}

const byId = (rows: ReturnType<typeof savingsRows>) => Object.fromEntries(rows.map((r) => [r.id, r]));

describe("the monthly report's rows", () => {
  it("shortens counts and names months", () => {
    const cases: Array<[number, string]> = [
      [0, "0"],
      [999, "999"],
      [1000, "1.0k"],
      [1550, "1.6k"],
      [12_345, "12k"],
      [2_500_000, "2.5M"],
      [45_000_000, "45M"],
      [3_210_000_000, "3.2B"],
    ];
    for (const [n, want] of cases) expect(shortCount(n)).toBe(want);
    expect(monthLabel("2025-05")).toBe("May 2025");
    expect(monthChoices(new Date(2025, 1, 14)).map((c) => c.value)).toEqual([
      "2025-02",
      "2025-01",
      "2024-12",
      "2024-11",
      "2024-10",
      "2024-09",
    ]);
    expect(monthChoices(new Date(2025, 1, 14))[2]!.label).toBe("December 2024");
  });

  it("says what is saved, what it equals, the best day and the signature", () => {
    const rows = byId(savingsRows(answer(), "2025-05"));
    expect(rows["sv-saved"]).toEqual({
      id: "sv-saved",
      title: "Saved in May 2025",
      sub: "Tokens Ondrel kept out of every session's context on this computer, over 1,203 calls.",
      value: "1.6k · 76% of 2.1k",
      tip: "1600 tokens",
    });
    expect(rows["sv-usd"]!.value).toBe("$0.50");
    expect(rows["sv-days"]!.sub).toBe("2 days with figures. Best: 2025-05-02, 800 saved.");
    expect(rows["sv-export-row"]!.sub).toBe(
      "Unsigned: this Ondrel cannot sign reports yet. The export carries a SHA-256 digest of its figures. JSON and CSV go to your Downloads folder.",
    );
    const one = byId(savingsRows(answer({ days: [answer().days[0]!], commands: 0, input: 0, usd: null }), "2025-05"));
    expect(one["sv-saved"]!.sub).toBe("Tokens Ondrel kept out of every session's context on this computer.");
    expect(one["sv-saved"]!.value).toBe("1.6k");
    expect(one["sv-usd"]).toMatchObject({ value: "—", sub: "This Ondrel gives no price for these days." });
    expect(one["sv-days"]!.sub).toMatch(/^1 day with figures\./);
  });

  it("tells waiting, failures and empty months apart", () => {
    expect(savingsRows(null, "2025-05")).toEqual([
      { id: "sv-saved", title: "Saved", sub: "Asking Ondrel on this computer.", value: "Loading…" },
    ]);
    expect(savingsRows(failedAnswer("2025-05", "ondrel is not on the login PATH."), "2025-05")[0]).toMatchObject({
      title: "Saved",
      sub: "ondrel is not on the login PATH.",
      value: "Unknown",
    });
    expect(savingsRows(answer({ ok: false, error: null }), "2025-05")[0]!.sub).toBe("Ondrel did not answer.");
    for (const empty of [answer({ days: [], saved: 0 }), answer({ saved: 0 })]) {
      const rows = savingsRows(empty, "2025-05");
      expect(rows[0]).toMatchObject({
        title: "Nothing saved yet",
        sub: "Ondrel recorded no savings in May 2025. Each session that reads through Ondrel adds to this report.",
        value: "0",
      });
      expect(rows.map((r) => r.id)).toEqual(["sv-saved", "sv-export-row"]);
    }
  });

  it("words the signature by what the check said", () => {
    const sig = { alg: "ed25519", key_id: "00aa", public_key: "pk", value: "v" };
    expect(signatureSentence(answer({ signature: sig, verified: { valid: true, reason: null } }))).toBe(
      "Signed and checked by Ondrel on this computer (ed25519, key 00aa). Anyone can check the figures are unchanged with ondrel report verify; compare the key with this computer's to confirm who signed.",
    );
    expect(signatureSentence(answer({ signature: sig }))).toBe(
      "Signed by Ondrel on this computer (ed25519, key 00aa). This Ondrel cannot check signatures.",
    );
    expect(signatureSentence(answer({ verified: { valid: false, reason: "key unknown" } }))).toBe(
      "Unsigned: Ondrel signed this report, but its own check failed (key unknown). The export carries a SHA-256 digest of its figures.",
    );
    expect(signatureSentence(answer({ verified: { valid: false, reason: null } }))).toContain("(no reason given)");
  });

  it("toasts the file name or the failure", () => {
    expect(exportToast({ path: "/home/a/Downloads/ondrel-savings-2025-05.json" })).toEqual({
      text: "Report saved: ondrel-savings-2025-05.json",
      error: false,
    });
    expect(exportToast({ error: "bad month" })).toEqual({ text: "Could not export. bad month", error: true });
  });
});

describe("the monthly report's state", () => {
  function world() {
    const calls: Array<{ month: string; today: string; settle: (a: SavingsAnswer | Error) => void }> = [];
    let changes = 0;
    const card = createSavingsCard({
      ask: (month, today) => new Promise((ok, fail) => calls.push({ month, today, settle: (a) => (a instanceof Error ? fail(a) : ok(a)) })),
      now: () => new Date(2025, 4, 17, 9, 30),
      changed: () => changes++,
      errorText: (e) => (e as Error).message,
    });
    return { card, calls, changes: () => changes };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it("asks once per month, drops an answer for a month no longer chosen and keeps a rejection as a failure", async () => {
    const { card, calls } = world();
    expect(card.state.month).toBe("2025-05");
    card.drawn();
    card.drawn();
    expect(calls.map((c) => [c.month, c.today])).toEqual([["2025-05", "2025-05-17"]]);
    card.choose("2025-04");
    card.drawn(); // one call at a time
    expect(calls).toHaveLength(1);
    calls[0]!.settle(answer());
    await tick();
    expect(card.shown()).toBeNull(); // May's answer came after April was chosen
    card.drawn();
    expect(calls[1]!.month).toBe("2025-04");
    calls[1]!.settle(new Error("Command savings_month not found"));
    await tick();
    expect(card.shown()).toEqual(failedAnswer("2025-04", "Command savings_month not found"));
    card.drawn();
    expect(calls).toHaveLength(2); // the failure is this month's answer
    card.choose("2025-05");
    expect(card.shown()).toBeNull();
    card.drawn();
    calls[2]!.settle(answer());
    await tick();
    expect(card.shown()?.saved).toBe(1600);
  });
});

describe("crash reports and support in Settings", () => {
  const status = (over: Partial<CrashStatus> = {}): CrashStatus => ({
    enabled: false,
    endpoint: "https://reports.example/api/v1/crash-reports",
    destination: "Ondrel, hosted in Switzerland",
    reconfirm: false,
    release_build: true,
    decided_at: null,
    sent: 0,
    support: "help@example.org",
    ...over,
  });
  it("words the choice, the address and an older yes", () => {
    expect(crashRowMarkup(null)).toBe("Reading your choice…");
    expect(crashRowMarkup(status({ enabled: true }))).toBe(
      "On. Errors of the app go to Ondrel, hosted in Switzerland, without prompts, chats, code, paths, e-mails or keys.",
    );
    expect(crashRowMarkup(status({ enabled: true, endpoint: null, destination: null }))).toBe(
      "On. No valid report address is set, so nothing is sent.",
    );
    expect(crashRowMarkup(status({ reconfirm: true, destination: "http://127.0.0.1:9/<x>&'" }))).toBe(
      "Your earlier yes was given under an older text, so turn it on again to send reports. Off. Nothing is sent. " +
        "When on, an error of the app sends its kind, message and stack frames to http://127.0.0.1:9/&lt;x&gt;&amp;&#39;. " +
        "Paths, user names in links, e-mails and keys are removed first. Never a prompt, a chat, code or a file.",
    );
    expect(crashRowMarkup(status({ endpoint: null, destination: null, release_build: false }))).toContain(
      "Off. Nothing is sent. This build has no report address, so nothing is sent. Paths",
    );
    expect(supportRowMarkup(null)).toBe("Reading the support address…");
    expect(supportRowMarkup(status({ support: "a+b@x.org<" }))).toBe(
      "Questions, problems or ideas: write to <strong>a+b@x.org&lt;</strong>. Your mail app opens with a new message; nothing is attached.",
    );
  });
});

describe("the account page's Plans row", () => {
  it("shows the running month's savings only", () => {
    expect(plansSavedRow(answer(), "2025-05")).toEqual({
      id: "plans-saved",
      title: "Saved in May 2025",
      sub: "Measured by Ondrel on this computer: tokens it kept out of your sessions' context, and what they would have cost.",
      value: "1.6k tokens · $0.50",
    });
    expect(plansSavedRow(answer({ usd: null }), "2025-05")?.value).toBe("1.6k tokens");
    expect(plansSavedRow(answer({ usd: 0 }), "2025-05")?.sub).toBe(
      "Measured by Ondrel on this computer: tokens it kept out of your sessions' context.",
    );
    for (const [a, month] of [
      [answer(), "2025-06"],
      [answer({ saved: 0 }), "2025-05"],
      [answer({ ok: false, error: "bad month" }), "2025-05"],
      [null, "2025-05"],
    ] as const)
      expect(plansSavedRow(a, month)).toBeNull();
  });
});
