import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/app/openers", () => ({ openFileRequest: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/features/docs", () => ({ openDocsView: () => undefined }));
vi.mock("../../../src/features/intel/intel_view", () => ({}));
vi.mock("../../../src/features/knowledge/view", () => ({
  knowledgeCache: new Map(),
  placeOf: (cwd: string) => ({ cwd, host: null }),
}));
const sent: boolean[] = [];
vi.mock("../../../src/features/intel/commands", async (orig) => ({
  ...(await orig<object>()),
  knowledgeRelated: (a: { id: string; force: boolean }) => {
    sent.push(a.force);
    return Promise.resolve({ ok: true, root: a.id, nodes: [{ id: a.id, kind: "fact", label: a.id }], edges: [] });
  },
}));

const { projectMapMarkup } = await import("../../../src/features/intel/view");

describe("the project map", () => {
  it("draws what it has and reads its centre again once the shared cache's half minute is over", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000_000);
    let redraws = 0;
    const draw = () => projectMapMarkup("/p", [{ text: "Use WAL", id: "decision/db" }], () => redraws++);
    expect(draw()).toContain("Checking…");
    await vi.waitFor(() => expect(redraws).toBe(1));
    expect(draw()).toContain('data-kg-centre="decision/db"');
    vi.setSystemTime(1_029_000);
    draw();
    await new Promise((r) => setTimeout(r, 0));
    expect([sent, redraws]).toEqual([[false], 1]);
    vi.setSystemTime(1_031_000);
    expect(draw()).toContain("Use WAL"); // the older graph stays up while the new one is read
    await vi.waitFor(() => expect(redraws).toBe(2));
    expect(sent).toEqual([false, false]);
    vi.useRealTimers();
  });
});
