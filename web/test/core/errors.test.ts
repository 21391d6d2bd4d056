import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  CommandError,
  CopyError,
  crashFromRejection,
  errorCode,
  crashReporter,
  errorSentence,
  errorText,
  isMissingCommand,
  isPlainSentence,
  policyRefusalText,
  rawErrorText,
  refusalSentence,
  refusalText,
  setWarnForTests,
} from "../../src/core/errors";

beforeEach(() => setWarnForTests(() => undefined));

const PERMISSION = "The system did not allow this. Check what the app may access.";
const REFUSED = "Ondrel is not running or refused the connection.";
const GENERIC = "Something unexpected went wrong.";

describe("errorText", () => {
  it.each([
    ["Error: Connection refused (os error 111)", REFUSED],
    ["The host is not reachable right now", "The host is not reachable right now."],
    ["Uncaught TypeError: The folder is not shared yet", "The folder is not shared yet."],
    ["The session ended!", "The session ended!"],
    ["failed to read /home/ana/project/file.txt", GENERIC],
    ["request failed: 403", PERMISSION],
    ["request failed: 4031", GENERIC],
    ["request failed: GET /api/403/items", GENERIC],
    ["HTTP 403 from the server", "HTTP 403 from the server."],
    ["connect: timed out", "It took too long to answer."],
    ["getaddrinfo ENOTFOUND example.org", "The network could not be reached."],
    ["write: broken pipe", "Ondrel is not answering right now."],
    ["open: No such file or directory (os error 2)", "A file or folder it needs is missing."],
    ["Could not open package.json in the folder", GENERIC],
    ["Read the README.md before you start", "Read the README.md before you start."],
    ["Node.js is not installed here", "Node.js is not installed here."],
    ["Cannot reach host on port", "Cannot reach host on port."],
    ["The key abcdEFGH1234ijkl5678 was refused", GENERIC],
    ["Ok", GENERIC],
    // The first line that is not empty is the one read, even when blank.
    ["\nThe host is gone now", "The host is gone now."],
    ["  \nThe host is gone now", GENERIC],
    // "os error" as words, not inside another word.
    ["The macOS error dialog closed suddenly", "The macOS error dialog closed suddenly."],
    ["Could not write the file (os error 28)", GENERIC],
    ["", GENERIC],
  ])("%j → %j", (raw, want) => {
    expect(errorText(raw)).toBe(want);
  });

  it("shows a copy error exactly as written", () => {
    expect(errorText(new CopyError("Use the file: it is /tmp/x"))).toBe("Use the file: it is /tmp/x");
  });

  it("writes a replaced raw text to the console once", () => {
    const warn = vi.fn();
    setWarnForTests(warn);
    const raw = "failed to read /var/tmp/ondrel-once-" + Math.random();
    expect(errorText(raw)).toBe(GENERIC);
    expect(errorText(raw)).toBe(GENERIC);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("Failure:", raw);
    errorText("The host is not reachable right now");
    expect(warn).toHaveBeenCalledTimes(1);
  });
});

describe("a refusal's code leaves the sentence to its words", () => {
  // The code is for the page to branch on: what the person reads is what
  // the words give, whatever code came with them.
  it.each([
    ["permission_denied", "/srv/x: timed out reading it", "It took too long to answer."],
    ["refused", "connect: Permission denied", PERMISSION],
    ["slow", "devbox did not answer within 25 s", "Ondrel is not answering right now."],
    ["missing", "missing", GENERIC],
    ["not_installed", "connect: Connection refused", REFUSED],
  ] as const)("%s: %j", (code, raw, want) => {
    expect(errorText(new CommandError(raw, code))).toBe(want);
  });

  it("shows a plain sentence as it stands, whatever its code", () => {
    expect(errorText(new CommandError("The file is gone now", "missing"))).toBe("The file is gone now.");
    expect(errorSentence("Could not save", new CommandError("Permission denied", "permission_denied"))).toBe(
      `Could not save. ${PERMISSION}`,
    );
  });

  it("sorts a text without a code by its words", () => {
    expect(errorText(new CommandError("connect: Connection refused"))).toBe(REFUSED);
    expect(errorText(new Error("open: No such file or directory (os error 2)"))).toBe("A file or folder it needs is missing.");
  });
});

