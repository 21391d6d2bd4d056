// The core's guide for agents, the crash-report choice, writing to support
// and the savings month report.
import type { CrashStatus } from "../../core/crash-status";
import { command } from "../../core/ipc";

export const agentHelp = () => command("agent_help");

export const crashReportsSet = (enabled: boolean): Promise<CrashStatus> => command("crash_reports_set", { enabled });

export const supportMail = () => command("support_mail");

export const savingsMonth = (month: string, today: string) => command("savings_month", { month, today });

// The exported JSON file's path.
export const savingsExport = (month: string, today: string) => command("savings_export", { month, today });
