// The companion tool's evidence on this computer: today's savings, the
// savings and spend report, the check of its two chains and the export of
// its receipts.
import { command } from "../../core/ipc";
import type { DaySavings, EvidenceReport, ExportAnswer, VerifyAnswer } from "./logic";

export const ondrelToday = (date: string): Promise<DaySavings> => command("ondrel_today", { date });

export const qvReport = (days: number, force: boolean): Promise<EvidenceReport> => command("qv_report", { days, force });

export const qvVerify = (): Promise<VerifyAnswer> => command("qv_verify");

export const qvExport = (parent: string, name: string): Promise<ExportAnswer> => command("qv_export", { parent, name });
