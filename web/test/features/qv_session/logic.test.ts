import { describe, expect, it } from "vitest";

import {
  ASK_AGAIN_MS,
  asking,
  createdReport,
  exportReport,
  fetchInto,
  importedReport,
  listedTicks,
  mayAsk,
  mergeAllowed,
  rowLine,
  savedCount,
  savedReport,
} from "../../../src/features/qv_session/logic";

describe("the Ondrel card", () => {
  it("reads saved sessions", () => {
    expect(rowLine({ id: "abc123", version: 4, calls: 12, tokens: 3400, task: "fix login" })).toBe("abc123 v4 · 12 calls · fix login");
    expect(rowLine({ id: "abc", version: null, calls: null, tokens: null, task: "" })).toBe("abc");
    expect(savedCount({ rows: [{ id: "a", version: 1, calls: 1, tokens: 1, task: "" }], more: 7 })).toBe(8);
    expect(savedReport("  ", "/p")).toBe("Ondrel session saved for /p.");
    expect(savedReport("Saved v5.", "/p")).toBe("Saved v5.");
  });

  it("asks one call at a time, not again within 30 seconds", () => {
    expect(mayAsk({ inFlight: false, answeredAt: null }, 0)).toBe(true);
    expect(mayAsk({ inFlight: true, answeredAt: null }, 0)).toBe(false);
    expect(mayAsk({ inFlight: false, answeredAt: 1000 }, 1000 + ASK_AGAIN_MS - 1)).toBe(false);
    expect(mayAsk({ inFlight: false, answeredAt: 1000 }, 1000 + ASK_AGAIN_MS)).toBe(true);
  });

  it("reads again after a change even while a read is running", async () => {
    const a = asking<string>();
    const pending: ((v: string) => void)[] = [];
    const call = () => new Promise<string>((resolve) => pending.push(resolve));
    const hooks = { now: () => 0, failed: () => "failed", done: () => {} };
    fetchInto(a, call, false, hooks);
    fetchInto(a, call, false, hooks); // one at a time
    fetchInto(a, call, true, hooks); // the change: held until the running read ends
    expect(pending).toHaveLength(1);
    pending[0]!("before the change");
    await new Promise((r) => setTimeout(r, 0));
    expect(pending).toHaveLength(2);
    pending[1]!("after the change");
    await new Promise((r) => setTimeout(r, 0));
    expect(a.value).toBe("after the change");
    fetchInto(a, call, false, hooks); // within 30 seconds of the answer
    expect(pending).toHaveLength(2);
  });

  it("offers a merge for two to eight packages", () => {
    expect([0, 1, 2, 8, 9].map(mergeAllowed)).toEqual([false, false, true, true, false]);
    // A checked package that left the list no longer counts.
    expect(listedTicks(new Set(["/p/b.json", "/p/gone.json", "/p/a.json"]), ["/p/a.json", "/p/b.json", "/p/c.json"])).toEqual([
      "/p/a.json",
      "/p/b.json",
    ]);
  });

  it("reports what the tool wrote", () => {
    expect(exportReport("path: /p/x.json\nsigned_by: team")).toBe("Exported a signed transfer bundle (signed by team).");
    expect(exportReport("WARNING: bundle not signed: no device key")).toBe("Exported a transfer bundle that is not signed: no device key");
    expect(exportReport("done")).toBe("Exported the package.");
    expect(createdReport({ via: "cli", text: "", fields: { path: "/p/new.json" } }, "Created")).toBe("Created /p/new.json");
    expect(createdReport({ via: "cli", text: "", fields: {} }, "Created")).toBe("Created a package.");
    expect(importedReport({ via: "cli", text: "", fields: { imported_knowledge: "4" } })).toBe("Imported the bundle: 4 facts taken in.");
  });
});
