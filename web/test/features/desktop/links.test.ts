import { describe, expect, it } from "vitest";
import { viewLinkAllowed } from "../../../src/features/desktop/links";

describe("view links", () => {
  it.each([
    ["https://docs.example.com/guide?x=1#y", true],
    ["https://xn--bcher-kva.example/", true],
    ["https://example.com:8443/", false],
    ["https://example.com:443/a", false],
    ["https://example.com:/a", false],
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
    ["https://example.com/\u0081", false],
    ["https://example.com/\u009f", false],
    ["https://example.com/" + "a".repeat(2040), false],
  ])("%s → %s", (url, ok) => {
    expect(viewLinkAllowed(url)).toBe(ok);
  });
});
