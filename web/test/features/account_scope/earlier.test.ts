import { describe, expect, it } from "vitest";

import {
  accountFingerprint,
  checkAccount,
  cyrb53,
  dismissEarlierAccount,
  earlierAccount,
  sameFingerprint,
} from "../../../src/features/account_scope/earlier";

function memory(failing = false) {
  const m = new Map<string, string>();
  return {
    m,
    get: (k: string) => m.get(k) ?? null,
    set: (k: string, v: string | null) => {
      if (failing) return;
      if (v === null) m.delete(k);
      else m.set(k, v);
    },
  };
}

const ada = { account: "i=inst-1;o=acme;u=ada", person: "Ada" };
const bob = { account: "i=inst-1;o=acme;u=bob", person: "Bob" };
const here = (sessions: string[], projects: string[] = []) => ({ sessions, projects });

describe("the earlier account", () => {
  it("hashes with cyrb53 and keeps no account text", () => {
    expect(cyrb53("")).toBe(3338908027751811);
    expect(cyrb53("a")).not.toBe(cyrb53("b"));
    const fp = accountFingerprint("i=inst-1;u=ada;x=kept-out", "00".repeat(16));
    expect(fp).toMatch(/^i=[0-9a-z]+;u=[0-9a-z]+$/);
    expect(fp).not.toContain("ada");
    expect(accountFingerprint("ada@example.org", "s")).toMatch(/^d=/);
  });

  it.each([
    ["i=1;u=2", "i=1;u=2", true],
    ["i=1;u=2", "i=9;u=2", true],
    ["i=1;u=2", "i=1;u=3", false],
    ["i=1", "i=1;o=4", true],
    ["i=1", "i=2", false],
    ["u=1", "o=1", null],
  ] as const)("%s and %s: %s", (a, b, same) => {
    expect(sameFingerprint(a, b)).toBe(same);
  });

  it("records what was here when another account signs in, until dismissed", () => {
    const st = memory();
    checkAccount(ada, here(["s1"], ["/p"]), st);
    expect(earlierAccount(st)).toBeNull();
    checkAccount(ada, here(["s1", "s2"], ["/p"]), st);
    expect(earlierAccount(st)).toBeNull();
    checkAccount(bob, here(["s1", "s2"], ["/p"]), st);
    expect(earlierAccount(st)).toMatchObject({ name: "Ada", sessions: ["s1", "s2"], projects: ["/p"] });
    dismissEarlierAccount(st);
    expect(earlierAccount(st)).toBeNull();
    expect([...st.m.values()].join()).not.toContain("bob");
  });

  it("a switch adds what is here to the earlier record, which goes once its account is back", () => {
    const st = memory();
    checkAccount(ada, here(["s1", "s2"], ["/p", "/q"]), st);
    checkAccount(bob, here(["s1", "s2"], ["/p", "/q"]), st);
    // Back to Ada with s2 and /q gone: her record keeps them and gains s3.
    checkAccount(ada, here(["s1", "s3"], ["/p"]), st);
    expect(earlierAccount(st)).toMatchObject({ name: "Ada", sessions: ["s1", "s2", "s3"], projects: ["/p", "/q"] });
    checkAccount(ada, here(["s1", "s3"], ["/p"]), st);
    expect(earlierAccount(st)).toBeNull();
  });

  it("carries the older keys over and records nothing without a salt", () => {
    const st = memory();
    st.set("ondrel.account.last.v1", "{}");
    checkAccount(ada, here([]), st);
    const last = st.get("ondrel.account.last.v3")!;
    st.set("ondrel.account.last.v3", null);
    st.set("ondrel.account.last.v2", last);
    checkAccount(bob, here(["s1"]), st);
    expect(st.get("ondrel.account.last.v1")).toBeNull();
    expect(st.get("ondrel.account.last.v2")).toBeNull();
    expect(earlierAccount(st)?.sessions).toEqual(["s1"]);

    const none = memory(true);
    checkAccount(ada, here(["s1"]), none);
    checkAccount(bob, here(["s1"]), none);
    expect(none.m.size).toBe(0);
  });
});
