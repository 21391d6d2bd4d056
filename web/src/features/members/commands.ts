// The core's members command.
import { invoke } from "../../core/ipc";

export const membersList = (): Promise<unknown> => invoke("members_list", {});
