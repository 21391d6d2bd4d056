import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: vi.fn(), showToast: vi.fn(), ask: vi.fn() }));
vi.mock("../../../src/app/state", () => ({
  ws: { state: { sessions: [], projects: [], collapsed: {} } },
  persist: vi.fn(),
  live: {},
  scheduler: { every: vi.fn() },
}));

vi.mock("../../../src/app/frame", async (load) => ({ ...(await load<object>()), requestRender: vi.fn() }));

// The doc pages' reads, answered when the test says.
const answers: Array<(v: unknown) => void> = [];
vi.mock("../../../src/features/docs/commands", () => ({
  projectDocs: vi.fn(() => new Promise((r) => answers.push(r))),
  projectDoc: vi.fn(() => new Promise((r) => answers.push(r))),
}));

import { ACCOUNT_CHANGED, observeStatus } from "../../../src/features/account_scope/scope";
import { loadDocList, loadDocPage } from "../../../src/features/docs/view";
import { docsTools } from "../../../src/features/docs";
import * as commands from "../../../src/features/docs/commands";

const signedIn = (u: string) => ({ ok: true, connected: true, account: `i=one;u=${u}` });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("doc pages across an account change", () => {
  beforeEach(() => {
    answers.length = 0;
    vi.mocked(commands.projectDoc).mockClear();
    vi.mocked(commands.projectDocs).mockClear();
  });

  it("forgets what it read and drops answers read for the old account", async () => {
    observeStatus(signedIn("a"));
    const page = { ok: true, page: { id: "setup" } };
    const first = loadDocPage("/p", "setup", false);
    answers.shift()!(page);
    expect(await first).toBe(page);
    // Read again within its life: from the cache, not asked again.
    expect(await loadDocPage("/p", "setup", false)).toBe(page);
    expect(commands.projectDoc).toHaveBeenCalledTimes(1);

    // A read that is still under way when another account signs in.
    loadDocList("/p", false);
    const late = loadDocPage("/p", "other", false);
    expect(observeStatus(signedIn("b"))).toBe(true);
    answers.shift()!({ ok: true, pages: [{ id: "old" }] });
    answers.shift()!({ ok: true, page: { id: "other" } });
    expect(await late).toEqual({ ok: false, reason: ACCOUNT_CHANGED });
    await flush();
    expect(loadDocList("/p", false)).toBeUndefined();

    // The page read before is asked for again.
    const again = loadDocPage("/p", "setup", false);
    expect(commands.projectDoc).toHaveBeenCalledTimes(3);
    answers.pop()!(page);
    await again;
  });

  // The title bar's status read may be the first to see the new account.
  let accounts = 0;
  it.each([
    ["page list", {}, 0],
    ["page", { page: "setup" }, 1],
  ])("withholds from the Orchestrator a %s read for the old account", async (_, args, before) => {
    observeStatus(signedIn(`t${accounts++}`));
    const next = async () => {
      for (let i = 0; i < 50 && !answers.length; i++) await flush();
      return answers.shift()!;
    };
    const tools = docsTools({ home: () => "/home/me", sessionFolder: () => undefined });
    const call = tools.cloud_docs({ project: "/p", ...args });
    for (let i = 0; i < before; i++) (await next())({ ok: true, pages: [{ id: "setup", title: "Setup" }] });
    const late = await next();
    expect(observeStatus(signedIn(`t${accounts++}`))).toBe(true);
    late({ ok: true, pages: [{ id: "old", title: "Old" }], page: { id: "setup", title: "Setup", sections: [] } });
    expect(await call).toEqual({ known: false, project: "/p", why: ACCOUNT_CHANGED });
  });
});
