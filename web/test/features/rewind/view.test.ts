import { describe, expect, it, vi } from "vitest";

// One point, saved just before the person's message.
const called: string[] = [];
vi.mock("../../../src/features/rewind/commands", () => ({
  points: () => Promise.resolve([{ n: 1, tree: "t", commit: "c", head: null, at: Date.UTC(2026, 0, 1, 0, 0, 9) }]),
  preview: () => {
    called.push("preview");
    return Promise.resolve({ files: [], left: [], head_moved: false, busy: null });
  },
  restore: () => Promise.reject(new Error("not expected")),
  undo: () => Promise.reject(new Error("not expected")),
  cancel: () => Promise.resolve(false),
  forget: () => Promise.resolve(null),
  forkClaude: () => Promise.reject(new Error("not expected")),
}));
const toasts: string[] = [];
vi.mock("../../../src/ui/toast", () => ({
  ask: () => Promise.resolve(null),
  showToast: (text: string) => toasts.push(text),
}));

const clicks: Array<(ev: unknown) => void> = [];
vi.stubGlobal("document", {
  addEventListener: (type: string, fn: (ev: unknown) => void) => type === "click" && clicks.push(fn),
});
const view = await import("../../../src/features/rewind/view");

const items = [{ kind: "user", text: "one", ts: new Date(Date.UTC(2026, 0, 1, 0, 0, 10)).toISOString() }];
const hosts: Record<string, string | null> = { here: null, there: "box" };
view.installRewindView({
  session: (id) => ({ id, cwd: "/p", host: hosts[id] ?? null, claudeSessionId: null, claude: true, working: false }),
  items: () => items,
  stop: () => Promise.resolve(),
  restart: () => Promise.resolve(true),
  draft: () => undefined,
  rerenderChat: () => undefined,
});

function clickEdit(id: string): void {
  const b = { dataset: { efh: "0", efhId: id }, focus: () => undefined };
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
    await vi.waitFor(() => expect(called).toEqual(["preview"]));
  });
});
