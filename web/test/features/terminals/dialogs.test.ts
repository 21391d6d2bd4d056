// The questions agent programs ask on their terminal screen, read per
// program from the rows the screen shows.
import { describe, expect, it } from "vitest";

import { screenQuestion } from "../../../src/features/terminals/dialogs";

const screen = (text: string) => ["$ claude", "● Looking.", "", ...text.split("\n"), "", ""];

describe("reading an agent program's question off its screen", () => {
  it.each([
    [
      "Claude Code in its frame",
      "claude",
      `╭────────────────────────────────────────╮
│ Bash command                           │
│                                        │
│   rm -rf build                         │
│   Remove the build folder              │
│                                        │
│ Do you want to proceed?                │
│ ❯ 1. Yes                               │
│   2. Yes, and don't ask again for rm   │
│   3. No, and tell Claude what to do differently (esc) │
╰────────────────────────────────────────╯`,
      "Do you want to proceed?",
    ],
    [
      "Claude Code without a frame",
      "claude",
      " Do you want to make this edit to main.ts?\n ❯ 1. Yes\n   2. No (esc)",
      "Do you want to make this edit to main.ts?",
    ],
    [
      "Codex with the command between",
      "codex",
      "  Would you like to run the following command?\n\n  $ cargo test\n\n› 1. Yes, proceed (y)\n  2. No, and tell Codex what to do differently (esc)",
      "Would you like to run the following command?",
    ],
    [
      "Gemini's radio before the number",
      "gemini",
      "│ Allow execution of: 'rm'?   │\n│                            │\n│ ● 1. Yes, allow once       │\n│   2. Yes, allow always     │",
      "Allow execution of: 'rm'?",
    ],
    [
      "Goose's radio list",
      "goose",
      "◆  Goose would like to call the above tool, do you allow?\n│  ● Allow Once\n│  ○ Always Allow\n│  ○ Deny",
      "Goose would like to call the above tool, do you allow?",
    ],
    ["Aider on its answer row", "aider", "ls -la\nRun shell command? (Y)es/(N)o/(D)on't ask again [Yes]: ", "Run shell command?"],
    // No question: choices that do not approve, a list with one choice,
    // choices under no question, a question another program would ask.
    ["a numbered list in the output", "claude", "What changed?\n1. Tests for the parser\n2. A faster build", null],
    ["one choice only", "claude", "Do you want to proceed?\n❯ 1. Yes", null],
    ["choices under no question", "codex", "Steps:\n› 1. Yes, proceed\n  2. No", null],
    ["an answered question above newer output", "aider", "Run shell command? (Y)es/(N)o [Yes]: y\nRunning ls", null],
    ["a program without a reader", "someone", "Do you want to proceed?\n❯ 1. Yes\n  2. No", null],
  ])("%s", (_what, agent, text, question) => {
    expect(screenQuestion(agent, screen(text))).toBe(question);
  });

  it("takes the lowest question on the screen", () => {
    const rows = screen("Do you want to proceed?\n❯ 1. Yes\n  2. No\nran\nDo you want to create notes.md?\n❯ 1. Yes\n  2. No");
    expect(screenQuestion("claude", rows)).toBe("Do you want to create notes.md?");
  });
});
