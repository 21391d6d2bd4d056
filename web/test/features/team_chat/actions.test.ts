// Threads, message actions and the new-channel page of the Chat view.
import { describe, expect, it } from "vitest";
import { askAboutText, messageActions, newChannelPage, readOffer, readPage, threadKey } from "../../../src/features/team_chat/logic";

const all = readOffer({
  ok: true,
  routes: ["chat.replies", "chat.post"].map((kind) => ({ kind, method: kind === "chat.post" ? "POST" : "GET" })),
});
const postOnly = readOffer({ ok: true, routes: [{ kind: "chat.post", method: "POST" }] });

describe("message actions", () => {
  it("offers a thread by what the viewer may do and what Ondrel offers", () => {
    const cases: Array<{ o: Parameters<typeof messageActions>[0]; last: string | null; why?: string }> = [
      { o: { inThread: false, readOnly: false, replies: 0, offer: all }, last: "reply" },
      { o: { inThread: false, readOnly: false, replies: 0, offer: postOnly }, last: "reply", why: "Needs Ondrel cloud update" },
      {
        o: { inThread: false, readOnly: false, replies: 0, offer: { reach: "checking", routes: new Set() } },
        last: "reply",
        why: "Asking Ondrel what it offers…",
      },
      { o: { inThread: false, readOnly: true, replies: 2, offer: all }, last: "thread" },
      { o: { inThread: false, readOnly: true, replies: 0, offer: all }, last: null },
      { o: { inThread: false, readOnly: true, replies: 2, offer: postOnly }, last: null },
      { o: { inThread: true, readOnly: false, replies: 2, offer: all }, last: null },
    ];
    for (const c of cases) {
      const acts = messageActions(c.o);
      expect(acts.slice(0, 2).map((a) => [a.act, !!a.disabled])).toEqual([
        ["start", true],
        ["ask", false],
      ]);
      expect(acts[0]!.label).toBe("Start a session from this message: no project here is linked to this channel");
      const third = acts[2] ?? null;
      expect(third?.act ?? null).toBe(c.last);
      expect(third?.why).toBe(c.why);
    }
  });

  it("words the Orchestrator's draft with the first line only", () => {
    expect(askAboutText("Ann", "# ops", "Is prod down?\nsecond line")).toBe(
      "About this message from Ann in the team channel # ops: “Is prod down?”\n",
    );
  });
});

describe("threads and pages", () => {
  it("keys a thread under its channel and reads the thread's first message", () => {
    expect(threadKey("c1", "m9")).toBe("chat:c1\nm9");
    const p = readPage({ items: [{ id: "r1", seq: 3 }], parent: { id: "m9", body: "root" }, last_seq: 3 });
    expect([p.parent?.id, p.items.map((m) => m.id)]).toEqual(["m9", ["r1"]]);
    expect(readPage({ items: [], parent: "x" }).parent).toBeUndefined();
  });

  it("builds the new-channel page only from an https address and a slug", () => {
    expect(newChannelPage("https://team.example/", "a b/c")).toBe("https://team.example/o/a%20b%2Fc/chat/?new=1");
    expect([
      newChannelPage("http://team.example", "s"),
      newChannelPage("https://team.example", ""),
      newChannelPage("nonsense", "s"),
      newChannelPage(null, "s"),
    ]).toEqual([null, null, null, null]);
  });
});
