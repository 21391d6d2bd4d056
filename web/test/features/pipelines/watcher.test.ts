import { describe, expect, it } from "vitest";
import { mr, ok, world } from "./world";
import {
  FIRST_TICK_MS,
  POLL_EVERY_MS,
  ciChip,
  namesPipeline,
  namesRequest,
  type WatchedSession,
} from "../../../src/features/pipelines/watcher";
import { cleanSplit, cleanText } from "../../../src/features/pipelines/texts";

describe("pipeline watcher", () => {
  it("polls first at 20 s, then every 2 minutes, never two at once", async () => {
    const t = world([ok([]), ok([]), ok([])]);
    t.w.start();
    await t.advance(FIRST_TICK_MS - 1);
    expect(t.polls).toHaveLength(0);
    await t.advance(1);
    expect(t.polls).toHaveLength(1);
    await t.advance(90_000);
    expect(t.polls).toHaveLength(1);
    await t.advance(POLL_EVERY_MS - 90_000);
    expect(t.polls).toHaveLength(2);
    t.setHold(true);
    await t.advance(POLL_EVERY_MS);
    expect(t.polls).toHaveLength(3);
    await t.w.pollNow("/p"); // in flight: dropped
    expect(t.polls).toHaveLength(3);
    t.release();
  });

  it("wakes a Done session that names the request once when its pipeline finishes, and drops merged requests", async () => {
    const sessions: WatchedSession[] = [
      { key: "s1", name: "fix", state: "Done", root: "/p", text: "opened !7 for review" },
      { key: "s2", name: "other", state: "Done", root: "/p", text: "see !71" },
      { key: "s3", name: "busy", state: "Working", root: "/p", text: "!7" },
    ];
    const t = world(
      [
        ok([mr(7, "success")]),
        ok([mr(7, "running", "101")]),
        ok([mr(7, "success", "101")]),
        ok([mr(7, "success", "101")], { merged: [{ number: 7, ref: "!7", title: "T", sha: "a".repeat(40), pipeline: "101" }] }),
      ],
      sessions,
    );
    await t.w.pollProject({ root: "/p", name: "p", cwd: "/p", host: null, auto: true });
    expect(t.sent).toHaveLength(0); // the first answer wakes nobody
    for (let i = 0; i < 3; ++i) {
      await t.advance(POLL_EVERY_MS);
      await t.w.tick();
    }
    expect(t.sent).toEqual([["s1", "Pipeline 101 for !7 finished: SUCCESS — continue now."]]);
    expect(t.w.state("/p")?.mrs).toEqual([]);
  });

  it("polls where the project runs and keeps the reason of a failed poll", async () => {
    const t = world([{ ok: false, reason: "glab is not installed" }]);
    await t.w.pollProject({ root: "/p", name: "p", cwd: "/srv/p", host: "box", auto: false });
    expect(t.polls).toEqual(["/srv/p"]);
    expect(t.w.state("/p")).toMatchObject({ ok: false, reason: "glab is not installed", mrs: [] });
  });
});

describe("pipeline texts", () => {
  it("names requests and pipelines as whole words", () => {
    expect(namesRequest("fixing !7.", "!7")).toBe(true);
    expect(namesRequest("fixing !71", "!7")).toBe(false);
    expect(namesPipeline("run 4242 failed", "4242")).toBe(true);
    expect(namesPipeline("run 42421", "4242")).toBe(false);
    expect(namesPipeline("é4242 or 4242ü", "4242")).toBe(false);
    expect(namesPipeline("𝑥4242", "4242")).toBe(false);
  });

  it("words the CI chip and cleans forge text", () => {
    expect(ciChip(mr(1, null), null).label).toBe("No pipeline");
    expect(ciChip(mr(1, "success"), null).label).toBe("Passed");
    expect(ciChip(mr(1, "created"), 5)).toEqual({ label: "Pending", warn: false });
    expect(ciChip(mr(1, "running"), 31)).toEqual({ label: "Running 31 min", warn: true });
    expect(ciChip(mr(1, "weird"), null).label).toBe("weird");
    expect(cleanText("a\n\tb\u2028c")).toBe("a b c");
    expect(cleanText("x".repeat(250))).toBe("x".repeat(199) + "…");
    // The split advice is cleaned the same way: one blank per run, trimmed.
    expect(cleanSplit(" a\n\t\u2028b ")).toBe("a b");
    expect(cleanSplit("y".repeat(1300))).toBe("y".repeat(1199) + "…");
  });
});

describe("pipelines view", async () => {
  const { pipelinesMarkup, rowLine } = await import("../../../src/features/pipelines/view");
  it("words a request's row and the states of the view", () => {
    const m = {
      ...mr(3, "failed"),
      labels: ["accepted"],
      conflicts: true,
      squash: true,
      merge_refused: "405",
      update_conflict: ["a.c", "b.c"],
    };
    expect(rowLine(m)).toBe(
      "accepted · conflicts · pipeline 100 · squash is on, merge by hand · merge refused: 405 · merging main in stopped at conflicts: a.c, b.c",
    );
    expect(rowLine({ ...mr(4, null), update_retry: "fetch: x" })).toBe("no label · merging main in failed, tried again: fetch: x");
    expect(
      rowLine({
        ...mr(5, null),
        merge_retry: "Merge failed: Timed out",
        target: "dev",
        update_failed: "error: could not merge - Hook said no.",
      }),
    ).toBe("no label · merge failed, tried again: timed out · merging dev in failed: hook said no.");
    expect(pipelinesMarkup(undefined, false, 0, () => null)).toContain("Checking the pipelines…");
    expect(pipelinesMarkup({ at: 0, ok: false, reason: "gh is not installed", mrs: [] }, true, 0, () => null)).toContain(
      "Pipelines: not connected",
    );
    const none = pipelinesMarkup({ at: 0, ok: true, forge: "gitlab", repo: "g/p", mrs: [] }, true, 150_000, () => null);
    expect(none).toContain("No open merge requests.");
    expect(none).toContain("g/p · checked 2 min ago · every 2 minutes while the app runs");
    // The row shows the forge's title and labels whole, escaped.
    const long = { ...mr(6, null), title: `<b>${"t".repeat(250)}`, labels: ["l".repeat(230), "x"] };
    expect(rowLine(long)).toBe(`${"l".repeat(230)}, x`);
    const one = pipelinesMarkup({ at: 0, ok: true, forge: "gitlab", repo: "g/p", mrs: [long] }, true, 0, () => null);
    expect(one).toContain(`!6 &lt;b&gt;${"t".repeat(250)}</div>`);
  });
});
