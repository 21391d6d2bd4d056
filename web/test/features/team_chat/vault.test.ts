// The Chat view's vault channels: Needs you, unread counts, who is online,
// the send's category and warning, and a session started from a message.
import { describe, expect, it } from "vitest";
import {
  WEEK_MS,
  chatPage,
  deliveryWarning,
  firstLine,
  headerFacts,
  needsYou,
  onlineCount,
  orderVaultChannels,
  readMarks,
  sessionName,
  sessionPlace,
  sessionPrompt,
  vaultCategory,
  vaultChannels,
  vaultRowTitle,
  vaultSendFailure,
  vaultUnread,
  type VaultMessage,
} from "../../../src/features/team_chat/vault";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const APP = "cloud:#acme/app";
const WEB = "cloud:#acme/web";

function m(o: Partial<VaultMessage>): VaultMessage {
  return { id: "m", conv: APP, from: "Bo", own: false, category: "question", text: "Which schema?", t: NOW - 60_000, machine: null, ...o };
}

const channels = vaultChannels([
  { address: "#acme/app", root: "/w/app", folder: "/w/app", host: null, foreign: false },
  { address: "#acme/app", root: "/w/app2", folder: "/w/app2", host: null, foreign: false },
  { address: "#acme/web", root: "/w/web", folder: "/srv/web", host: "box", foreign: false },
  { address: "acme/bad", root: "/w/bad", folder: "/w/bad", host: null, foreign: false },
]);

