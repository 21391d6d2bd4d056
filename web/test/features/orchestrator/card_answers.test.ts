import { describe, expect, it } from "vitest";
import { cardQuestionsOf, readCardAnswers, type CardQuestion } from "../../../src/features/orchestrator/card_answers";

const one: CardQuestion = {
  question: "Pick a port?",
  header: "Port",
  options: [{ label: "8080" }, { label: "2" }, { label: "Other port" }],
};
const many: CardQuestion = { question: "Which checks?", multiSelect: true, options: [{ label: "x" }, { label: "y" }] };

describe("answers to a question card", () => {
  it.each<[string, CardQuestion[], string, unknown, unknown]>([
    ["a label, any case", [one], "other PORT", undefined, [{ picks: [2], other: null }]],
    ["a number in range", [one], "1", undefined, [{ picks: [0], other: null }]],
    ["a label that reads like a number wins", [one], "2", undefined, [{ picks: [1], other: null }]],
    ["an own text", [one], "9090", undefined, [{ picks: [], other: "9090" }]],
    [
      "text as a JSON list for several",
      [one, many],
      '["8080", ["x", "y"]]',
      undefined,
      [
        { picks: [0], other: null },
        { picks: [0, 1], other: null },
      ],
    ],
    [
      "a pick and an own text for a multi-select",
      [one, many],
      "",
      ["8080", ["x", "zed"]],
      [
        { picks: [0], other: null },
        { picks: [0], other: "zed" },
      ],
    ],
    [
      "two answers for one",
      [one],
      "",
      [["8080", "3"]],
      "worker cannot take these answers: “Port” takes one answer. Its questions: 1. Pick a port? [8080 / 2 / Other port]",
    ],
    ["two own texts", [many], "", [["p", "q"]], "worker cannot take these answers: “Which checks?” takes one own answer."],
    ["an empty answer", [one], "", [" "], "worker cannot take these answers: “Port” has no answer."],
    ["an object", [one], "", [{ a: 1 }], "worker cannot take these answers: “Port”: an answer is a text or an option number."],
    ["a count that does not match", [one, many], "", ["8080"], "worker cannot take these answers: 2 questions, 1 answers."],
    ["not a list", [one, many], "", "8080", "worker cannot take these answers: answers is a list, one entry per question."],
    [
      "text alone for several",
      [one, many],
      "8080",
      undefined,
      "worker it waits for answers to 2 questions: pass answers, one entry per question in order.",
    ],
  ])("%s", (_, qs, text, answers, want) => {
    const got = readCardAnswers("worker", qs, text, answers);
    if (typeof want === "string") expect(got).toEqual(expect.stringContaining(want));
    else expect(got).toEqual(want);
  });

  it("reads a card's questions from an agent's event or a transcript", () => {
    expect(
      cardQuestionsOf([
        { question: "Q", header: "H", multiSelect: true, options: [{ label: "a", description: "d" }, "b", 3] },
        { nope: true },
      ]),
    ).toEqual([{ question: "Q", header: "H", multiSelect: true, options: [{ label: "a", description: "d" }, { label: "b" }] }]);
    expect(cardQuestionsOf(null)).toEqual([]);
  });
});
