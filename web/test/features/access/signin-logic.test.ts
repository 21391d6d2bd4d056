import { afterEach, describe, expect, it, vi } from "vitest";

import {
  accessFailureOf,
  automationStep,
  startFailureOf,
  cardKind,
  claudeLoginPrompt,
  copied,
  detectPrompt,
  failedBody,
  lastWords,
  OPENCODE_CHOICES,
  promptBody,
  returnLabels,
  stripEscapes,
} from "../../../src/features/access/signin-logic";

describe("sign-in prompt", () => {
  it("takes the vendor's page, not the local callback, without trailing punctuation", () => {
    const out =
      "Listening on http://localhost:5432\nOpen https://127.0.0.1:5432/callback first\n\x1b[1mVisit (https://claude.ai/oauth/authorize?code=true&x=1).\x1b[0m\r\n";
    expect(detectPrompt(out).link).toBe("https://claude.ai/oauth/authorize?code=true&x=1");
    expect(detectPrompt("see https://github.com/login/device].").link).toBe("https://github.com/login/device");
    expect(detectPrompt("https://localhost:1/x").link).toBeNull();
  });

  it("finds a device code and a paste request", () => {
    expect(detectPrompt("Enter code: ABCD-12345 at the page").code).toBe("ABCD-12345");
    expect(detectPrompt("your code abcd-1234").code).toBeNull();
    expect(detectPrompt("Paste the authorization code here: ").paste).toBe(true);
    expect(detectPrompt("PASTE CODE").paste).toBe(true);
    expect(detectPrompt("paste your codes").paste).toBe(false);
    // One blank after each word: text broken over lines is not the prompt.
    expect(detectPrompt("Paste\ncode").paste).toBe(false);
    expect(detectPrompt("paste   the code").paste).toBe(false);
  });

  it("strips escapes and keeps the last words", () => {
    expect(stripEscapes("\x1b]0;title\x07a\x1b[31mb\x1b(c\r")).toBe("ab" + "c");
    expect(lastWords("│ Error: token exchange failed │\n⠋ ⠙\nError: token exchange failed\n\nLogin cancelled\n")).toBe(
      "Error: token exchange failed Login cancelled",
    );
    expect(lastWords("x".repeat(10) + "\n" + "ab".repeat(200)).length).toBe(240);
    // Characters, not UTF-16 halves: 240 letters outside the first plane are
    // kept whole, and a longer run is cut between two of them.
    const wide = "\u{1D400}".repeat(240);
    expect(lastWords("ab " + wide.slice(6))).toBe("ab " + wide.slice(6));
    expect(lastWords(wide + "\u{1D400}")).toBe("…" + "\u{1D400}".repeat(239));
    expect(failedBody("Codex CLI", "")).toBe("The sign-in ended before you were signed in. Try again.");
    expect(failedBody("Codex CLI", "Bye now")).toBe("The sign-in ended before you were signed in. Try again. Codex CLI said: “Bye now”");
  });
});

describe("sign-in card", () => {
  const none = { link: null, code: null, paste: false };
  it("chooses by state", () => {
    expect(cardKind({ agent: "claude", ended: true, prompt: none, chosen: false })).toBe("failed");
    expect(cardKind({ agent: "opencode", ended: false, prompt: none, chosen: false })).toBe("choose");
    expect(cardKind({ agent: "gemini", ended: false, prompt: none, chosen: false })).toBe("answer-below");
    expect(cardKind({ agent: "claude", ended: false, prompt: none, chosen: false })).toBe("starting");
    expect(cardKind({ agent: "gemini", ended: false, prompt: { ...none, code: "ABCD-1234" }, chosen: false })).toBe("prompt");
  });
  // Where the sign-in was started: a session view's access warning or
  // failure card ("compose", the welcome page), or Settings.
  it.each([
    ["compose", "Cancel and go back to Get started", "Back to Get started"],
    ["settings", "Cancel sign-in", "Back"],
    [null, "Cancel sign-in", "Back"],
  ])("words the way back for a start from %s", (origin, cancel, back) => {
    expect(returnLabels(origin)).toEqual({ cancel, back });
  });
  it("words the waiting page", () => {
    expect(promptBody("Codex CLI", "ChatGPT", "ABCD-1234", false)).toBe(
      "Sign in with your ChatGPT account in your browser. Enter the code ABCD-1234 on that page. This closes by itself once you are signed in.",
    );
    expect(promptBody("Gemini CLI", null, null, true)).toBe(
      "Sign in with your own Gemini CLI account in your browser. This closes by itself once you are signed in. Still waiting for your browser: if you closed the page, open it again or start over.",
    );
  });
});

