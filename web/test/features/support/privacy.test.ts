import { beforeEach, describe, expect, it, vi } from "vitest";

const ask = vi.fn();
vi.mock("../../../src/core/commands", () => ({ crashReportsStatus: () => ask() }));
vi.mock("../../../src/ui/toast", () => ({ showToast: () => undefined, toast: () => undefined }));

import { crashStatus, keepCrashStatus } from "../../../src/core/crash-status";
import { refreshCrashStatus } from "../../../src/features/support/privacy-view";

type Status = NonNullable<ReturnType<typeof crashStatus>>;
const on = { enabled: true } as unknown as Status;
const off = { enabled: false } as unknown as Status;

describe("the crash-report status asked again when Settings opens", () => {
  beforeEach(() => keepCrashStatus(off));

  it("takes the fresh answer, and keeps the held one when the ask fails", async () => {
    ask.mockResolvedValueOnce(on);
    await refreshCrashStatus();
    expect(crashStatus()).toBe(on);
    ask.mockRejectedValueOnce(new Error("no core"));
    await refreshCrashStatus();
    expect(crashStatus()).toBe(on);
  });
});
