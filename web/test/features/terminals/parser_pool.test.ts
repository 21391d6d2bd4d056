import { describe, expect, it } from "vitest";

import { LOAD_BYTES, ParserPool, poolSize } from "../../../src/features/terminals/parser_pool";
import type { FromParser } from "../../../src/features/terminals/parser_protocol";
import { until } from "../../until";
import { InThreadWorker } from "./in_thread_worker";

// With `packing`, a hidden session is packed within a few milliseconds and
// a worker holding only packed sessions is replaced.
function rig(size: number, startFails = () => false, packing = false) {
  let t = 0;
  const workers: InThreadWorker[] = [];
  const messages: FromParser[] = [];
  const lost: string[][] = [];
  const pool = new ParserPool(
    size,
    () => {
      if (startFails()) throw new Error("no workers here");
      const w = packing ? new InThreadWorker(20, 0) : new InThreadWorker();
      workers.push(w);
      return w;
    },
    { message: (m) => messages.push(m), lost: (ids) => lost.push(ids) },
    () => t,
  );
  const ports = new Map<string, ReturnType<ParserPool["port"]>>();
  const open = (id: string) => {
    const port = pool.port(id);
    ports.set(id, port);
    port?.post({ op: "open", id, cols: 80, rows: 24, scrollback: 100 });
    return port;
  };
  const write = (id: string, bytes: number) => ports.get(id)!.post({ op: "write", id, bytes: new Uint8Array(bytes).fill(0x41), n: 1 });
  const print = (id: string, text: string, n: number) => ports.get(id)!.post({ op: "write", id, bytes: new TextEncoder().encode(text), n });
  return { pool, workers, messages, lost, open, write, print, wait: (ms: number) => (t += ms), ports };
}

type Step = { open: string } | { close: string } | { write: [string, number] } | { shown: string[] } | { wait: number };

