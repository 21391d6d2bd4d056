import { describe, expect, it } from "vitest";
import {
  MergedMemory,
  age,
  authorLabel,
  buildTour,
  decodeShot,
  fingerprint,
  groupRequests,
  nextUnseen,
  notConnected,
  openedAgo,
  prunable,
  readSelfCheck,
  reviewHeading,
  seenState,
  stackBlock,
  stackOf,
  targetWarning,
  toggleSeen,
  type FileDiff,
  type Mr,
} from "../../../src/features/pr_review/logic";

function mr(number: number, more: Partial<Mr> = {}): Mr {
  return {
    number,
    ref: `!${number}`,
    title: `T${number}`,
    url: `https://gl/mr/${number}`,
    branch: `b${number}`,
    labels: [],
    draft: false,
    sha: "a".repeat(40),
    pipeline: null,
    target: "main",
    ...more,
  };
}

function file(path: string, diff: string, more: Partial<FileDiff> = {}): FileDiff {
  return {
    path,
    old_path: null,
    status: "modified",
    added: 1,
    deleted: 1,
    diff,
    truncated: false,
    not_shown: false,
    generated: false,
    ...more,
  };
}

describe("ages", () => {
  const now = Date.parse("2026-12-19T12:00:00Z");
  it.each([
    [59, "now"],
    [60, "1 min"],
    [3599, "59 min"],
    [3600, "1 h"],
    [86399, "23 h"],
    [86400, "1 d"],
    [14 * 86400 - 1, "13 d"],
    [14 * 86400, "2 wk"],
    [20 * 86400, "2 wk"],
  ])("a request opened %i s ago reads %s in its row and “… ago” in the overview", (s, want) => {
    const created = new Date(now - s * 1000).toISOString();
    expect(age(created, now)).toBe(want);
    expect(openedAgo(created, now)).toBe(`${want} ago`);
  });
  it("gives nothing without a creation time", () => {
    expect(age(undefined, now)).toBe("");
    expect(openedAgo("not a date", now)).toBe("");
  });
});

describe("groups", () => {
  const p = { root: "/p" };
  it("sorts each request into one group, in the groups' order, newest change first", () => {
    const items = [
      mr(1, { draft: true, labels: ["accepted"] }),
      mr(2, { review: "approved", updated: "2026-01-01" }),
      mr(3, { labels: ["accepted"], review: "changes", author: "me" }),
      mr(4, { author: "me" }),
      mr(5, { author: "me", agent: true, updated: "2026-02-01" }),
      mr(6, { updated: "2026-03-01" }),
    ].map((m) => ({ project: p, mr: m }));
    const groups = groupRequests(items, () => "me");
    expect(groups.map((g) => [g.group, g.items.map((i) => i.mr.number)])).toEqual([
      ["Needs your review", [6, 5]],
      ["Yours", [3, 4]],
      ["Ready to merge", [2]],
      ["Draft", [1]],
    ]);
    // Without a known login nothing is "Yours"; empty groups but the first are left out.
    expect(groupRequests([{ project: p, mr: mr(4, { author: "me" }) }], () => null).map((g) => g.group)).toEqual(["Needs your review"]);
    expect(groupRequests([], () => null)).toEqual([{ group: "Needs your review", items: [] }]);
  });

  it.each([
    [0, 2, { waiting: "Nothing waits for your review", accent: false, open: "2 open" }],
    [1, 1, { waiting: "1 needs your review", accent: true, open: "1 open" }],
    [3, 5, { waiting: "3 need your review", accent: true, open: "5 open" }],
  ])("heading for %i of %i", (needs, open, want) => expect(reviewHeading(needs, open)).toEqual(want));

  it("keeps a merged request hidden until a poll that answered after the merge lists it", () => {
    const m = new MergedMemory();
    m.note("/p", 7, 1000);
    expect(m.hidden("/p", mr(7), 900)).toBe(true);
    expect(m.hidden("/p", mr(8), 900)).toBe(false);
    expect(m.hidden("/p", mr(7), 1000)).toBe(true);
    expect(m.hidden("/p", mr(7), 1001)).toBe(false);
    expect(m.hidden("/p", mr(7), 900)).toBe(false);
  });

  it.each([
    [{ author: "al" }, "al"],
    [{ author: "al", author_name: "Al Jones" }, "Al Jones"],
    [{ author: "project_12_bot_0af", author_name: "" }, "project_12_bot_0af"],
    [{}, "Unknown author"],
    [{ agent: true, author: "al", agent_name: "Claude" }, "al with Claude"],
    [{ agent: true, author: "ci[bot]" }, "An agent (opened as ci[bot])"],
    [
      { agent: true, author: "service_account_group_3_0123abcd", agent_name: "codex" },
      "Codex (opened as service_account_group_3_0123abcd)",
    ],
    [{ agent: true, author: "Root", author_name: "deploy-bot-1f" }, "An agent (opened as Root)"],
  ])("author label of %j", (more, want) => expect(authorLabel(mr(1, more as Partial<Mr>))).toBe(want));

  // The poll's reason, lowered and trimmed, picks the sentence by its words;
  // the server by the program the reason begins with, the place by " on the host".
  it.each([
    ["the folder has no origin remote", "This project has no online repository yet.", "connect"],
    [
      "  Origin host ftp.example.org IS NOT GITLAB, GITHUB or a Gitea host",
      "Its online repository is on a server Review cannot read.",
      "connect",
    ],
    ["glab is not installed on the host", "Ondrel is not signed in to GitLab on its remote computer yet", "connect"],
    [
      "tea has no login for git.example.org (sign in with tea login add)",
      "Ondrel is not signed in to Gitea or Forgejo on this computer yet",
      "connect",
    ],
    ["gh: HTTP 401 from api.github.com", "Ondrel is not signed in to GitHub on this computer yet", "connect"],
    ["ghost says 401", "Ondrel is not signed in to this repository's server on this computer yet", "connect"],
    ["error 4010 from the forge", "Its pull requests could not be read just now.", "recheck"],
    ["tea did not answer in time", "Gitea or Forgejo did not answer in time.", "recheck"],
    ["ssh: connect to host box: Connection timed out", "The repository's server did not answer in time.", "recheck"],
    ["the host could not be reached", "Its pull requests could not be read just now.", "recheck"],
    [undefined, "Its pull requests could not be read just now.", "recheck"],
  ] as const)("not connected: %j", (reason, start, action) => {
    const r = notConnected(reason);
    expect(r.text.startsWith(start), r.text).toBe(true);
    expect(r.action).toBe(action);
  });
});

