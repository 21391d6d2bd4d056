// The core's members command.
import { command } from "../../core/ipc";

export const membersList = (): Promise<unknown> => command("members_list", {});
