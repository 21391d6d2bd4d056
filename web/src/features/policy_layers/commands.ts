// The core's policy layer commands and the capabilities they depend on.
import { invoke } from "../../core/ipc";

type Obj = Record<string, unknown>;

export const policyLayers = (cwd: string) => invoke<Obj>("policy_layers", { cwd });
export const policyHistory = (cwd: string) => invoke<Obj>("policy_history", { cwd });
export const intelCaps = () => invoke<Obj>("intel_caps", {});
export const policyChange = (a: { cwd: string; level: string; expectedRevision: string; op: string; rule: Obj }) => invoke<Obj>("policy_change", a);
export const intelPolicies = (cwd: string) => invoke<Obj>("intel_policies", { cwd });