describe("seen marks", () => {
  it("fingerprints diffs with FNV-1a and tells seen, changed and unseen files apart", () => {
    expect(fingerprint("")).toBe((0x811c9dc5).toString(36));
    expect(fingerprint("a")).toBe((0xe40c292c).toString(36));
    const a = file("a.ts", "@@ -1 +1 @@\n-x\n+y");
    const b = file("b.ts", "@@ -1 +1 @@\n-p\n+q");
    let marks = toggleSeen({}, a);
    marks = toggleSeen(marks, b);
    expect([seenState(marks, a), seenState(marks, b)]).toEqual(["seen", "seen"]);
    // A later push changes a's diff.
    const pushed = { ...a, diff: a.diff + "\n+z" };
    expect(seenState(marks, pushed)).toBe("changed");
    expect(seenState(toggleSeen(marks, pushed), pushed)).toBe("seen");
    expect(toggleSeen(marks, a)).toEqual({ "b.ts": fingerprint(b.diff) });
    expect(seenState({}, a)).toBe("unseen");
  });

  it.each(["constructor", "toString", "__proto__"])("keeps the mark of a file named %s like any other", (path) => {
    const f = file(path, "@@ -1 +1 @@\n-x\n+y");
    expect(seenState({}, f)).toBe("unseen");
    const marks = toggleSeen({}, f);
    expect(seenState(marks, f)).toBe("seen");
    // As stored and read back.
    const back = Object.fromEntries(Object.entries(JSON.parse(JSON.stringify(marks)) as Record<string, string>));
    expect(seenState(back, f)).toBe("seen");
    expect(Object.keys(toggleSeen(back, f))).toEqual([]);
  });

  it("goes to the next unseen file after the current one, wrapping around", () => {
    const fs = [file("a", "1"), file("b", "2"), file("c", "3")];
    const marks = toggleSeen({}, fs[1]!);
    expect(nextUnseen(marks, fs, 0)).toBe(2);
    expect(nextUnseen(marks, fs, 2)).toBe(0);
    expect(nextUnseen(marks, fs, -1)).toBe(0);
    expect(
      nextUnseen(
        fs.reduce((m, f) => toggleSeen(m, f), {}),
        fs,
        0,
      ),
    ).toBe(null);
  });

  it("prunes marks of requests no longer listed, except in projects whose listing is not whole", () => {
    const keys = ["pr-review-seen:/a#1", "pr-review-seen:/a#2", "pr-review-seen:/b#3", "other"];
    expect(prunable(keys, new Set(["/a#1"]), (root) => root === "/b")).toEqual(["pr-review-seen:/a#2"]);
  });
});