describe("OpenCode menus", () => {
  it("types the search after the list shows, Enter after the match count and at the method line", () => {
    let a = { choice: OPENCODE_CHOICES[1]!, step: 0, offset: 0 };
    let text = "Loading…";
    expect(automationStep(a, text).send).toBeNull();
    text += "\n┌ Select provider\n│ Search: \n";
    let r = automationStep(a, text);
    expect(r.send).toBe("openai");
    a = r.next;
    expect(automationStep(a, text).send).toBeNull();
    text += "\x1b[2K│ Search: openai\r│ (2 matches)\n";
    r = automationStep(a, text);
    expect(r.send).toBe("\r");
    a = r.next;
    text += "◆ Login method\n";
    r = automationStep(a, text);
    expect(r.send).toBe("\r");
    expect(automationStep(r.next, text + "more").send).toBeNull();
  });
});

describe("Claude Code's login prompt in a chat session", () => {
  // What Claude Code 2.1 draws: words often joined by cursor moves, the
  // start screen's docs link before the login screen.
  const start = "\x1b[1mClaude Code\x1b[0m https://code.claude.com/docs/en/permission-modes\r\n> \r\nNot logged in · run /login\r\n";
  const choose = "Login\r\nSelect\x1b[1Clogin\x1b[1Cmethod:\r\n ❯ 1. Claude account with subscription\r\n 2. Anthropic Console account\r\n";
  const link =
    "Browser didn't open? Use the url below to sign in (c to copy)\r\nhttps://claude.ai/oauth/authorize?code=true&state=x1).\r\n\r\nPaste code here if prompted\r\n> ";
  it.each([
    ["the start screen only", start, null],
    ["the login method question", start + choose, { link: null }],
    ["the sign-in link, not the docs link", start + choose + link, { link: "https://claude.ai/oauth/authorize?code=true&state=x1" }],
    [
      "a local callback is no sign-in link",
      start + choose + "Browser didn't open?\r\nhttp://localhost:5432/cb https://127.0.0.1/cb\r\nPaste code here if prompted",
      { link: null },
    ],
    ["after a successful login", start + choose + link + "\r\nLogin successful. Press Enter to continue", null],
    ["a second login after the first", start + choose + link + "Login successful." + choose, { link: null }],
  ])("%s", (_n, out, want) => {
    expect(claudeLoginPrompt(out)).toEqual(want);
  });
});

describe("a failed turn's access event", () => {
  const name = (a: string) => (a === "claude" ? "Claude Code" : a);
  it.each([
    ["", { type: "access", reason: "billing" }, { queen: true }, { kind: "billing", agent: "claude", name: "Claude Code", queen: true }],
    ["", { type: "access", reason: "signed_out" }, { agent: "codex" }, { kind: "signin", agent: "codex", name: "codex", queen: false }],
    // The envelope's agent goes before the session record's.
    ["gemini", { type: "access", reason: "signed_out" }, {}, { kind: "signin", agent: "gemini", name: "gemini", queen: false }],
    [
      "gemini",
      { type: "access", reason: "billing" },
      { agent: "codex" },
      { kind: "billing", agent: "gemini", name: "gemini", queen: false },
    ],
    ["", { type: "error", reason: "billing" }, {}, null],
  ])("from agent %j, %j raises %j", (agent, event, rec, want) => {
    expect(accessFailureOf({ agent, event }, rec, name)).toEqual(want);
  });
});

describe("a start stopped for its sign-in", () => {
  it("raises the sign-in card only for the core's sign-in sentence", () => {
    const missing = "Sign in to Gemini CLI first: Settings › Agents & models › Sign in (Gemini API key is missing or not configured.).";
    expect(startFailureOf(missing, "gemini", "Gemini CLI", false)).toEqual({
      kind: "signin",
      agent: "gemini",
      name: "Gemini CLI",
      queen: false,
    });
    expect(startFailureOf("The agent has ended: Sign in to nothing", "gemini", "Gemini CLI", false)).toBeNull();
    expect(startFailureOf("Disk full", "qwen", "Qwen Code", true)).toBeNull();
    // An account without plan or credit raises the billing card.
    for (const text of ["Your credit balance is too low to access the API", "Error: insufficient_quota", "API Error: billing_error"])
      expect(startFailureOf(text, "codex", "Codex", false)).toEqual({ kind: "billing", agent: "codex", name: "Codex", queen: false });
  });
});

describe("copying for the person", () => {
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ["the clipboard takes it", { clipboard: { writeText: () => Promise.resolve() } }, true],
    ["the clipboard refuses it", { clipboard: { writeText: () => Promise.reject(new Error("denied")) } }, false],
    ["there is no clipboard", {}, false],
  ])("says whether the text got there when %s", async (_name, nav, want) => {
    vi.stubGlobal("navigator", nav);
    expect(await copied("https://example.test/sign-in")).toBe(want);
  });
});