describe("errorCode", () => {
  it("reads a refusal's code and leaves its sentence as the text", () => {
    const e = new CommandError("start cancelled", "cancelled");
    expect(errorCode(e)).toBe("cancelled");
    // What the page read before the code came: the sentence itself.
    expect([String(e), `${e}`, rawErrorText(e), errorText(new CommandError("The session was not started.", "unavailable"))]).toEqual([
      "start cancelled",
      "start cancelled",
      "start cancelled",
      "The session was not started.",
    ]);
    for (const other of ["start cancelled", new Error("start cancelled"), new CommandError("x"), { code: "cancelled" }, null, undefined, 4])
      expect(errorCode(other)).toBe("");
  });
});

describe("rawErrorText", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    [new Error("boom"), "boom"],
    ["text", "text"],
    [42, "42"],
    [{ message: "inside" }, "inside"],
    [{ code: 5, kind: "io", other: { x: 1 } }, '{"code":5,"kind":"io"}'],
    [{ other: 1 }, "[object Object]"],
  ])("%j", (v, want) => expect(rawErrorText(v)).toBe(want));
});

describe("refusalSentence", () => {
  it("keeps a command's own sentence after the lead and words anything else as errorSentence", () => {
    const cases: Array<[unknown, string]> = [
      [new CommandError("github is not configured any more."), "github was not removed. github is not configured any more."],
      [
        new CommandError("~/.cursor/mcp.json has no server named x any more."),
        "github was not removed. ~/.cursor/mcp.json has no server named x any more.",
      ],
      // The command's text is kept as it comes: no stop of its own, every line.
      [new CommandError("no parent"), "github was not removed. no parent"],
      [new CommandError("~/.x.tmp: Permission denied"), "github was not removed. ~/.x.tmp: Permission denied"],
      [new CommandError("first line\nsecond line"), "github was not removed. first line\nsecond line"],
      [new CommandError("  "), "github was not removed."],
      [new CommandError("no such command: plugins_mcp_remove", "unknown_command"), "github was not removed."],
      ["bridge went away: /x/y.rs:12", "github was not removed."],
      [new Error("Connection refused (os error 111)"), `github was not removed. ${REFUSED}`],
    ];
    for (const [e, want] of cases) expect(refusalSentence("github was not removed", e)).toBe(want);
  });
});

describe("refusalText", () => {
  it("shows a command's own sentence as it came and words anything else as errorText", () => {
    const cases: Array<[unknown, string]> = [
      [
        new CommandError("No backup of known_hosts could be made (Permission denied (os error 13)); nothing was changed."),
        "No backup of known_hosts could be made (Permission denied (os error 13)); nothing was changed.",
      ],
      [new CommandError("Only keys in ~/.ssh."), "Only keys in ~/.ssh."],
      [new CommandError("The key could not be made (boom)"), "The key could not be made (boom)"],
      [new CommandError("  "), GENERIC],
      [new CommandError("no such command: setup_trust_host", "unknown_command"), GENERIC],
      [new Error("Connection refused (os error 111)"), REFUSED],
    ];
    for (const [e, want] of cases) expect(refusalText(e)).toBe(want);
  });
});

describe("errorSentence", () => {
  it("keeps only the lead when the cause is technical", () => {
    expect(errorSentence("Could not open the file", "failed: /x/y.rs:12")).toBe("Could not open the file.");
  });
  it("can keep the generic sentence after the lead", () => {
    expect(errorSentence("Could not open the file", "failed: /x/y.rs:12", { keepGeneric: true })).toBe(
      `Could not open the file. ${GENERIC}`,
    );
  });
  it("adds the category sentence", () => {
    expect(errorSentence("Could not open the file", "Error: Connection refused (os error 111)")).toBe(
      `Could not open the file. ${REFUSED}`,
    );
  });
  it("adds a plain cause and keeps a lead's own punctuation", () => {
    expect(errorSentence("The message was not sent!", "The host is asleep now")).toBe("The message was not sent! The host is asleep now.");
  });
  it("writes the raw text under its lead", () => {
    const warn = vi.fn();
    setWarnForTests(warn);
    errorSentence("Git did not answer", "exit 128: fatal");
    expect(warn).toHaveBeenCalledWith("Git did not answer:", "exit 128: fatal");
  });
});

