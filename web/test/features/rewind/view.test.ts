import { describe, expect, it, vi } from "vitest";

// One point saved just before each of the person's two messages.
const called: string[] = [];
const fork: { fails: string | null } = { fails: null };
vi.mock("../../../src/features/rewind/commands", () => ({
  points: () =>
    Promise.resolve([
      { n: 1, tree: "t", commit: "c", head: null, at: Date.UTC(2026, 0, 1, 0, 0, 9) },
      { n: 2, tree: "t", commit: "c", head: null, at: Date.UTC(2026, 0, 1, 0, 0, 20) },
    ]),
  preview: (_id: string, n: number) => {
    called.push(`preview ${n}`);
    return Promise.resolve({ files: [], left: [], head_moved: false, busy: null });
  },
  restore: (id: string, n: number) => {
    called.push(`restore ${n}`);
    if (id === "partial") return Promise.reject(new Error("x.md could not be put back; Undo restore brings it back (undo-4)."));
    return Promise.resolve({ undo: 3, files: [{ path: "x.md", status: "D" }], left: [] });
  },
  undo: (id: string, k: number) => {
    called.push(`undo ${k}`);
    return id === "partial" ? Promise.resolve({ undo: 5, files: [], left: [] }) : Promise.reject(new Error("not expected"));
  },
  cancel: () => Promise.resolve(false),
  forget: () => Promise.resolve(null),
  forkClaude: () => {
    called.push("fork");
    return fork.fails ? Promise.reject(new Error(fork.fails)) : Promise.resolve({ kept: 2 });
  },
}));
const toasts: string[] = [];
const actions: Array<{ label: string; run: () => void } | undefined> = [];
const answer: { choice: string | null } = { choice: null };
vi.mock("../../../src/ui/toast", () => ({
  ask: () => Promise.resolve(answer.choice),
  showToast: (text: string, action?: { label: string; run: () => void }) => {
    toasts.push(text);
    actions.push(action);
  },
}));

const clicks: Array<(ev: unknown) => void> = [];
// The buttons the chat shows now, as drawn again after a click.
const shown: unknown[] = [];
vi.stubGlobal("document", {
  addEventListener: (type: string, fn: (ev: unknown) => void) => type === "click" && clicks.push(fn),
  querySelectorAll: () => shown,
});
const view = await import("../../../src/features/rewind/view");

const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
const items = [
  { kind: "user", text: "one", ts: at(10) },
  { kind: "assistant", text: "Done one.", ts: at(12) },
  { kind: "user", text: "two", ts: at(21) },
];
const hosts: Record<string, string | null> = { here: null, there: "box" };
// Sessions by id: whether they run Claude Code and the conversation id they know.
const kinds: Record<string, { claude: boolean; claudeSessionId: string | null }> = {
  acp: { claude: false, claudeSessionId: "agent-conv-1" },
  unnamed: { claude: true, claudeSessionId: null },
  cut: { claude: true, claudeSessionId: "conv-1" },
  uncut: { claude: true, claudeSessionId: "conv-2" },
  partial: { claude: true, claudeSessionId: "conv-3" },
};
// Sessions whose agent does not start again.
const wontStart = new Set(["uncut"]);
view.installRewindView({
  session: (id) => ({ id, cwd: "/p", host: hosts[id] ?? null, claudeSessionId: null, claude: true, working: false, ...kinds[id] }),
  items: () => items,
  stop: (id) => {
    called.push(`stop ${id}`);
    return Promise.resolve();
  },
  restart: (id, sid) => {
    called.push(`restart ${id} ${sid}`);
    return Promise.resolve(!wontStart.has(id));
  },
  draft: (id, text) => void called.push(`draft ${id} ${text}`),
  rerenderChat: () => undefined,
});

function clickEdit(
  id: string,
  i = 0,
  b: unknown = { dataset: { efh: String(i), efhId: id }, isConnected: true, focus: () => undefined },
): void {
  const target = { closest: (sel: string) => (sel === "[data-efh]" ? b : null) };
  for (const fn of clicks) fn({ target });
}

describe("going back in a session on a host", () => {
  it("offers nothing there, and a forced click answers that it works only here", async () => {
    for (const id of ["here", "there"]) view.messageFooter(id, items, 0);
    await vi.waitFor(() => expect(view.messageFooter("here", items, 0)).toContain("Edit from here"));
    expect(view.messageFooter("there", items, 0)).toBe("");

    clickEdit("there");
    await vi.waitFor(() => expect(toasts).toEqual(["Going back is only available for folders on this computer for now."]));
    expect(called).toEqual([]);
    // The same click on this computer's session asks for the preview.
    clickEdit("here");
    await vi.waitFor(() => expect(called).toEqual(["preview 1"]));
  });
});

