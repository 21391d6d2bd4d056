import { describe, expect, it, vi } from "vitest";
import { attachmentRefusal, badgeSender, rootWithoutAnswer, viewLinkAllowed } from "../../../src/features/desktop/links";

describe("view links", () => {
  it.each([
    ["https://docs.example.com/guide?x=1#y", true],
    ["https://xn--bcher-kva.example/", true],
    ["https://example.com:8443/", false],
    ["https://10.0.0.1/", false],
    ["https://user@example.com/", false],
    ["https://example.com/@me", true],
    ["http://example.com/", false],
    ["https://localhost/", false],
    ["https://app.localhost/", false],
    ["https://printer.local/", false],
    ["https://nas.home.arpa/", false],
    ["https://intranet/", false],
    ["https://example.0x1f/", false],
    ["https://xn--zz.example/", false],
    ["https://exa mple.com/", false],
    ["https://example.com/" + "a".repeat(2040), false],
  ])("%s → %s", (url, ok) => {
    expect(viewLinkAllowed(url)).toBe(ok);
  });
});

describe("shell command helpers", () => {
  it("five badge changes within one running call send only the newest afterwards", async () => {
    let finish!: () => void;
    const send = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const badge = badgeSender(send);
    badge(1);
    for (const n of [2, 3, 4, 5, 6]) badge(n);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    expect(send.mock.calls).toEqual([[1], [6]]);
    finish();
    await Promise.resolve();
    badge(6);
    badge(-3);
    expect(send.mock.calls).toEqual([[1], [6], [0]]);
  });

  it("refuses files over 20 MiB before any call", () => {
    expect(attachmentRefusal("big.mov", 25 * 1024 * 1024)).toBe("big.mov is 25.0 MB: files up to 20.0 MB can be attached.");
    expect(attachmentRefusal("", 21 * 1024 * 1024)).toBe("The pasted file is 21.0 MB: files up to 20.0 MB can be attached.");
    expect(attachmentRefusal("ok.png", 20 * 1024 * 1024)).toBeNull();
  });

  it("a folder under a known project's worktree folder belongs to that project when the root is not known", () => {
    expect(rootWithoutAnswer("/src/shop-wt/fix-login", undefined, ["/src/app", "/src/shop"])).toBe("/src/shop");
    expect(rootWithoutAnswer("/src/shop.worktrees/a", undefined, ["/src/shop"])).toBe("/src/shop");
    expect(rootWithoutAnswer("/src/shopping/a", undefined, ["/src/shop"])).toBeNull();
    expect(rootWithoutAnswer("/x", "/remembered", ["/src/shop"])).toBe("/remembered");
  });
});
