import { describe, expect, it } from "vitest";
import {
  ACCOUNT_CHANGED,
  anchorFocusLine,
  anchorFolderText,
  GraphClient,
  linkedGroups,
  mapLayout,
  nodeBadge,
  relatedToolAnswer,
  relationLabel,
  toolDepth,
  type GraphNode,
  type RelationGraph,
} from "../../../src/features/intel/graph_logic";

const node = (id: string, extra: Partial<GraphNode> = {}): GraphNode => ({ id, kind: "fact", label: id, ...extra });
const graph = (nodes: GraphNode[], edges: Array<[string, string, string]>, extra: Partial<RelationGraph> = {}): RelationGraph => ({
  ok: true,
  root: nodes[0]?.id,
  nodes,
  edges: edges.map(([from, to, rel]) => ({ from, to, rel })),
  ...extra,
});

describe("linked groups", () => {
  it("groups the root's neighbours by relation and direction, in the table's order", () => {
    const g = graph(
      [node("r/a"), node("f/b"), node("f/c"), node("f/d"), node("f/e")],
      [
        ["r/a", "f/b", "references"],
        ["r/a", "f/b", "depends_on"],
        ["f/c", "r/a", "blocked_by"],
        ["f/d", "r/a", "depends_on"],
        ["r/a", "f/e", "contradicts"],
        ["r/a", "gone/x", "depends_on"],
        ["f/b", "f/c", "depends_on"],
      ],
    );
    expect(linkedGroups(g).map((x) => [x.label, x.nodes.map((n) => n.id)])).toEqual([
      ["Contradicts", ["f/e"]],
      ["Depends on", ["f/b"]],
      ["Needed by", ["f/d"]],
      ["References", ["f/b"]],
      ["blocked by (to this)", ["f/c"]],
    ]);
    expect(linkedGroups(graph([node("r/a")], []))).toEqual([]);
    expect(relationLabel("supersedes", true)).toBe("Replaced by");
  });

  it("badges facts by their review, state and status", () => {
    const cases: Array<[Partial<GraphNode>, string | null, string | null]> = [
      [{ review: "gone", status: "verified" }, null, "code gone"],
      [{ state: "superseded" }, null, "older version"],
      [{ state: "missing" }, null, "no longer stored"],
      [{ review: "to_verify" }, null, "to verify"],
      [{ status: "local", type: "decision" }, null, "decision"],
      [{ status: "conflicting" }, null, "conflicting"],
      [{}, "verified", "verified"],
      [{ kind: "task" }, null, "task"],
      [{ kind: "other" }, null, null],
    ];
    for (const [extra, listed, label] of cases) expect(nodeBadge(node("a/b", extra), listed)?.label ?? null).toBe(label);
  });
});

describe("map", () => {
  it("draws 24 first-ring nodes and counts the rest", () => {
    const nodes = [node("r/a"), ...Array.from({ length: 30 }, (_, i) => node(`n/${String(i).padStart(2, "0")}`))];
    const m = mapLayout(
      graph(
        nodes,
        nodes.slice(1).map((n) => ["r/a", n.id, "related_to"] as [string, string, string]),
      ),
    );
    expect(m.first).toHaveLength(24);
    expect(m.hidden).toBe(6);
    expect(m.caption).toBe("30 linked within two steps · 6 more in the list");
    expect(mapLayout(graph([node("r/a")], [])).caption).toBe("Nothing linked yet.");
    expect(mapLayout(graph([node("r/a"), node("b/b")], [["r/a", "b/b", "x"]], { truncated: true })).caption).toBe(
      "1 linked within reach, more not shown",
    );
  });

  it("caps a crowded second ring with markers", () => {
    const nodes = [node("r/a"), node("p/1"), node("p/2")];
    const edges: Array<[string, string, string]> = [
      ["r/a", "p/1", "depends_on"],
      ["r/a", "p/2", "depends_on"],
    ];
    for (let i = 0; i < 150; i++) {
      nodes.push(node(`c/${i}`));
      edges.push([i < 100 ? "p/1" : "p/2", `c/${i}`, "part_of"]);
    }
    const m = mapLayout(graph(nodes, edges));
    // c = floor(110 / 2) = 55: p/1 shows 55 and "+45", p/2 keeps its 50.
    expect(m.first.map((f) => [f.children.length, f.marker?.more ?? 0])).toEqual([
      [55, 45],
      [50, 0],
    ]);
    expect(m.first[0].angle).toBeLessThan(m.first[1].angle);
  });
});

