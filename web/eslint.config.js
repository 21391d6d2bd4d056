// Lint rules for the web interface (scripts/format.sh --check runs them):
// the recommended JavaScript and TypeScript sets, with the exceptions this
// code makes on purpose.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";

export default defineConfig([
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      // A leading underscore marks a value kept only for its place.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
      // A variable that a callback reads before it is assigned stays a let.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
      // A value set before a try that may fail says what holds when it fails.
      "no-useless-assignment": "off",
      // A failure is thrown again as the sentence the person reads.
      "preserve-caught-error": "off",
    },
  },
  {
    // A command's answer is the type its registration declares
    // (core/commands.gen.ts): a wrapper takes it as it is, or as a finer type
    // that must fit it (commandFiner), never cast.
    files: ["**/commands.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        ...["TSAsExpression", "TSTypeAssertion"].map((node) => ({
          selector: `${node}[typeAnnotation.typeName.name='Promise']`,
          message: "A command's answer is not cast: take the declared type, or a finer one with commandFiner.",
        })),
      ],
    },
  },
]);