describe("guided tour", () => {
  const hunk = (i: number) => `@@ -${i} +${i} @@\n ctx\n-old${i}\n+new${i}`;

  it("stops at the first 40 of 50 hunks and names the rest", () => {
    const files = [
      file("src/big.ts", Array.from({ length: 30 }, (_, i) => hunk(i + 1)).join("\n")),
      file("src/more.ts", Array.from({ length: 20 }, (_, i) => hunk(i + 1)).join("\n")),
    ];
    const tour = buildTour({ description: "", files });
    expect(tour.length).toBe(42);
    expect(tour.filter((s) => s.kind === "change").length).toBe(40);
    const first = tour[0]!;
    expect(first.kind === "tldr" && first.more).toBe("The tour shows the first 40 changes; 10 more are in the file list.");
    expect(first.kind === "tldr" && first.summary).toBe("2 files, +2 −2.");
    const stop = tour[31]!;
    expect(stop.kind === "change" && [stop.path, stop.index, stop.count, stop.before, stop.after]).toEqual([
      "src/more.ts",
      1,
      20,
      ["ctx", "old1"],
      ["ctx", "new1"],
    ]);
    expect(tour[41]!.kind).toBe("decision");
  });

  it("reads a diff ending in a line break without an extra line: a new file has nothing before", () => {
    const [, added, removed] = buildTour({
      description: "",
      files: [file("new.ts", "@@ -0,0 +1,2 @@\n+a\n+b\n"), file("gone.ts", "@@ -1,2 +0,0 @@\n-a\n-b\n")],
    });
    expect(added!.kind === "change" && [added!.before, added!.after]).toEqual([[], ["a", "b"]]);
    expect(removed!.kind === "change" && [removed!.before, removed!.after]).toEqual([["a", "b"], []]);
  });

  it("quotes the description: its first paragraph, the lines naming a file and the decision", () => {
    const description = [
      "## Summary",
      "",
      "> Moves the **parser** to `src/parse.ts`.",
      "- Also adds a test.",
      "",
      "The config.json loader is generated.",
      "It is up to you whether we keep the old flag.",
      "",
      "Co-authored-by: someone <x@y>",
    ].join("\n");
    const tour = buildTour({
      description,
      files: [
        file("src/parse.ts", hunk(1)),
        file("gen/out.js", hunk(2), { generated: true }),
        file("img.png", "", { not_shown: true }),
        file("new.ts", "", { old_path: "old.ts", status: "renamed" }),
      ],
    });
    const [tldr, parse, gen, img, moved] = tour;
    expect(tldr!.kind === "tldr" && tldr!.quote).toBe("Moves the parser to src/parse.ts. Also adds a test.");
    expect(parse!.kind === "change" && [parse!.quote, parse!.why]).toEqual(["Moves the parser to src/parse.ts.", null]);
    expect(gen!.kind === "change" && gen!.why).toBe("A generated file: it follows from the other changes.");
    expect(img!.kind === "change" && img!.why).toBe(
      "The forge does not show this file's diff (binary or too large). The description does not say why this file changed.",
    );
    expect(moved!.kind === "change" && moved!.why).toBe("Renamed from old.ts. The description does not say why this file changed.");
    const last = tour[tour.length - 1]!;
    expect(last.kind === "decision" && last.quote).toBe("It is up to you whether we keep the old flag.");
  });
});

