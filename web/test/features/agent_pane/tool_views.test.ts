import { describe, expect, it } from "vitest";

import { ToolViews, VIEW_CHARS, toolViewMarkup, viewServer, type OfferedView } from "../../../src/features/agent_pane/tool_views";

const offer = (app: unknown, title = "mcp__weather__forecast"): OfferedView => ({ id: "t1", title, input: {}, app, result: null });

describe("tool views", () => {
  it.each([
    ["mcp__weather__forecast", "ui://maps/x", "weather"],
    ["forecast (weather MCP Server)", "ui://maps/x", "weather"],
    ["Show the forecast", "ui://maps/forecast.html", "maps"],
    ["Show the forecast", "ui://maps?v=1", "maps"],
    ["Show the forecast", "ui:///forecast.html", "Show the forecast"],
    ["mcp__", "ui://maps", "maps"],
  ])("names the server of %j at %j as %j", (title, uri, server) => {
    expect(viewServer(title, uri)).toBe(server);
  });

  it("keeps only ui:// views, with their page unless it was too large", () => {
    const views = new ToolViews();
    expect(views.keep("s", offer({ uri: "https://x/y", html: "<p>" }))).toBeNull();
    expect(views.keep("s", offer(null))).toBeNull();
    expect(views.keep("s", offer({ html: "<p>" }))).toBeNull();
    const page = views.get(views.keep("s", offer({ uri: "ui://w/a", html: "<p>hi</p>" }))!);
    expect(page).toMatchObject({ server: "weather", html: "<p>hi</p>", tooLarge: false });
    const big = views.get(views.keep("s", offer({ uri: "ui://w/a", too_large: true }))!);
    expect(big).toMatchObject({ html: null, tooLarge: true });
    expect(toolViewMarkup(2, big!)).toContain("Its page is too large to show here.");
    const bare = views.get(views.keep("s", offer({ uri: "ui://w/<b>" }))!);
    expect(toolViewMarkup(3, bare!)).toBe(
      `<section class="pane-view" aria-label="View from weather"><p class="pane-view-h">View from weather</p>` +
        `<p class="pane-view-none muted">Its page did not come with the result. <code>ui://w/&lt;b&gt;</code></p></section>`,
    );
    // The page is never part of the markup; the frame gets it.
    expect(toolViewMarkup(1, page!)).toContain(`<div class="pane-view-f" data-tool-view="1"></div>`);
    expect(toolViewMarkup(1, page!)).not.toContain("hi");
  });

  it("drops the oldest views beyond 16,000,000 characters in all, across sessions", () => {
    const views = new ToolViews();
    const html = "x".repeat(524_288 - "ui://w/a".length);
    const keys = Array.from({ length: 30 }, (_, i) => views.keep(i % 2 ? "a" : "b", offer({ uri: "ui://w/a", html }))!);
    expect(views.chars()).toBe(30 * 524_288);
    expect(keys.every((k) => views.get(k))).toBe(true);
    const newest = views.keep("a", offer({ uri: "ui://w/a", html }))!;
    expect(VIEW_CHARS).toBe(16_000_000);
    expect(views.chars()).toBe(30 * 524_288);
    expect(views.get(keys[0])).toBeUndefined();
    expect(views.get(keys[1])).toBeDefined();
    expect(views.get(newest)).toBeDefined();
  });

  it("keeps the newest view even when it alone is over the budget", () => {
    const views = new ToolViews(10);
    const first = views.keep("s", offer({ uri: "ui://a", html: "12" }))!;
    const second = views.keep("s", offer({ uri: "ui://a", html: "12345678901" }))!;
    expect(views.get(first)).toBeUndefined();
    expect(views.get(second)).toBeDefined();
    expect(views.chars()).toBe("ui://a".length + 11);
  });

  it("lets a closed session's views go, and only its own", () => {
    const views = new ToolViews();
    const a = views.keep("a", offer({ uri: "ui://w/a", html: "aaaa" }))!;
    const b = views.keep("b", offer({ uri: "ui://w/b", html: "bb" }))!;
    views.dropSession("a");
    expect(views.get(a)).toBeUndefined();
    expect(views.get(b)).toBeDefined();
    expect(views.chars()).toBe("ui://w/b".length + 2);
  });
});