// A session with no Claude Code conversation to cut (an agent over ACP, or
// Claude Code before its conversation is known) goes back all the same: it
// starts afresh, and its next message carries the conversation before.
describe.each(["acp", "unnamed"])("going back in a session without a Claude Code conversation (%s)", (id) => {
  it("stops, restores, starts afresh with the message in the box and the context once", async () => {
    called.length = 0;
    toasts.length = 0;
    answer.choice = "edit";
    view.messageFooter(id, items, 2);
    await vi.waitFor(() => expect(view.messageFooter(id, items, 2)).toContain("Edit from here"));
    clickEdit(id, 2);
    await vi.waitFor(() => expect(toasts).toContain("Back to before your message. 1 file restored."));
    expect(called).toEqual(["preview 2", `stop ${id}`, "restore 2", `draft ${id} two`, `restart ${id} null`]);
    const sent = view.withPendingContext(id, "two again");
    expect(sent).toBe(
      "For context only, the conversation so far (this session started again from this point):\n\n" +
        "Person: one\n\nAgent: Done one.\n\n---\n\ntwo again",
    );
    expect(view.withPendingContext(id, "three")).toBe("three");
  });
});

// The note on a failed cut speaks of the fresh session that starts; when the
// agent does not start again, the toast says that instead.
describe.each([
  {
    id: "cut",
    toast:
      "Back to before your message. 1 file restored. Claude's history could not be cut at this message " +
      "(no transcript), so a fresh session starts with the conversation so far.",
  },
  {
    id: "uncut",
    toast: "Back to before your message. 1 file restored. The agent did not start again: its terminal says why.",
  },
])("a Claude Code conversation that cannot be cut ($id)", ({ id, toast }) => {
  it("restarts afresh and words the toast for what happened", async () => {
    called.length = 0;
    toasts.length = 0;
    answer.choice = "edit";
    fork.fails = "no transcript";
    view.messageFooter(id, items, 2);
    await vi.waitFor(() => expect(view.messageFooter(id, items, 2)).toContain("Edit from here"));
    clickEdit(id, 2);
    await vi.waitFor(() => expect(toasts.at(-1)).toBe(toast));
    expect(called).toEqual(["preview 2", `stop ${id}`, "restore 2", "fork", `draft ${id} two`, `restart ${id} null`]);
    fork.fails = null;
  });
});

describe("leaving the dialog without going back", () => {
  const button = (id: string, i: number, isConnected: boolean, seen: boolean, focused: string[], name: string) => ({
    dataset: { efh: String(i), efhId: id },
    isConnected,
    getClientRects: () => (seen ? [{}] : []),
    focus: (o: unknown) => focused.push(`${name} ${JSON.stringify(o)}`),
  });
  it.each([
    { how: "the clicked button", connected: true, want: "clicked" },
    { how: "the shown button of that message when the chat was drawn again", connected: false, want: "shown" },
  ])("focuses $how without scrolling", async ({ connected, want }) => {
    answer.choice = null;
    const focused: string[] = [];
    view.messageFooter("here", items, 0);
    await vi.waitFor(() => expect(view.messageFooter("here", items, 0)).toContain("Edit from here"));
    shown.push(
      button("here", 2, true, true, focused, "other message"),
      button("elsewhere", 0, true, true, focused, "other session"),
      button("here", 0, true, false, focused, "hidden"),
      button("here", 0, true, true, focused, "shown"),
    );
    clickEdit("here", 0, button("here", 0, connected, true, focused, "clicked"));
    await vi.waitFor(() => expect(focused).toEqual([`${want} {"preventScroll":true}`]));
    shown.length = 0;
  });
});

describe("a going back that fails part way", () => {
  it("offers undo, which restarts on the conversation the session is on when pressed", async () => {
    called.length = 0;
    toasts.length = 0;
    actions.length = 0;
    answer.choice = "edit";
    view.messageFooter("partial", items, 2);
    await vi.waitFor(() => expect(view.messageFooter("partial", items, 2)).toContain("Edit from here"));
    clickEdit("partial", 2);
    await vi.waitFor(() => expect(actions.at(-1)?.label).toBe("Undo restore"));
    expect(called).toEqual(["preview 2", "stop partial", "restore 2", "restart partial conv-3"]);
    // The restart started a new conversation, which the person goes on in.
    kinds.partial!.claudeSessionId = "conv-4";
    called.length = 0;
    actions.at(-1)!.run();
    await vi.waitFor(() => expect(called).toEqual(["stop partial", "undo 4", "restart partial conv-4"]));
  });
});