describe("stacks", () => {
  it("lists a stack in merge order and blocks the merge of a stacked request", () => {
    const a = mr(1, { branch: "a", target: "main" });
    const b = mr(2, { branch: "b", target: "a" });
    const c = mr(3, { branch: "c", target: "b" });
    const list = [c, a, b, mr(9)];
    expect(stackOf(b, list).map((m) => m.number)).toEqual([1, 2, 3]);
    expect(stackOf(mr(9), list)).toEqual([]);
    const sentence = "Merge !1 first: !2 is stacked on it and would merge into a, not into a.";
    expect(stackBlock(b, { state: "open", prs: [a] }, list)).toBe(sentence);
    expect(stackBlock(b, null, list)).toBe(sentence);
    expect(stackBlock(b, { state: "base" }, list)).toBe(null);
    expect(stackBlock(b, { state: "loop", prs: [a] }, list)).toBe(null);
    const x = mr(4, { branch: "x", target: "y" });
    const y = mr(5, { branch: "y", target: "x" });
    expect(stackBlock(x, { state: "unknown", reason: "gh failed", lasting: true }, [x, y])).toBe(
      "Can't tell whether a pull request under !4 is still open (gh failed). It would merge into y: merge it on the forge.",
    );
    // No listed parent is no proof that nothing lies under it.
    const lone = mr(7, { target: "feat#1" });
    expect(
      stackBlock(lone, { state: "unknown", reason: "the app does not look up a branch named like feat#1", lasting: true }, [lone]),
    ).toBe(
      "Can't tell whether a pull request under !7 is still open (the app does not look up a branch named like feat#1). It would merge into feat#1: merge it on the forge.",
    );
    // A tall stack is no cycle, however many requests lie under it.
    const tall = Array.from({ length: 30 }, (_, i) => mr(100 + i, { branch: `s${i}`, target: i ? `s${i - 1}` : "main" }));
    expect(stackBlock(tall[29]!, null, tall)).toBe("Merge !128 first: !129 is stacked on it and would merge into s28, not into s28.");
    expect(targetWarning(mr(6, { target: "rel" }), { state: "none", default: "main" })).toBe(
      "!6 targets rel, not main, and no open pull request comes from rel any more: merged now, it lands in rel.",
    );
  });
});

describe("self-check", () => {
  const secret = "0123456789abcdef0123456789abcdef";
  const body = (cell: string) =>
    [
      "### Self-check in a browser",
      "",
      "2 shots at `abc1234`: 1 finding.",
      "",
      "| Width | Theme | 100 % | 200 % |",
      "| --- | --- | --- | --- |",
      `| 1280 px | dark | ![a](/uploads/${secret}/home-dark.png) | ${cell} |`,
    ].join("\n");

  it("reads the shots from the comment's table", () => {
    const c = readSelfCheck(body(`![b](/-/project/42/uploads/${secret}/home_2x.png) (finding)`));
    expect(c).toEqual({
      commit: "abc1234",
      findings: 1,
      shots: [
        { name: "home-dark", width: "1280 px", theme: "dark", zoom: "100 %", secret, file: "home-dark.png", finding: false },
        { name: "home_2x", width: "1280 px", theme: "dark", zoom: "200 %", secret, file: "home_2x.png", finding: true },
      ],
    });
  });

  it("shows no self-check for cells that link to anything but PNG uploads", () => {
    expect(readSelfCheck(body(`![b](/uploads/${secret}/home.PNG)`))!.shots.length).toBe(1);
    expect(
      readSelfCheck(body(`![b](/uploads/${secret}/x.png)`).replace(`/uploads/${secret}/home-dark.png`, "/uploads/x/home.gif"))!.shots.map(
        (s) => s.file,
      ),
    ).toEqual(["x.png"]);
    expect(readSelfCheck(body("x").replace(`/uploads/${secret}/home-dark.png`, `/uploads/${secret}/home.svg`))).toBe(null);
    expect(readSelfCheck("### Self-check in a browser\nno summary")).toBe(null);
  });

  it.each([
    ["a trailing space", (b: string) => b.replace("1 finding.", "1 finding. ")],
    ["a leading space", (b: string) => b.replace("2 shots at", " 2 shots at")],
    ["a line of spaces before it", (b: string) => b.replace("\n\n2 shots", "\n  \n2 shots")],
  ])("takes the summary line only as written, not with %s", (_case, edit) => {
    const cell = `![b](/uploads/${secret}/b.png)`;
    expect(readSelfCheck(body(cell))).not.toBe(null);
    expect(readSelfCheck(edit(body(cell)))).toBe(null);
    expect(readSelfCheck("Self-check")).toBe(null);
  });

  it("takes a PNG of at most 8 MiB and refuses HTML or larger answers", () => {
    const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 1, 2, 3]);
    const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
    expect(decodeShot(b64(png))).toEqual(png);
    expect(decodeShot(btoa("<!DOCTYPE html><html>sign in</html>"))).toBe(null);
    expect(decodeShot(b64(png.slice(0, 7)))).toBe(null);
    expect(decodeShot("not base64!")).toBe(null);
    // 9 MiB that begin with the PNG signature.
    const nine = "iVBORw0KGgo" + "A".repeat(Math.ceil((9 * 1024 * 1024 - 8) / 3) * 4 - 11 + 12);
    expect(atob(nine.slice(0, 12)).length).toBe(9);
    expect(decodeShot(nine)).toBe(null);
    expect(decodeShot("iVBORw0KGgo" + "A".repeat(1000 * 4 - 11 + 12))).not.toBe(null);
  });
});
