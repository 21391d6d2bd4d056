import { describe, expect, it } from "vitest";
import { cloneFailure, conversationEntries, folderEntries, hostFolder, projectEntries } from "../../../src/features/side_menus/logic";

const box = { alias: "box", label: "Box" };
const move = { label: "Move to Box", disabled: false };
const labels = (es: ReturnType<typeof projectEntries>) =>
  es.map((e) => [e.heading ?? "", e.label, e.note ?? "", !!e.disabled, e.checked ?? null]);

describe("the project menu", () => {
  it("offers the move, each host's clone and folder, the Ondrel mode and the worktrees", () => {
    const es = projectEntries({
      name: "shop",
      move,
      hosts: [box],
      mode: null,
      offer: { replace: true, why: "" },
      worktrees: ["/w/shop", "/w/shop-fix"],
    });
    expect(labels(es)).toEqual([
      ["", "Project settings…", "", false, null],
      ["", "Move to Box", "", false, null],
      ["", "Clone onto Box…", "", false, null],
      ["", "Folder on Box…", "", false, null],
      ["Ondrel", "Hybrid", "", false, false],
      ["", "Replace", "", false, true],
      ["Worktrees of shop", "Main checkout", "/w/shop", false, null],
      ["", "shop-fix", "/w/shop-fix", false, null],
    ]);
    expect(es.map((e) => e.act)).toEqual([
      "settings",
      "move",
      "clone:box",
      "folder:box",
      "mode:hybrid",
      "mode:replace",
      "wt:/w/shop",
      "wt:/w/shop-fix",
    ]);
  });

  it.each([
    ["unset, Replace refused", null, false, "Hybrid"],
    ["Replace chosen but refused", "replace", false, null],
    ["Hybrid chosen", "hybrid", true, "Hybrid"],
    ["Replace chosen", "replace", true, "Replace"],
  ] as const)("marks the mode: %s", (_, mode, replace, checked) => {
    const es = projectEntries({ name: "p", move: null, hosts: [], mode, offer: { replace, why: "Install Ondrel." }, worktrees: null });
    expect(es.filter((e) => e.checked).map((e) => e.label)[0] ?? null).toBe(checked);
    const rep = es.find((e) => e.label === "Replace")!;
    expect([!!rep.disabled, rep.note ?? ""]).toEqual(replace ? [false, ""] : [true, "Install Ondrel."]);
  });
});

describe("the folder and conversation menus", () => {
  it("renames a folder and moves what it holds", () => {
    expect(folderEntries({ move: { label: "Move to Box", disabled: true, note: "Nothing here can move to Box." } })).toEqual([
      { label: "Rename", act: "rename" },
      { label: "Move to Box", act: "move", disabled: true, note: "Nothing here can move to Box." },
    ]);
  });

  it.each([
    [
      "on a ready host, filed",
      true,
      true,
      "f1",
      ["Move to Box", "Reveal conversation file", "Check again", "SSH setup…", "Fixes", "New folder", "Out of folder"],
    ],
    [
      "on a host that is not ready",
      false,
      true,
      null,
      ["Move to Box", "Reveal conversation file", "Check again", "Fix SSH setup…", "Fixes", "New folder"],
    ],
    ["here without a conversation", false, false, null, ["Move to Box", "Fixes", "New folder"]],
  ])("a conversation %s", (_, ready, onHost, filedIn, want) => {
    const es = conversationEntries({
      move,
      transcript: onHost,
      host: onHost ? box : null,
      hostReady: ready,
      folders: [{ id: "f1", name: "Fixes" }],
      filedIn,
    });
    expect(es.map((e) => e.label)).toEqual(want);
    expect(es.find((e) => e.label === "Fixes")).toMatchObject({ heading: "Move to folder", act: "file:f1", checked: filedIn === "f1" });
  });

  it.each([
    [false, ["Reveal conversation file", "Replay…", "New folder"]],
    [true, ["Reveal conversation file", "Replay…", "Park", "New folder"]],
  ])("offers the replay after the conversation file, then parking when its program runs (%s)", (park, want) => {
    const es = conversationEntries({
      move: null,
      transcript: true,
      replay: true,
      park,
      host: null,
      hostReady: false,
      folders: [],
      filedIn: null,
    });
    expect(es.map((e) => e.label)).toEqual(want);
    expect(es.slice(0, 2).map((e) => e.act)).toEqual(["reveal", "replay"]);
    if (park) expect(es[2]!.act).toBe("park");
  });

  it("shows a folder on this computer in the file manager", () => {
    const conv = conversationEntries({
      move: null,
      transcript: true,
      host: null,
      hostReady: false,
      folders: [],
      filedIn: null,
      fileManager: "Files",
    });
    expect(conv.slice(0, 2).map((e) => [e.label, e.act])).toEqual([
      ["Show folder in Files", "show"],
      ["Reveal conversation file", "reveal"],
    ]);
    const project = projectEntries({ name: "p", move, hosts: [], mode: null, offer: null, worktrees: null, fileManager: "Dolphin" });
    expect(project.slice(0, 3).map((e) => e.label)).toEqual(["Project settings…", "Show in Dolphin", "Move to Box"]);
  });

  it("shows the host's last probe in a host session's menu", () => {
    const entries = (hostProbe: Parameters<typeof conversationEntries>[0]["hostProbe"]) =>
      conversationEntries({
        move: null,
        transcript: false,
        host: box,
        hostReady: !!hostProbe?.ready,
        hostProbe,
        folders: [],
        filedIn: null,
      })
        .slice(0, 2)
        .map((e) => [e.label, e.note ?? "", !!e.disabled]);
    expect(entries({ ready: true, ms: 412, cpus: 8, mem_available: 11.6 * 1024 ** 3 })).toEqual([
      ["Connected", "412 ms · 8 cores · 12 GB free", true],
      ["Check again", "Box", false],
    ]);
    expect(entries({ ready: false, ms: 0, cpus: null, mem_available: null })).toEqual([
      ["Not ready", "0 ms", true],
      ["Check again", "Box", false],
    ]);
    expect(entries(null)[0]).toEqual(["Check again", "Box", false]);
  });

  it.each([
    ["src/app", "~/src/app"],
    ["~/src/app", "~/src/app"],
    ["/srv/app ", "/srv/app "],
    [" ~/src/app", "~/ ~/src/app"],
    ["~", "~/~"],
  ])("takes the host folder %j as %j", (typed, want) => {
    expect(hostFolder(typed)).toBe(want);
  });
});

describe("a failed clone", () => {
  it.each([
    [
      "fatal: repository '/h/nothing.git' does not exist\n",
      "The repository was not cloned. fatal: repository '/h/nothing.git' does not exist",
    ],
    [
      "Cloning into 'x'...\nerror: RPC failed\nfatal: early EOF",
      "The repository was not cloned. Cloning into 'x'...\nerror: RPC failed\nfatal: early EOF",
    ],
    [
      "box has no access to /h/x.git. Add a deploy key … (fatal: Could not read from remote repository.)",
      "The repository was not cloned. box has no access to /h/x.git. Add a deploy key … (fatal: Could not read from remote repository.)",
    ],
    ["", "The repository was not cloned."],
  ])("says the error as it came for %j", (raw, want) => {
    expect(cloneFailure(raw)).toBe(want);
  });
});
