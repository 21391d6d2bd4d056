import { describe, expect, it } from "vitest";
import {
  hintBody,
  hintBoxes,
  hintForPath,
  readHints,
  relativeTo,
  requestNumber,
  landingProjectFor,
  taskWork,
  type HotHint,
} from "../../../src/features/hotspot_hints/logic";

const hint = (o: Partial<HotHint>): HotHint => ({
  project: "web",
  file: "src/a.rs",
  units: [],
  why: "many requests change it",
  suggestion: "Land small: keep the change to this file short and land it soon.",
  with: [],
  ...o,
});

describe("hint body", () => {
  it.each([
    ["reason only", hint({}), "Many requests change it. Land small: keep the change to this file short and land it soon."],
    [
      "hot units",
      hint({ units: ["src/a.rs (function run)", "src/a.rs (module db)"] }),
      "Many requests change it. Hot here: src/a.rs (function run), src/a.rs (module db). Land small: keep the change to this file short and land it soon.",
    ],
    [
      "others with one title",
      hint({
        why: "2 open requests change it too",
        suggestion: "Coordinate with #4 and #7, or let it land first.",
        with: [
          { number: 4, title: "Login", ref: "#4" },
          { number: 7, title: null, ref: "#7" },
        ],
      }),
      "2 open requests change it too. Also open: #4 “Login”, #7. Coordinate with #4 and #7, or let it land first.",
    ],
    [
      "others without titles are not listed",
      hint({
        why: "open request !4 changes it too",
        suggestion: "Coordinate with !4, or let it land first.",
        with: [{ number: 4, title: null, ref: "!4" }],
      }),
      "Open request !4 changes it too. Coordinate with !4, or let it land first.",
    ],
  ])("%s", (_, h, body) => expect(hintBody(h)).toBe(body));
});

describe("boxes", () => {
  it.each([
    [0, 0, null],
    [3, 3, null],
    [4, 3, "1 more busy file in this work."],
    [9, 3, "6 more busy files in this work."],
  ])("%i hints give %i boxes", (n, shown, more) => {
    const hints = Array.from({ length: n }, (_, i) => hint({ file: `f${i}.rs` }));
    const b = hintBoxes(hints);
    expect(b.boxes.length).toBe(shown);
    expect(b.more).toBe(more);
    if (shown) expect(b.boxes[0]!.title).toBe("Busy code: f0.rs");
  });
  it("reads only well-formed hints", () => {
    expect(readHints(null)).toEqual([]);
    expect(readHints({ hints: [hint({}), { file: 3 }, null] })).toEqual([hint({})]);
  });
});

describe("works", () => {
  it("takes a task's words, its merge request's number and its files", () => {
    const w = taskWork({
      files: ["b.rs", "a.rs", "b.rs"],
      title: "Fix login",
      goal: "",
      acceptance: "Tests pass",
      mergeRef: "!57",
      project: "web",
    });
    expect(w).toEqual({ number: 57, files: ["a.rs", "b.rs"], text: "Fix login Tests pass", project: "web" });
    expect(taskWork({ files: [], mergeRef: null, project: "web" }).text).toBeNull();
  });
  it.each([
    ["!57", 57],
    ["#8", 8],
    ["MR", null],
    [null, null],
  ])("request number of %s", (ref, n) => expect(requestNumber(ref)).toBe(n));
  it.each([
    ["/r", "/r", ["a.rs", "src/b.rs"], ["a.rs", "src/b.rs"]],
    ["/r", "/r/src/", ["a.rs", "src/b.rs"], ["b.rs"]],
    ["/r", "/other", ["a.rs"], []],
    ["/r", "/rx", ["a.rs"], []],
  ])("files of %s seen from %s", (root, folder, paths, out) => expect(relativeTo(root, folder, paths)).toEqual(out));
});

describe("the conversation's file list", () => {
  it("finds the hint of a file by its path under the session's folder", () => {
    const hints = [hint({ file: "src/a.rs" }), hint({ file: "b.rs" })];
    expect(
      (
        [
          ["/w/app", "/w/app/src/a.rs"],
          ["/w/app/", "/w/app/b.rs"],
          ["/w/app", "/w/app2/b.rs"],
          ["/w/app", "/w/app/src/b.rs"],
          ["/w/app/src", "/w/app/src/a.rs"],
        ] as const
      ).map(([folder, path]) => hintForPath(hints, folder, path)?.file ?? null),
    ).toEqual(["src/a.rs", "b.rs", null, null, null]);
  });
});

describe("the Landing project of a project here", () => {
  it.each([
    ["its shown name", { name: "Shop", root: "/w/shop-main" }, ["shop-main", "Shop"], "Shop"],
    ["its folder", { name: "My shop", root: "/w/shop/" }, ["shop", "web"], "shop"],
    ["another case", { name: "", root: "/w/Shop" }, ["shop", "web"], "shop"],
    ["two in another case", { name: "", root: "/w/Shop" }, ["shop", "SHOP"], null],
    ["none", { name: "Shop", root: "/w/shop" }, ["web"], null],
  ])("by %s", (_case, local, landing, want) => {
    expect(landingProjectFor(local, landing)).toBe(want);
  });
});
