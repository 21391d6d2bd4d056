// The knowledge entry sheet draws only the newest of its reads.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/app/openers", () => ({ openFileRequest: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/features/docs", () => ({ openDocsView: () => undefined }));
vi.mock("../../../src/features/intel/intel_view", () => ({ entryActionsMarkup: () => "" }));
vi.mock("../../../src/features/knowledge/view", () => ({
  knowledgeCache: new Map(),
  placeOf: (cwd: string) => ({ cwd, host: null }),
}));
// Each read answers when the test says.
const calls: Array<(label: string) => void> = [];
vi.mock("../../../src/features/intel/commands", async (orig) => ({
  ...(await orig<object>()),
  knowledgeRelated: (a: { id: string }) =>
    new Promise((r) => calls.push((label) => r({ ok: true, root: a.id, nodes: [{ id: a.id, kind: "fact", label }], edges: [] }))),
}));

// The page's tests run without a browser: the sheet keeps its markup as text.
const sheet = {
  open: false,
  innerHTML: "",
  addEventListener: () => undefined,
  showModal() {
    this.open = true;
  },
  close() {
    this.open = false;
  },
  querySelector: () => null,
};
vi.stubGlobal("document", {
  createElement: () => sheet,
  body: { appendChild: () => undefined },
  addEventListener: () => undefined,
});

const { observeStatus } = await import("../../../src/features/account_scope/scope");
const { installEntrySheet, openEntrySheet } = await import("../../../src/features/intel/view");

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the entry sheet", () => {
  it("keeps the newer read when the one sent before an account change answers last", async () => {
    installEntrySheet();
    observeStatus({ ok: true, connected: true, account: "u=ann" });
    openEntrySheet("/p", "decision/db");
    expect(sheet.innerHTML).toContain("Checking…");
    observeStatus({ ok: true, connected: true, account: "u=bob" });
    expect(calls).toHaveLength(2);
    calls[1]!("Use WAL under bob");
    await settle();
    expect(sheet.innerHTML).toContain("Use WAL under bob");
    calls[0]!("Use WAL under ann");
    await settle();
    expect(sheet.innerHTML).toContain("Use WAL under bob");
    expect(sheet.innerHTML).not.toContain("Links unknown");
  });
});