describe("client cache", () => {
  it("sends one call per half minute unless forced, and withholds another account's answer", async () => {
    const sent: boolean[] = [];
    let now = 0;
    let epoch = 0;
    let answer: RelationGraph | Error = graph([node("r/a")], []);
    const c = new GraphClient(
      async (call) => {
        sent.push(call.force);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      () => now,
      () => epoch,
    );
    const [a, b] = await Promise.all([c.related("/p", "r/a"), c.related("/p", "r/a")]);
    expect(a).toBe(b);
    now = 29_999;
    await c.related("/p", "r/a");
    expect(sent).toEqual([false]);
    now = 60_000;
    answer = new Error("ondrel is not installed");
    expect(await c.related("/p", "r/a")).toEqual({ ok: false, reason: "ondrel is not installed", nodes: [], edges: [] });
    await c.related("/p", "r/a", 2, true);
    expect(sent).toEqual([false, false, true]);
    answer = graph([node("r/a")], []);
    const pending = c.related("/p", "r/a", 2, true);
    epoch = 1;
    expect((await pending).reason).toBe(ACCOUNT_CHANGED);
  });
});

describe("the Orchestrator's related-entries tool", () => {
  it("reads depth and lists who is affected and what it needs", () => {
    // A text is no number, whatever it spells: the default.
    expect([undefined, 0, 9, 1.7, -4, "3", "abc", ""].map(toolDepth)).toEqual([2, 2, 3, 1, 1, 2, 2, 2]);
    const g = graph(
      [node("r/a", { label: "Root text" }), node("b/b"), node("c/c"), node("d/d", { kind: "file", path: "src/x.rs", label: "src/x.rs" })],
      [
        ["b/b", "r/a", "depends_on"],
        ["c/c", "b/b", "references"],
        ["r/a", "d/d", "part_of"],
        ["r/a", "c/c", "contradicts"],
      ],
      { truncated: true },
    );
    const out = relatedToolAnswer({ project: "/p", entry: "r/a", text: null, depth: 2, graph: g, statusOf: () => null });
    expect(Object.keys(out)).toEqual([
      "project",
      "entry",
      "text",
      "depth",
      "neighbours",
      "affected_if_changed",
      "depends_on",
      "truncated",
      "note",
    ]);
    expect(out.text).toBe("Root text");
    expect(out.affected_if_changed).toEqual([
      { id: "b/b", kind: "fact", label: "b/b", hops: 1, via: "depends_on" },
      { id: "c/c", kind: "fact", label: "c/c", hops: 2, via: "references" },
    ]);
    expect(out.depends_on).toEqual([{ id: "d/d", kind: "file", label: "src/x.rs", path: "src/x.rs", hops: 1, via: "part_of" }]);
    expect(Object.keys(out.neighbours as object)).toEqual(["Contradicts", "Needed by", "Part of"]);
  });

  it("cuts labels to their first line as written, other matches to their headline", () => {
    const long = `## **Cache** ${"x".repeat(300)}`;
    const g = graph([node("r/a"), node("b/b", { label: `\n\n${long}` })], [["r/a", "b/b", "depends_on"]]);
    const out = relatedToolAnswer({
      project: "/p",
      entry: "r/a",
      text: null,
      depth: 1,
      graph: g,
      statusOf: () => null,
      otherMatches: [{ id: "o/o", text: long }],
    });
    const label = (out.neighbours as Record<string, Array<{ label: string }>>)["Depends on"]![0]!.label;
    expect([...label]).toHaveLength(200);
    expect(label.startsWith("## **Cache** x")).toBe(true);
    expect(label.endsWith("…")).toBe(true);
    const other = (out.other_matches as Array<{ text: string }>)[0]!.text;
    expect([...other]).toHaveLength(160);
    expect(other.endsWith("x…")).toBe(true);
  });
});

describe("an anchor's file in the sheet", () => {
  it("picks the symbol's line: a declaring line first, else the first that names it as a word", () => {
    const lines = ["// open the connection first", "use x::opener;", "impl Conn {", "  pub fn open(&self) {}", "}"];
    const cases: Array<[string | undefined, number | null]> = [
      ["net::Conn::open", 4],
      ["Conn", 3],
      ["x.opener", 2],
      ["first", 1],
      ["missing", null],
      [undefined, null],
      ["", null],
    ];
    for (const [symbol, line] of cases) expect(anchorFocusLine(lines, symbol), String(symbol)).toBe(line);
    // A word inside another word does not count, in any script.
    const inside: Array<[string[], string, number]> = [
      [["let reopen = 1;", "open()"], "open", 2],
      [["let größe = 1;", "ße()"], "ße", 2],
      [["ße", "fnö ße", "fn ße"], "ße", 3],
    ];
    for (const [text, symbol, line] of inside) expect(anchorFocusLine(text, symbol), symbol).toBe(line);
  });

  it("shows the folder part, shortened to its last three folders", () => {
    const cases: Array<[string, string]> = [
      ["main.rs", ""],
      ["src/main.rs", "src"],
      ["a/b/c/main.rs", "a/b/c"],
      ["/home/me/p/src/net/conn.rs", "…/p/src/net"],
      ["/srv/a.rs", "/srv"],
    ];
    for (const [path, folder] of cases) expect(anchorFolderText(path), path).toBe(folder);
  });
});
