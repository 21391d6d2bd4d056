import { describe, expect, it } from "vitest";

import { ENFORCE_OFF, ENFORCE_ON, enforceSubtitle, enforced, toggledRegistry } from "../../../src/features/roles/logic";

describe("Enforce role rights", () => {
  it("is on unless the registry says false", () => {
    expect(enforced(null)).toBe(true);
    expect(enforced({ roles: [] })).toBe(true);
    expect(enforced({ roles: [], enforce_rights: false })).toBe(false);
    expect(toggledRegistry({ roles: [1], limit: 6 })).toEqual({ roles: [1], limit: 6, enforce_rights: false });
    expect(toggledRegistry({ roles: [], enforce_rights: false }).enforce_rights).toBe(true);
  });

  it("says why sessions are held back only when the hook is known to be missing", () => {
    const held = " Sessions with a built-in role do not start until Ondrel can enforce their rights, or until you turn this off.";
    const cases: Array<[boolean, Parameters<typeof enforceSubtitle>[1], string]> = [
      [true, { known: true, ok: true, why: "" }, ENFORCE_ON],
      [true, { known: true, ok: false, why: "Ondrel wasn't found on this computer." }, "Ondrel wasn't found on this computer." + held],
      [true, { known: true, ok: false }, "This computer's Ondrel cannot enforce role rights." + held],
      [true, { known: false }, ENFORCE_ON],
      [true, null, ENFORCE_ON],
      [false, { known: true, ok: false, why: "x" }, ENFORCE_OFF],
    ];
    for (const [on, status, text] of cases) expect(enforceSubtitle(on, status)).toBe(text);
  });
});