describe("vault channels", () => {
  it("one channel per well-formed address, first project wins", () => {
    expect(channels.map((c) => [c.key, c.title, c.root])).toEqual([
      [APP, "Team · acme/app", "/w/app"],
      [WEB, "Team · acme/web", "/w/web"],
    ]);
  });

  it.each([
    ["a teammate's question", [m({ id: "q" })], ["q"]],
    ["progress notes are not questions", [m({ category: "progress" })], []],
    ["the person's own question", [m({ own: true, from: "You" })], []],
    ["older than seven days", [m({ t: NOW - WEEK_MS - 1 })], []],
    ["exactly seven days old", [m({ t: NOW - WEEK_MS })], []],
    ["a moment short of seven days", [m({ id: "q", t: NOW - WEEK_MS + 1 })], ["q"]],
    ["answered by the person's later message", [m({ id: "q" }), m({ id: "mine", own: true, category: "progress", t: NOW - 1000 })], []],
    [
      "the person's message in another channel does not answer it",
      [m({ id: "q" }), m({ id: "mine", own: true, conv: WEB, t: NOW - 1000 })],
      ["q"],
    ],
    ["a channel no project here has", [m({ conv: "cloud:#else/where" })], []],
    ["newest first", [m({ id: "old", t: NOW - 90_000 }), m({ id: "new", conv: WEB, t: NOW - 10_000 })], ["new", "old"]],
  ])("Needs you: %s", (_, messages, ids) => {
    expect(needsYou(messages, channels, NOW).map((x) => x.id)).toEqual(ids);
  });

  it("unread counts others' messages after the mark; order by latest message, then title", () => {
    const ms = [m({ id: "a", t: 100 }), m({ id: "b", t: 300 }), m({ id: "c", t: 400, own: true }), m({ id: "d", conv: WEB, t: 500 })];
    expect(vaultUnread(ms, APP, 200)).toBe(1);
    expect(orderVaultChannels(channels, ms).map((c) => c.key)).toEqual([WEB, APP]);
    expect(orderVaultChannels(channels, []).map((c) => c.key)).toEqual([APP, WEB]);
  });

  it("counts who is online by address or vault, never the held", () => {
    const people = [
      { state: "active", address: "#acme/app" },
      { state: "idle", vault: "acme/app" },
      { state: "held", address: "#acme/app" },
      { state: "active", vault: "acme/web" },
    ];
    expect(onlineCount(people, "#acme/app")).toBe(2);
    expect(vaultRowTitle(channels[0]!, 2)).toBe("Team · acme/app\nTeam channel, 2 members online");
    expect(vaultRowTitle(channels[0]!, 1)).toBe("Team · acme/app\nTeam channel, 1 member online");
    expect(vaultRowTitle(channels[0]!, 0)).toBe("Team · acme/app\nTeam channel");
  });

  it.each([
    ["Ship it?", "question"],
    ["ping @Orchestrator about it", "question"],
    ["mail ada@orchestrator.io", "progress"],
    ["Parser merged.", "progress"],
  ])("%j goes out as %s", (text, category) => {
    expect(vaultCategory(text)).toBe(category);
  });

  const words = (r: string | null) => (r === "not_enrolled" ? "this computer is not enrolled in your team" : r);
  it.each([
    ["no state reported", {}, null],
    ["a null state", { cloud: null }, "Ondrel did not say whether it left this computer, so your team may not have it."],
    ["queued", { cloud: { state: "queued", reason: "awaiting_cloud" } }, null],
    [
      "kept here with a reason",
      { cloud: { state: "local", reason: "not_enrolled" } },
      "It stayed on this computer: this computer is not enrolled in your team. Your team did not get it.",
    ],
    ["withheld without a reason", { cloud: { state: "withheld", reason: null } }, "It stayed on this computer. Your team did not get it."],
  ])("the warning after a send: %s", (_, answer, text) => {
    expect(deliveryWarning(answer, words)).toBe(text);
  });

  it.each([
    [
      "a rejected call",
      {
        error: "invalid type: null",
        answer: { ok: false, error: "invalid type: null" },
        rejected: new Error("Argument projectRoot is missing"),
      },
      "Ondrel did not take the message. Argument projectRoot is missing.",
    ],
    ["a rejection it cannot word", { error: "", answer: { ok: false }, rejected: new Error("EPIPE") }, "Ondrel did not take the message."],
    [
      "a refusal of the command",
      { error: "The message is empty or too long.", answer: { ok: false } },
      "The message is empty or too long.",
    ],
    [
      "a coded refusal gives the bus's reason",
      { error: "unknown vault", answer: { ok: false, code: "not_found", error: "unknown vault" } },
      "unknown vault",
    ],
    [
      "a team that no longer accepts this computer",
      { error: "gone", answer: { ok: false, code: "not_connected", error: "gone" } },
      "Your team's Ondrel no longer accepts this computer. Reconnect it to your team, then try again.",
    ],
  ])("the note after a failed send: %s", (_, r, text) => {
    expect(vaultSendFailure(r)).toBe(text);
  });

  it.each([
    [
      "runs of white space made one space, kept at the ends",
      "  Fix   the\tlogin page please, it breaks on Safari\nmore",
      " Fix the login page please, it …",
    ],
    ["a short first line", "Short one", "Short one"],
    ["32 characters stay whole", "x".repeat(32), "x".repeat(32)],
    ["an empty first line", "\nmore", "From the team chat"],
    ["a first line of white space only", "   \t\nmore", " "],
  ])("names a session started from a message: %s", (_, text, name) => {
    expect(sessionName(text)).toBe(name);
  });

  it.each([
    ["a project here", { root: "/w/app", folder: "/w/app", host: null }, { cwd: "/w/app", host: null, project: "/w/app" }],
    ["a project on a host", { root: "/srv/api", folder: "/srv/api", host: "box" }, { cwd: "/srv/api", host: "box", project: "/srv/api" }],
    ["a project moved to a host", channels[1]!, { cwd: "/srv/web", host: "box", project: "/w/web" }],
  ])("a session from a message of %s runs in its folder with the project's agent", (_, c, place) => {
    expect(sessionPlace(c)).toEqual(place);
  });

  it("prompts a session started from a message", () => {
    expect(sessionPrompt("Bo", "Team · acme/app", NOW, "  Fix it?  ")).toBe(
      "A message from Bo in the team channel Team · acme/app (2026-03-10T12:00:00.000Z):\n\nFix it?\n\n" +
        "Work on what it asks in this project. When you are done, say in a short note on the channel what you did.",
    );
  });

  it("reads stored marks defensively, cuts first lines, words the header", () => {
    expect(readMarks('{"a": 5, "b": "x"}')).toEqual({ a: 5 });
    expect(readMarks("[1]")).toEqual({});
    expect(readMarks("{")).toEqual({});
    expect(firstLine("x".repeat(91) + "\nrest")).toBe("x".repeat(89) + "…");
    expect(firstLine("x".repeat(90))).toBe("x".repeat(90));
    expect(headerFacts(1, 0, 0)).toEqual([{ text: "1 channel" }, { text: "Nothing new" }]);
    expect(headerFacts(3, 1, 4)).toEqual([{ text: "3 channels" }, { text: "1 needs you", accent: true }]);
    expect(headerFacts(3, 2, 0)[1]).toEqual({ text: "2 need you", accent: true });
    expect(headerFacts(2, 0, 5)[1]).toEqual({ text: "5 new" });
  });

  it.each([
    ["not read", null, 0, "connect"],
    ["signed out", { ok: true, connected: false }, 0, "connect"],
    ["a personal plan", { ok: true, connected: true, plan: "Personal" }, 0, "no-team"],
    ["a personal plan with a question waiting", { ok: true, connected: true, plan: "personal" }, 1, "panes"],
    ["a plan that only begins with the word", { ok: true, connected: true, plan: "Personalized team" }, 0, "panes"],
    ["a team plan", { ok: true, connected: true, plan: "Team" }, 0, "panes"],
  ])("the page when %s", (_, status, questions, page) => {
    expect(chatPage(status, questions)).toBe(page);
  });
});
