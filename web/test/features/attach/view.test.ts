// The inspector's "Attached" block shows the selected session's plan once
// its first answer has come, also when that answer came while another
// session was selected.
import { beforeEach, describe, expect, it, vi } from "vitest";

const nav = { view: "session", selected: null as string | null };
const answers = new Map<string, (plan: unknown) => void>();
let asked: string[] = [];

vi.mock("../../../src/app/frame", () => ({ nav }));
vi.mock("../../../src/app/state", () => ({
  ws: {
    state: {
      sessions: [
        { id: "a", kind: "agent" },
        { id: "b", kind: "agent" },
      ],
    },
  },
}));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => true }));
vi.mock("../../../src/features/attach/commands", () => ({
  ondrelAttach: (id: string) => {
    asked.push(id);
    return new Promise((resolve) => answers.set(id, resolve));
  },
}));

// The few parts of the page the block touches.
class FakeElement {
  id = "";
  className = "";
  hidden = false;
  dataset: Record<string, string> = {};
  innerHTML = "";
  parentElement: FakeElement | null = null;
  children: FakeElement[] = [];
  append(child: FakeElement): void {
    child.parentElement = this;
    this.children.push(child);
  }
  querySelector(): null {
    return null;
  }
}
const pad = new FakeElement();
vi.stubGlobal("document", {
  querySelector: (sel: string) => (sel === "#insp .insp-pad" ? pad : null),
  getElementById: (id: string) => pad.children.find((c) => c.id === id) ?? null,
  createElement: () => new FakeElement(),
});

const { drawAttached } = await import("../../../src/features/attach/view");

const plan = (session: string) => ({
  agent: "claude",
  mode: "hybrid",
  mode_why: "",
  session_id: session,
  mcp: { on: true, value: "Session", why: "", retry: false },
  hooks: { on: true, value: "Session", why: "", retry: false },
  governor: { on: true, value: "Session", why: "", retry: false },
  proxy: { on: true, value: `Proxy of ${session}`, why: "", retry: false },
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const blockText = () => pad.children[0]?.innerHTML ?? "";

function select(id: string): void {
  nav.selected = id;
  drawAttached();
}

describe("the Attached block", () => {
  beforeEach(() => {
    asked = [];
    answers.clear();
  });

  it("shows an answer that came while another session was selected", async () => {
    select("a");
    expect(blockText()).toBe("");
    select("b");
    answers.get("a")!(plan("a"));
    await settle();
    expect(blockText()).toBe("");
    // Back on a within the cache's 15 s: nothing is asked again, and a's
    // plan is shown from its answer.
    select("a");
    expect(asked).toEqual(["a", "b"]);
    expect(blockText()).toContain("Proxy of a");

    answers.get("b")!(plan("b"));
    await settle();
    expect(blockText()).toContain("Proxy of a");
    select("b");
    expect(blockText()).toContain("Proxy of b");
  });
});
