// The savings and receipts of this computer's Ondrel, in Settings › Ondrel.
import { ondrelTabParts } from "../companion/settings-tab";
import { evidenceClick, receiptsCard, savingsCard, staleReport } from "./view";

// Savings first after the health view's cards, Receipts after the monthly
// report.
export function install(): void {
  ondrelTabParts.push({ body: savingsCard, rank: 1, click: evidenceClick, stale: staleReport });
  ondrelTabParts.push({ body: receiptsCard, rank: 4 });
}
