import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: vi.fn(), showToast: vi.fn(), ask: vi.fn() }));
vi.mock("../../../src/app/state", () => ({
  ws: { state: { sessions: [], projects: [], collapsed: {} } },
  persist: vi.fn(),
  live: { onLive: vi.fn() },
  scheduler: { every: vi.fn() },
}));
vi.mock("../../../src/app/frame", async (load) => {
  const real = await load<typeof import("../../../src/app/frame")>();
  return {
    ...real,
    requestRender: vi.fn(),
    navigate: (v: typeof real.nav.view) => {
      real.nav.view = v;
    },
  };
});
vi.mock("../../../src/features/companion/view", () => ({
  companionMissing: () => false,
  missingCompanionNotice: () => "",
  onInstallPanel: () => () => undefined,
}));

// The project's knowledge reads, answered when the test says.
const answers: Array<(v: unknown) => void> = [];
vi.mock("../../../src/features/knowledge/commands", () => ({
  projectKnowledge: vi.fn(() => new Promise((r) => answers.push(r))),
}));

// The page's tests run without a browser: the tab's section keeps its
// markup as text, and the filter box stands for the one input it holds.
class FakeInput {
  id = "pk-q";
  value = "";
  selectionStart: number | null = null;
  selectionEnd: number | null = null;
  selectionDirection: string | null = "none";
  focus(): void {
    page.activeElement = this;
  }
  setSelectionRange(start: number, end: number): void {
    [this.selectionStart, this.selectionEnd] = [start, end];
  }
}
class FakeSection {
  hidden = false;
  box: FakeInput | null = null;
  private markup = "";
  private listeners: Record<string, Array<(ev: unknown) => void>> = {};
  get innerHTML(): string {
    return this.markup;
  }
  set innerHTML(html: string) {
    this.markup = html;
    const at = /<input[^>]*id="pk-q"[^>]*value="([^"]*)"/.exec(html);
    this.box = at ? Object.assign(new FakeInput(), { value: at[1] }) : null;
  }
  querySelector(sel: string): unknown {
    if (sel === "#pk-q") return this.box;
    return this.markup.includes(`id="${sel.slice(1)}"`) ? { innerHTML: "" } : null;
  }
  contains(el: unknown): boolean {
    return el !== null && el === this.box;
  }
  addEventListener(type: string, f: (ev: unknown) => void): void {
    (this.listeners[type] ??= []).push(f);
  }
  // A click on the element the selector names.
  click(sel: string, id: string): void {
    const target = { closest: (s: string) => (s === sel ? { dataset: { id } } : null) };
    for (const f of this.listeners.click ?? []) f({ target });
  }
  type(value: string): void {
    this.box!.value = value;
    for (const f of this.listeners.input ?? []) f({ target: this.box });
  }
}
const page = { activeElement: null as unknown };
vi.stubGlobal("document", page);

import { nav } from "../../../src/app/frame";
import {
  drawProjectView,
  installKnowledgeViews,
  knowledgeCache,
  loadKnowledge,
  openProjectKnowledge,
} from "../../../src/features/knowledge/view";

const fact = (text: string, category: string, status = "verified") => ({
  text,
  category,
  status,
  key: text.toLowerCase().replace(/\W+/g, "-"),
  source: "notes.md",
  source_kind: "file",
  updated: "2025-05-01T10:00:00Z",
});

const first = {
  ok: true,
  total: 1,
  counts: { conflicting: 0, verified: 1, provisional: 0 },
  vaults: [],
  facts: [fact("Use WAL mode", "gotcha")],
};

const section = new FakeSection();
installKnowledgeViews((_v, mount) => mount(section as unknown as HTMLElement));

async function answer(project: string, k: unknown): Promise<void> {
  const read = loadKnowledge(project, true);
  answers.shift()!(k);
  await read;
}

const text = () => section.innerHTML;

beforeEach(async () => {
  knowledgeCache.clear();
  answers.length = 0;
  nav.view = "project";
  nav.project = "/p";
  nav.projectTab = "knowledge";
  page.activeElement = null;
  await answer("/p", first);
  drawProjectView();
});

describe("the project's Knowledge tab", () => {
  it.each([
    {
      name: "more facts",
      k: {
        ok: true,
        total: 3,
        counts: { conflicting: 1, verified: 2, provisional: 0 },
        vaults: ["Ops"],
        facts: [fact("Use WAL mode", "gotcha"), fact("Locks leak", "gotcha", "conflicting"), fact("Ship on Fridays", "decision")],
      },
      shows: ["Gotchas 2", "Decisions 1", "1 conflicting", "2 verified", "Team · Ops", "Use WAL mode"],
      tab: "3",
      typing: true,
    },
    {
      name: "no facts",
      k: { ok: true, total: 0, counts: { conflicting: 0, verified: 0, provisional: 0 }, vaults: [], facts: [] },
      shows: ["Nothing known yet", "Ask an agent to explore this project"],
      tab: null,
      typing: false,
    },
  ])("draws all of a new answer that arrives while the filter box has focus: $name", async ({ k, shows, tab, typing }) => {
    section.box!.focus();
    section.type("use");
    section.box!.setSelectionRange(1, 2);

    await answer("/p", k);

    for (const s of shows) expect(text()).toContain(s);
    expect(text()).not.toContain("1 verified");
    expect(/data-project-tab="knowledge".*?<span class="kn-tab-c">(\d+)<\/span>/.exec(text())?.[1] ?? null).toBe(tab);
    const again = section.box;
    if (!typing) return expect(again).toBeNull();
    expect(page.activeElement).toBe(again);
    expect([again!.value, again!.selectionStart, again!.selectionEnd]).toEqual(["use", 1, 2]);
  });

  it("opens on Entries from a session's panel after Sources was chosen", () => {
    section.click("#pk-view [data-id]", "sources");
    expect(text()).toContain('data-view="sources"');
    nav.view = "session";

    openProjectKnowledge("/p");

    expect(text()).toContain('data-view="entries"');
    expect(text()).toContain("Use WAL mode");
  });
});
