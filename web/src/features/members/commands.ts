// The core's members command.
import { type AnswerOf, command } from "../../core/ipc";

export const membersList = (): Promise<AnswerOf<"members_list">> => command("members_list", {});