describe("the parser workers", () => {
  it.each<{ name: string; size: number; steps: Step[]; workers: Record<string, number> }>([
    {
      name: "start a worker only while each started one parses something",
      size: 3,
      steps: [{ open: "a" }, { open: "b" }, { open: "c" }, { open: "d" }],
      workers: { a: 0, b: 1, c: 2, d: 0 },
    },
    {
      name: "all go to the one worker there is",
      size: 1,
      steps: [{ open: "a" }, { shown: ["a"] }, { open: "b" }, { open: "c" }],
      workers: { a: 0, b: 0, c: 0 },
    },
    {
      name: "leave the shown terminal's worker to it while another is to be had",
      size: 2,
      steps: [{ open: "a" }, { shown: ["a"] }, { open: "b" }, { open: "c" }, { open: "d" }],
      workers: { a: 0, b: 1, c: 1, d: 1 },
    },
    {
      name: "place a new session beside the shown one once the shown one moved on",
      size: 2,
      steps: [{ open: "a" }, { shown: ["a"] }, { open: "b" }, { open: "c" }, { shown: ["b"] }, { open: "d" }],
      workers: { a: 0, b: 1, c: 1, d: 0 },
    },
    {
      name: "count a flood against its worker",
      size: 2,
      steps: [{ open: "a" }, { open: "b" }, { open: "c" }, { write: ["b", 2 * LOAD_BYTES] }, { open: "d" }],
      workers: { a: 0, b: 1, c: 0, d: 0 },
    },
    {
      name: "forget a flood that ended a while ago",
      size: 2,
      steps: [{ open: "a" }, { open: "b" }, { open: "c" }, { write: ["b", 2 * LOAD_BYTES] }, { wait: 10_000 }, { open: "d" }],
      workers: { a: 0, b: 1, c: 0, d: 1 },
    },
    {
      name: "give a closed session's place to the next",
      size: 2,
      steps: [{ open: "a" }, { open: "b" }, { open: "c" }, { close: "a" }, { close: "c" }, { open: "d" }, { open: "e" }],
      workers: { b: 1, d: 0, e: 0 },
    },
  ])("$name", ({ size, steps, workers }) => {
    const r = rig(size);
    for (const step of steps) {
      if ("open" in step) r.open(step.open);
      else if ("close" in step) r.ports.get(step.close)!.post({ op: "close", id: step.close });
      else if ("write" in step) r.write(...step.write);
      else if ("shown" in step) r.pool.setShown(step.shown);
      else r.wait(step.wait);
    }
    const got = Object.fromEntries(Object.keys(workers).map((id) => [id, r.pool.workerOf(id)]));
    expect(got).toEqual(workers);
    expect(r.workers.length).toBe(Math.max(...Object.values(workers), 0) + 1);
  });

  it("keeps each session's messages on its own worker, and parses each session there", async () => {
    const r = rig(2);
    r.open("a");
    r.open("b");
    r.ports.get("a")!.post({ op: "write", id: "a", bytes: new TextEncoder().encode("alpha"), n: 1 });
    r.ports.get("b")!.post({ op: "write", id: "b", bytes: new TextEncoder().encode("beta"), n: 1 });
    for (const id of ["a", "b"]) r.ports.get(id)!.post({ op: "snapshot", id, ask: 1, full: true });
    const snapshots = () => r.messages.filter((m) => m.kind === "snapshot").length;
    await until(() => snapshots() >= 2);
    expect(r.workers.map((w) => [...new Set(w.ops.map((m) => ("id" in m ? m.id : "")))])).toEqual([["a"], ["b"]]);
    const shots = Object.fromEntries(r.messages.flatMap((m) => (m.kind === "snapshot" ? [[m.id, m.data]] : [])));
    expect(shots.a).toContain("alpha");
    expect(shots.a).not.toContain("beta");
    expect(shots.b).toContain("beta");
  });

  it.each<{ name: string; printed: "before" | "after"; noNewWorker?: boolean; workers: boolean[] }>([
    { name: "hands a spent worker's sessions to a new one, with what was sent meanwhile", printed: "after", workers: [true, false] },
    { name: "keeps a spent worker whose session printed before it was asked", printed: "before", workers: [false] },
    { name: "gives the sessions back to the spent worker when no new one starts", printed: "after", noNewWorker: true, workers: [false] },
  ])("$name", async ({ printed, noNewWorker, workers }) => {
    let starts = 0;
    const r = rig(1, () => !!noNewWorker && ++starts > 1, true);
    r.open("a");
    r.open("b");
    r.print("a", "alpha\r\n", 1);
    r.print("b", "beta\r\n", 1);
    let asked = false;
    let answered: boolean[] | null = null; // the workers ended once the worker answered
    r.workers[0]!.heard = (m, deliver) => {
      if (m.kind === "handOver") {
        deliver();
        answered = r.workers.map((w) => w.ended);
        for (const id of ["a", "b"]) r.ports.get(id)!.post({ op: "snapshot", id, ask: 1, full: true });
      }
      if (m.kind !== "spent" || asked) return deliver();
      asked = true;
      if (printed === "after") deliver();
      r.print("a", "gamma\r\n", 2);
      if (printed === "before") deliver();
    };
    for (const id of ["a", "b"]) r.ports.get(id)!.post({ op: "hidden", id, hidden: true });
    const shots = () =>
      r.messages.flatMap((m) =>
        m.kind === "snapshot" ? [[m.id, typeof m.data === "string" ? m.data : new TextDecoder().decode(m.data)]] : [],
      );
    await until(() => shots().length === 2);
    const got = Object.fromEntries(shots());
    expect(got.a).toMatch(/alpha\r\ngamma/);
    expect(got.b).toContain("beta");
    expect(answered).toEqual(workers);
    expect(r.lost).toEqual([]);
  });

  it("sends a turn's writes to a worker as one message, in order with the rest", async () => {
    const r = rig(1);
    for (const id of ["a", "b", "c"]) r.open(id);
    await Promise.resolve();
    const w = r.workers[0]!;
    const before = w.posts;
    r.print("a", "1", 1);
    r.print("b", "2", 1);
    r.ports.get("c")!.post({ op: "resize", id: "c", cols: 90, rows: 20 });
    r.print("a", "3", 2);
    r.print("c", "4", 1);
    await Promise.resolve();
    // The resize goes after the writes before it, the two after it together.
    expect(w.posts - before).toBe(3);
    expect(w.ops.slice(-5).map((m) => (m.op === "write" ? `${m.id}:${new TextDecoder().decode(m.bytes)}` : m.op))).toEqual([
      "a:1",
      "b:2",
      "resize",
      "a:3",
      "c:4",
    ]);
  });

  it("loses only the sessions of a worker that failed, and places new ones elsewhere", () => {
    const r = rig(2);
    r.open("a");
    r.open("b");
    r.open("c");
    r.workers[0]!.fail();
    expect(r.lost).toEqual([["a", "c"]]);
    expect(r.workers.map((w) => w.ended)).toEqual([true, false]);
    const before = r.workers[0]!.ops.length;
    r.write("a", 10);
    expect(r.workers[0]!.ops.length).toBe(before);
    r.open("d");
    expect(r.pool.workerOf("d")).toBe(1);
    r.workers[1]!.fail();
    expect(r.lost[1]).toEqual(["b", "d"]);
    expect(r.pool.port("e")).toBeNull();
  });

  it("goes on with the workers that could start, and without any when none can", () => {
    let starts = 0;
    const some = rig(3, () => ++starts === 2);
    some.open("a");
    some.open("b");
    some.open("c");
    expect([some.pool.workerOf("a"), some.pool.workerOf("b"), some.pool.workerOf("c")]).toEqual([0, 2, 0]);
    expect(rig(2, () => true).open("a")).toBeNull();
  });

  it.each([
    [undefined, 1],
    [0, 1],
    [2, 1],
    [3, 1],
    [4, 2],
    [64, 2],
  ])("takes %s cores as room for %s workers", (cores, n) => {
    expect(poolSize(cores)).toBe(n);
  });
});
