import { describe, expect, it } from "vitest";
import type { TeamAnswer } from "../../../src/features/bus/commands";
import { makePostTool, refusalText, vaultOf, type ProjectCloud } from "../../../src/features/bus/queen_post";

const P = { root: "/w/api", name: "api", host: null as string | null };

type Link = { root: string; host: string | null } | null;

function world(o: { status?: ProjectCloud | null; answer?: TeamAnswer; rejects?: unknown; host?: string; link?: Link } = {}) {
  const posts: unknown[] = [];
  const notices: string[] = [];
  const echoes: Array<{ id: string | undefined; message: string; address: string; category: string }> = [];
  let status: ProjectCloud | null = o.status === undefined ? null : o.status;
  let loads = 0;
  const run = makePostTool({
    // A project that runs on a host is reached in its folder there.
    project: (arg) => {
      if (arg === "nope") throw new Error("project is an absolute project directory (or a session or project name).");
      return o.host ? { ...P, host: o.host, folder: "/srv/api" } : P;
    },
    status: () => status,
    loadStatus: async () => {
      loads++;
      status = { ok: true, project: { shared: true, vault: "acme/api" } };
    },
    sameAccount: (a) => a === "me@acme",
    // The address's link; by default the project itself, in its own place.
    link: () => (o.link !== undefined ? o.link : o.host ? { root: "/srv/api", host: o.host } : { root: "/w/api", host: null }),
    post: async (args) => {
      posts.push(args);
      if ("rejects" in o) throw o.rejects;
      return o.answer ?? { ok: true, ids: ["m1"], cloud: { state: "queued", reason: null } };
    },
    notice: (t) => void notices.push(t),
    hostLabel: (alias) => (alias === "build-box" ? "Build box" : alias),
    // The echo keeps the answer's cloud state, with a null reason when it has none.
    posted: (a, message, address, category) => {
      echoes.push({ id: a.ids?.[0], message, address, category });
      return a.cloud ? { state: a.cloud.state, reason: a.cloud.reason ?? null } : null;
    },
  });
  return { run, posts, notices, echoes, posted: () => echoes.length, loads: () => loads };
}

describe("cloud_post", () => {
  it("reads the status when none is kept and posts as the calling conversation", async () => {
    const w = world();
    const a = await w.run({ project: "api", text: " Ready for review? ", kind: "Progress " }, { caller: "sess-1" });
    expect(w.loads()).toBe(1);
    expect(w.posts).toEqual([
      {
        address: "#acme/api",
        message: "Ready for review?",
        category: "progress",
        projectRoot: "/w/api",
        session: "sess-1",
        thread: null,
        host: null,
      },
    ]);
    // A state without a reason is answered without one.
    expect(a).toEqual({ vault: "#acme/api", machine: "this computer", cloud: { state: "queued" }, leaves_machine: true });
    expect(w.echoes).toEqual([{ id: "m1", message: "Ready for review?", address: "#acme/api", category: "progress" }]);
  });

  it.each([
    ["another project's, on a host", { root: "/srv/api", host: "build-box" }, "Build box"],
    ["this computer's", { root: "/w/first", host: null }, "this computer"],
  ])("posts through the vault's link: %s", async (_, link, machine) => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } }, host: "other-box", link });
    const a = await w.run({ project: "api", text: "hi" }, {});
    expect(w.posts[0]).toMatchObject({ projectRoot: link.root, host: link.host });
    expect(a.machine).toBe(machine);
  });

  it("tells the view of a post whose answer names no id", async () => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } }, answer: { ok: true, ids: [], cloud: null } });
    await w.run({ project: "api", text: "hi" }, {});
    expect(w.posted()).toBe(1);
  });

  it.each([
    [
      { state: "queued", reason: "awaiting_cloud" },
      false,
      "Not delivered yet: your team has not received it. The message is kept on this computer.",
    ],
    [{ state: "local_only", reason: "policy" }, false, undefined],
    [null, null, "This Ondrel does not say whether the message leaves the machine."],
  ])("cloud %j: leaves_machine %s", async (cloud, leaves, note) => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } }, answer: { ok: true, ids: ["m2"], cloud }, host: "build-box" });
    const a = await w.run({ project: "api", text: "hi" }, {});
    expect(a.leaves_machine).toBe(leaves);
    expect(a.note).toBe(note);
    expect(a.machine).toBe("Build box");
    expect(w.posts[0]).toMatchObject({ category: "question", projectRoot: "/srv/api", host: "build-box" });
  });

  it.each([
    [{ text: "   " }, "The message is empty."],
    [{ text: "hi", kind: "the kind note" }, "kind is question or progress."],
    [{ text: "hi", kind: "  " }, "kind is question or progress."],
    // The project is looked up first.
    [{ project: "nope", text: "   " }, "project is an absolute project directory (or a session or project name)."],
  ])("refuses %j before anything is sent", async (args, sentence) => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } } });
    await expect(w.run({ project: "api", ...args }, {})).rejects.toThrow(sentence);
    expect(w.posts).toEqual([]);
  });

  it("refuses a project without a vault link", async () => {
    for (const status of [
      { ok: true, project: { shared: false, vault: null } },
      { ok: true, project: { vault: "not a vault" } },
      { ok: true, account: "other@x", project: { vault: "acme/api" } },
    ]) {
      const w = world({ status });
      await expect(w.run({ project: "api", text: "hi" }, {})).rejects.toThrow("api is not shared with a vault, so it has no vault bus.");
      expect(w.posts).toEqual([]);
    }
    expect(vaultOf({ account: "me@acme", project: { vault: "acme/api.v2" } }, (a) => a === "me@acme")).toBe("acme/api.v2");
  });

  it("fails with a notice when no project here links the vault", async () => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } }, link: null });
    await expect(w.run({ project: "api", text: "hi" }, {})).rejects.toThrow("Ondrel did not take the message.");
    expect(w.notices).toEqual(["No project here is linked to this vault."]);
    expect(w.posts).toEqual([]);
    expect(w.posted()).toBe(0);
  });

  it.each<[string, { answer?: TeamAnswer; rejects?: unknown }, string]>([
    [
      "a withheld answer",
      { answer: { ok: false, code: "withheld", error: "" } },
      "Ondrel on that computer held the message back: it could not confirm the project's policy there, so nothing was sent. Your draft is kept.",
    ],
    ["a rejected call", { rejects: new Error("The bridge is not ready.") }, "The bridge is not ready."],
    ["a call rejected without a text", { rejects: undefined }, "Ondrel did not take the message."],
  ])("shows the sentence of %s and fails without claiming anything was sent", async (_, failed, sentence) => {
    const w = world({ status: { ok: true, project: { vault: "acme/api" } }, ...failed });
    await expect(w.run({ project: "api", text: "hi" }, {})).rejects.toThrow(/^Ondrel did not take the message\.$/);
    expect(w.notices).toEqual([sentence]);
    expect(w.posted()).toBe(0);
  });

  it("words each refusal", () => {
    expect(refusalText({ ok: false, error: "x [ondrel gateway: content withheld by policy] y" })).toContain("held the message back");
    expect(refusalText({ ok: false, code: "signature_required" })).toBe("Update Ondrel on this computer to send team messages.");
    expect(refusalText({ ok: false, error: " Not registered. " })).toBe("Not registered.");
    expect(refusalText({ ok: false })).toBe("Ondrel did not take the message.");
  });
});
