// Request addresses open through the public-page opener: the browser
// opener's allow-list holds no forge host, so "PR #7" could never open.
import { openViewLink } from "../desktop/commands";
import { viewLinkAllowed } from "../desktop/links";

export async function openRequestLink(url: string): Promise<void> {
  if (!viewLinkAllowed(url)) throw new Error("This link can't be opened from the app.");
  await openViewLink(url);
}