describe("plain sentences", () => {
  it.each([
    "The file x_y is missing",
    "Look at std::vector here",
    "Open http now at 10.0.0.1 please",
    "The mock server said no",
    "Reach me at ana@example now",
    "Session 1b4e28ba-2fa1-11d2 ended early",
    "Port at localhost:8080 is busy",
    "A 1234567890123 number here",
    "The token abc+defghijklmnopq was bad",
    "A supercalifragilisticexpialidocious word",
  ])("%j is technical", (line) => expect(isPlainSentence(line)).toBe(false));
});

describe("crash reports", () => {
  it("sends each kind and message once, at most five", () => {
    const sent: string[] = [];
    const report = crashReporter(
      () => true,
      (r) => sent.push(r.message),
    );
    for (let i = 0; i < 10; i++) report({ kind: "error", message: "same", stack: "" });
    expect(sent).toEqual(["same"]);
    for (let i = 0; i < 6; i++) report({ kind: "error", message: "m" + i, stack: "" });
    expect(sent).toHaveLength(5);
  });
  it("sends nothing while switched off", () => {
    const send = vi.fn();
    crashReporter(() => false, send)({ kind: "error", message: "x", stack: "" });
    expect(send).not.toHaveBeenCalled();
  });
  it("words rejections", () => {
    expect(crashFromRejection(undefined).message).toBe("Unknown rejection");
    expect(crashFromRejection("nope").message).toBe("nope");
  });
});

it("recognises a command this build lacks by its code", () => {
  expect(isMissingCommand(new CommandError("Command roles_load not found", "unknown_command"))).toBe(true);
  for (const other of [
    new CommandError("invalid args `x` for command `roles_load`: missing", "invalid_argument"),
    new CommandError("Command roles_load not found"),
    "Command roles_load not found",
  ])
    expect(isMissingCommand(other)).toBe(false);
});

describe("the policy refusal sentence", () => {
  const admin = "It is not tried again until an admin changes the policy.";
  it.each([
    [{ ok: false, code: "policy_denied", policy: {} }, `Your team's policy refuses this. ${admin}`],
    [
      { code: "policy_denied", policy: { member: "chat.post", level: "team" } },
      `Your team's policy refuses this: the policy on chat.post, set at the level of team. ${admin}`,
    ],
    [{ code: "policy_denied", policy: { level: "org" } }, `A policy refuses this: set at the level of org. ${admin}`],
    [
      { code: "policy_denied", policy: { level: "instance" } },
      "A policy refuses this: set at the level of instance. It is not tried again until the policy on this computer changes.",
    ],
    // A named action asks a person, also at the level of this computer.
    [
      { code: "policy_denied", policy: { level: "instance", action: "share" } },
      "A policy refuses this: set at the level of instance, for share. It is not tried again until a person confirms it on the Ondrel website.",
    ],
    // The service's own error object, its details beside the code; a detail
    // that is not a plain word, or too long, is left out.
    [
      { ok: false, error: { code: "policy_denied", member: "Chat Post", level: "x".repeat(17), action: "merge" } },
      "Your team's policy refuses this: for merge. It is not tried again until a person confirms it on the Ondrel website.",
    ],
  ])("%j", (answer, text) => expect(policyRefusalText(answer)).toBe(text));

  it("is nothing for any other answer", () => {
    for (const a of [null, "policy_denied", { code: "forbidden", policy: { level: "org" } }, { error: "policy_denied" }])
      expect(policyRefusalText(a)).toBeNull();
  });
});
