import { beforeEach, describe, expect, it } from "vitest";
import {
  accountEpoch,
  accountPieces,
  observeStatus,
  onAccountChange,
  resetAccountScopeForTests,
  sameAccountMerged,
} from "../../../src/features/account_scope/scope";

const on = (account: string) => ({ ok: true, connected: true, account });
const out = { ok: true, connected: false, available: true };

describe("account scope", () => {
  beforeEach(() => resetAccountScopeForTests());

  it("parses pieces and merges compatible records", () => {
    expect(accountPieces("k=;=v;junk;o=42")).toEqual([
      { key: "k", value: "" },
      { key: "o", value: "42" },
    ]);
    expect(accountPieces("abc")).toEqual([{ key: "", value: "abc" }]);
    expect(sameAccountMerged("i=7;o=42", "o=42;u=9")).toBe("i=7;o=42;u=9");
    expect(sameAccountMerged("abc", "abc")).toBe("abc");
  });

  it.each([
    [on("i=7;o=42"), on("o=42;u=9"), false],
    [on("i=7;o=42"), on("o=43"), true],
    [on("i=7"), on("u=9"), true],
    [on("abc"), on("abd"), true],
    [on("abc"), on("x=1"), true],
    [out, out, false],
    [out, on("o=1"), true],
    [on("o=1"), out, true],
    [on("o=1"), { ok: true, connected: false, available: false }, false],
    [on("o=1"), { ok: false, connected: true, account: "o=2" }, false],
    [on("o=1"), { ok: true, connected: true }, false],
  ])("%j then %j changes: %s", (first, second, change) => {
    expect(observeStatus(first)).toBe(false);
    expect(observeStatus(second)).toBe(change);
    expect(accountEpoch()).toBe(change ? 1 : 0);
  });

  it("runs resets once per change and ignores stale answers", () => {
    let resets = 0;
    const reset = () => resets++;
    onAccountChange(reset);
    onAccountChange(reset);
    observeStatus(on("o=1"));
    expect(observeStatus(on("o=2"), accountEpoch() - 1)).toBe(false);
    expect(observeStatus(on("o=2"))).toBe(true);
    expect(resets).toBe(1);
  });
});
