// The core's policy layer commands and the capabilities they depend on.
import { command } from "../../core/ipc";

type Obj = Record<string, unknown>;

export const policyLayers = (cwd: string) => command("policy_layers", { cwd });
export const policyHistory = (cwd: string) => command("policy_history", { cwd });
export const intelCaps = () => command("intel_caps", {});
export const policyChange = (a: { cwd: string; level: string; expectedRevision: string; op: string; rule: Obj }) =>
  command<"policy_change", Obj>("policy_change", a);
export const intelPolicies = (cwd: string) => command("intel_policies", { cwd });
