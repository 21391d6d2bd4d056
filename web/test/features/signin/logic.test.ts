import { describe, expect, it } from "vitest";
import {
  addressLine,
  checkAddress,
  errorSentence,
  nextRun,
  opensByItself,
  outcomeView,
  readLine,
} from "../../../src/features/signin/logic";

const outcome = (o: Partial<{ status: number | null; events: number; stderr: string; problem: string | null }>) => ({
  status: null,
  events: 0,
  stderr: "",
  problem: null,
  ...o,
});

describe("sign-in lines", () => {
  it("reads a code line with its address, code and validity", () => {
    const l = readLine(
      JSON.stringify({
        event: "code",
        user_code: "  WDJB-MJHT ",
        verification_uri: "https://cloud.ondrel.dev/device",
        verification_uri_complete: "https://cloud.ondrel.dev/device?user_code=WDJB-MJHT",
        expires_in: 600,
      }),
      1000,
    );
    expect(l).toEqual({ event: "code", url: "https://cloud.ondrel.dev/device?user_code=WDJB-MJHT", code: "WDJB-MJHT", expiresAt: 601000 });
  });
  it("ignores lines it does not use", () => {
    expect(readLine('{"event":"code","user_code":"X","verification_uri":"javascript:alert(1)"}')).toBeNull();
    expect(readLine('{"event":"code","verification_uri":"https://a.example/device"}')).toBeNull();
    expect(readLine('{"event":"progress"}')).toBeNull();
    expect(readLine("not json")).toBeNull();
  });
  it.each([
    ["a code of letters outside the first plane", "\u{1F511}".repeat(70), "\u{1F511}".repeat(64)],
    ["a code of exactly 64 characters", "é".repeat(64), "é".repeat(64)],
    ["a longer plain code", "A".repeat(65), "A".repeat(64)],
  ])("cuts %s at 64 characters", (_name, code, want) => {
    const l = readLine(JSON.stringify({ event: "code", user_code: code, verification_uri: "https://a.example/device" }));
    expect(l).toMatchObject({ code: want });
  });
  it("keeps only well-formed error codes", () => {
    expect(readLine('{"event":"error","code":"Bad Code!","message":" m "}')).toEqual({ event: "error", code: "error", message: "m" });
  });
});

describe("which addresses open by themselves", () => {
  it.each([
    ["https://cloud.ondrel.dev/device?user_code=A", true],
    ["https://cloud.ondrel.dev/device/", true],
    // The service's bare domain is not one of its sub-hosts.
    ["https://ondrel.dev/device/", false],
    ["https://ondrel.dev/device", false],
    ["https://cloud.ondrel.dev/device/x", false],
    ["http://cloud.ondrel.dev/device", false],
    ["https://ondrel.dev.evil.example/device", false],
    ["https://evilondrel.dev/device", false],
    // Pages the app will not open itself (a user part, a port, a blank)
    // are shown instead.
    ["https://user@cloud.ondrel.dev/device", false],
    ["https://login.ondrel.dev:8443/device?user_code=ABCD", false],
    ["https://cloud.ondrel.dev/device ", false],
  ])("%s → %s", (url, opens) => expect(opensByItself(url)).toBe(opens));
});

describe("the outcome without a connected line", () => {
  it.each([
    [outcome({ problem: "cancelled" }), false, "idle", ""],
    [outcome({ problem: "outdated" }), false, "outdated", "Update to Ondrel 3.12.7 or newer to sign in from the app."],
    [
      outcome({ status: 2, stderr: "error: Unknown Command" }),
      false,
      "outdated",
      "Update to Ondrel 3.12.7 or newer to sign in from the app.",
    ],
    [outcome({ problem: "no_answer" }), false, "no_answer", "Ondrel did not answer in time. Try again."],
    [
      outcome({ problem: "app_keys" }),
      false,
      "failed",
      "This computer's keys could not be set up, so this computer was not connected. Sign in again.",
    ],
    [outcome({ status: 1, events: 2 }), true, "failed", "Sign-in was interrupted. Close this and connect again."],
    [outcome({ status: 1 }), false, "failed", "Ondrel did not start the sign-in."],
  ])("%j", (o, shown, state, text) => {
    const v = outcomeView(o, shown);
    expect(v.state).toBe(state);
    expect(v.text).toBe(text);
  });
});

describe("error sentences and run numbers", () => {
  it("names keys, config and other messages", () => {
    expect(errorSentence("optin_key_cleared", "")).toBe(
      "Your team removed this computer's task pickup key. This computer makes a new one; sign in again.",
    );
    expect(errorSentence("config", "missing ROOT_KEY")).toMatch(/^This server needs its root public key/);
    expect(errorSentence("config", "bad file")).toMatch(/^The Ondrel settings stop the sign-in/);
    expect(errorSentence("rate", "Ondrel Cloud is busy")).toBe("Ondrel is busy");
    expect(errorSentence("rate", "")).toBe("Ondrel did not start the sign-in.");
  });
  it("rises strictly", () => {
    expect(nextRun(5000, 100)).toBe(5001);
    expect(nextRun(5, 100)).toBe(100);
  });
});

describe("another address for one sign-in", () => {
  const refused = { error: "Enter an https address with a host name only, such as https://cloud.ondrel.dev." };
  it.each([
    ["", { address: null }],
    ["   ", { address: null }],
    ["https://EU.Ondrel.Example/", { address: "https://eu.ondrel.example" }],
    ["\u0085https://a.example\u0085", { address: "https://a.example" }],
    ["\ufeffhttps://a.example", refused],
    ["http://localhost:8080", { address: "http://localhost:8080" }],
    ["http://127.0.0.1", { address: "http://127.0.0.1" }],
    ["https://a.example:65535", { address: "https://a.example:65535" }],
    ["http://cloud.example", refused],
    ["https://cloud.example/path", refused],
    ["https://cloud.example:0", refused],
    ["https://cloud.example:65536", refused],
    ["https://-cloud.example", refused],
    ["https://cloud-.example-", refused],
    ["https://cloud..example", refused],
    ["https://user@cloud.example", refused],
    ["ftp://cloud.example", refused],
    ["cloud.example", refused],
    ["https://" + "a".repeat(250), refused],
  ])("%j → %j", (text, result) => expect(checkAddress(text)).toEqual(result));

  it("says where the sign-in goes, marked when chosen", () => {
    expect(addressLine("https://cloud.ondrel.dev", false)).toBe("Signs in at cloud.ondrel.dev");
    expect(addressLine("http://localhost:8080", true)).toBe("Signs in at localhost:8080 (this sign-in only)");
  });

  it("words failures for the screen its own way", () => {
    expect(outcomeView(outcome({ status: 1, events: 2 }), true, "screen")).toEqual({
      state: "failed",
      title: "Not signed in",
      text: "Sign-in was interrupted. Try again.",
    });
    expect(errorSentence("interrupted", "", "screen")).toBe("Sign-in was interrupted. Try again.");
  });
});
