import { describe, expect, it } from "vitest";

import {
  LimitStore,
  STORAGE_KEY,
  cardTime,
  dueAt,
  limitCard,
  limitReportLine,
  limitStartRefusal,
  providerName,
  providerOf,
  readResetTime,
  type KeyValueStore,
} from "../../../src/features/agent_view/limits";

const MIN = 60_000;

class Memory implements KeyValueStore {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

describe("reset times in limit messages", () => {
  const noon = new Date(2026, 2, 10, 12, 0).getTime();
  it("reads stamps, spans, dates, weekdays and times", () => {
    expect(readResetTime("Claude AI usage limit reached|1700000000", noon)).toBe(1700000000 * 1000);
    expect(readResetTime("limit|1700000000123", noon)).toBe(1700000000123);
    expect(readResetTime("Limit hit. Resets in 2 hours and 30 minutes.", noon)).toBe(new Date(2026, 2, 10, 14, 30).getTime());
    expect(readResetTime("try again in 0 minutes", noon)).toBeUndefined();
    expect(readResetTime("resets Mar 12 at 9am", noon)).toBe(new Date(2026, 2, 12, 9, 0).getTime());
    expect(readResetTime("available again at 1:15 pm", noon)).toBe(new Date(2026, 2, 10, 13, 15).getTime());
    expect(readResetTime("resets at 11am", noon)).toBe(new Date(2026, 2, 11, 11, 0).getTime());
    expect(readResetTime("resets Friday at 8:00", noon)).toBe(new Date(2026, 2, 13, 8, 0).getTime());
    expect(readResetTime("resets at 7:75", noon)).toBeUndefined();
    expect(readResetTime("no time here", noon)).toBeUndefined();
  });
  it("takes a named zone", () => {
    // 15:05 in Berlin (UTC+1 in winter) on 10 Jan 2026.
    const now = Date.UTC(2026, 0, 10, 14, 5);
    expect(readResetTime("resets 3pm (Europe/Berlin)", now)).toBe(Date.UTC(2026, 0, 11, 14, 0));
    expect(readResetTime("resets 4pm (UTC)", now)).toBe(Date.UTC(2026, 0, 10, 16, 0));
  });
});

describe("the limit records", () => {
  const t0 = Date.UTC(2026, 0, 10, 14, 5);
  it("backs off when the limit comes back soon after a resume, and counts a time of day just passed as stale", () => {
    const store = new LimitStore(new Memory(), t0);
    // Read at 15:05 Berlin time, "3 pm" is tomorrow 15:00: stale, 1 minute.
    const stale = store.hit("s", "anthropic", "resets 3pm (Europe/Berlin)", t0, false);
    expect(stale.resetsAt).toBeUndefined();
    expect(stale.backoffMs).toBe(MIN);
    expect(dueAt(stale)).toBe(t0 + MIN);

    const ladder: number[] = [];
    let now = t0;
    for (let i = 0; i < 5; i++) {
      store.clear("s", now);
      now += MIN;
      const r = store.hit("s", "anthropic", "limit reached", now, false);
      ladder.push((r.backoffMs ?? 0) / MIN, r.hits ?? 0);
    }
    expect(ladder).toEqual([1, 1, 5, 2, 15, 3, 60, 4, 60, 5]);

    const fresh = new LimitStore(new Memory(), t0).hit("x", "openai", "limit reached", t0, false);
    expect(dueAt(fresh)).toBe(t0 + 60 * MIN);
    expect(fresh.hits).toBeUndefined();
  });

  it("keeps records across loads, ends armed ones that fell due while closed, and picks the earliest due", () => {
    const mem = new Memory();
    const store = new LimitStore(mem, t0);
    store.hit("a", "anthropic", "limit|" + Math.floor((t0 + 10 * MIN) / 1000), t0, true);
    store.hit("b", "anthropic", "limit|" + Math.floor((t0 + 5 * MIN) / 1000), t0, true);
    expect(store.due(t0 + 20 * MIN).map((r) => r.key)).toEqual(["b", "a"]);
    expect(store.until("anthropic", t0)).toBe(dueAt(store.get("a")!));
    expect(store.providers()).toEqual(["anthropic"]);
    expect(JSON.parse(mem.getItem(STORAGE_KEY)!).limits).toHaveLength(2);

    const later = new LimitStore(mem, t0 + 30 * MIN);
    expect(later.get("a")).toMatchObject({ armed: false, ended: true });
    expect(later.due(t0 + 30 * MIN)).toEqual([]);
    expect(limitCard(later.get("a")!, t0 + 30 * MIN).title).toBe("The Anthropic limit has reset");
    expect(limitCard(later.get("a")!, t0 + 30 * MIN).text).toBe("It reset while Ondrel Code was closed. Continue where it stopped?");
    expect(new LimitStore(mem, t0 + 8 * 24 * 60 * MIN).all()).toEqual([]);
    mem.setItem(STORAGE_KEY, "{broken");
    expect(new LimitStore(mem, t0).all()).toEqual([]);
  });

  it("words the card by its state", () => {
    const store = new LimitStore(null, t0);
    const r = store.hit("c", "openai", "limit reached", t0, false);
    expect(limitCard(r, t0)).toMatchObject({ title: "OpenAI limit reached", text: "Reset time unknown.", action: "arm" });
    store.arm("c", true);
    expect(limitCard(store.get("c")!, t0)).toMatchObject({
      title: "Waiting",
      action: "cancel",
      announce: false,
      text: "Reset time unknown. The session tries again then.",
    });
    store.arm("c", false);
    expect(limitCard(store.get("c")!, t0 + 61 * MIN)).toMatchObject({ title: "Time to try OpenAI again", action: "now" });
  });
});

describe("providers", () => {
  it("names providers and tells them from models", () => {
    expect(providerName("xai")).toBe("xAI");
    expect(providerName("mistral")).toBe("Mistral");
    expect(providerName("")).toBe("Unknown");
    expect(providerOf("meta-llama/llama-3", "claude")).toBe("openrouter");
    expect(providerOf("o3-mini", "claude")).toBe("openai");
    expect(providerOf("Claude-Opus", "codex")).toBe("anthropic");
    expect(providerOf(undefined, "copilot")).toBe("github");
    expect(providerOf("mystery", "aider")).toBe("aider");
  });
});

describe("what a limit refuses and reports", () => {
  const at = (h: number, m: number, day = 28) => new Date(2026, 11, day, h, m).getTime();

  it("refuses a start on the provider until its reset, in 24-hour time", () => {
    expect(limitStartRefusal("anthropic", at(9, 5))).toBe(
      "Anthropic is at its limit until 09:05; its sessions continue by themselves then. Start this on an agent of another provider now, or start it after the reset.",
    );
    const store = new LimitStore(new Memory(), at(12, 0));
    store.hit("w", "openai", "try again in 3 hours", at(12, 0), true);
    expect(store.until("openai", at(12, 30))).toBe(at(15, 1));
    expect(store.until("anthropic", at(12, 30))).toBeUndefined();
    expect(store.until("openai", at(15, 2))).toBeUndefined();
  });

  it("words a card's time with an ordinary blank before AM or PM", () => {
    expect(cardTime(at(15, 5), at(12, 0))).toBe("3:05 PM");
    expect(cardTime(at(9, 0, 29), at(12, 0))).toMatch(/^[A-Z][a-z]{2} 9:00 AM$/);
  });

  it("tells the Orchestrator when the worker goes on, with the date beyond a day", () => {
    const rec = { key: "w", provider: "anthropic", message: "", at: at(12, 0), resetsAt: at(17, 30), armed: true };
    const tail =
      ". Re-plan: start other work on an agent of another provider meanwhile (a start on Anthropic is refused until then); do not wait on this session.";
    expect(limitReportLine(rec, at(12, 0))).toBe(`limited: the Anthropic limit stopped it; it continues by itself at 17:31${tail}`);
    const later = { ...rec, resetsAt: at(8, 0, 30) };
    expect(limitReportLine(later, at(12, 0))).toBe(
      `limited: the Anthropic limit stopped it; it continues by itself at 08:01 on Wed, Dec 30, 2026${tail}`,
    );
  });
});
