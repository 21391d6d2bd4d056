// The words of stopping sharing a project and of giving a folder its share
// identity: the dialog's lines and what each answer of the core says.

type Rec = Record<string, unknown>;

export function quotedName(name: string): string {
  const t = name.trim();
  return t ? `“${t}”` : "“This project”";
}

export function stopSharingDialog(name: string): { title: string; lines: string[]; confirm: string; cancel: string } {
  return {
    title: `Stop sharing ${quotedName(name)}?`,
    lines: [
      "This folder stops syncing its decisions, tasks and team messages on this computer.",
      "Your files here stay as they are. The vault stays for everyone it is shared with.",
      "Notes from this folder that were not sent yet are dropped.",
      "Ondrel may remove the small file that links this folder to the vault. Your project files are not touched.",
      "You can share this folder again at any time.",
    ],
    confirm: "Stop sharing",
    cancel: "Keep sharing",
  };
}

const KEPT: Record<string, string> = {
  other_vault: "The file that links this folder to a vault names a vault of another account, so it was left in place.",
  unreadable: "The file that links this folder to a vault could not be read, so it was left in place.",
  symlink: "The file that links this folder to a vault points somewhere else, so it was left in place.",
};

function dropped(n: unknown): string {
  if (typeof n !== "number" || n <= 0) return "";
  return n === 1 ? " 1 note that was not sent yet was dropped." : ` ${n} notes that were not sent yet were dropped.`;
}

export interface Said {
  text: string;
  error: boolean;
  detail?: string;
}

// What the person reads after `cloud_unlink`; rows are tried from the top.
export function unlinkMessage(a: Rec, name: string): Said {
  const q = quotedName(name);
  const detail = typeof a.error === "string" && a.error.trim() ? a.error.trim() : undefined;
  if (a.ok === true && a.removed === "link" && a.link_file === null)
    return {
      text: `Ondrel stopped syncing ${q} on this computer, but this version does not say whether the folder is still linked to its vault. Update Ondrel, then check the project.`,
      error: false,
    };
  if (a.ok === true && a.removed === "link") {
    const kept =
      a.link_file === "kept"
        ? " " + (KEPT[String(a.link_file_reason)] ?? "The file that links this folder to a vault was left in place.")
        : "";
    return { text: `${q} is no longer shared from this computer.${kept}${dropped(a.drafts_dropped)}`, error: false };
  }
  if (a.ok === true && a.removed === "none")
    return {
      text: `${q} has no sharing link in this folder, so nothing was changed. If it still shows Shared, it is shared through another folder.`,
      error: false,
    };
  if (a.unknown === true || a.code === "internal")
    return {
      text: `Ondrel did not answer, so it is not known whether ${q} is still shared. Check the project before trying again.`,
      error: true,
    };
  switch (a.code) {
    case "not_offered":
      return { text: "This version of Ondrel cannot stop sharing a project. Update Ondrel, then try again.", error: true };
    case "app_only":
      return {
        text: "Only Ondrel Code can stop sharing a project, and Ondrel did not recognise it. Restart Ondrel Code, then try again.",
        error: true,
      };
    case "invalid_root":
      return { text: `Ondrel could not find the folder of ${q}. Nothing was changed.`, error: true };
    case "shared_from_main": {
      const main = typeof a.main_root === "string" && a.main_root.trim() ? `the folder ${a.main_root.trim()}` : "another folder";
      return {
        text: `${q} is a copy of ${main} and is shared through it. Open that folder and stop sharing it there. Nothing was changed here.`,
        error: true,
      };
    }
    case "forbidden":
      return { text: `Ondrel may not change the folder of ${q}. Nothing was changed.`, error: true };
    case "failed":
      return {
        text: `Could not stop sharing ${q}. Part of it may have changed, so check the project before trying again.`,
        error: true,
        detail,
      };
    default:
      return { text: `Could not stop sharing ${q}. Nothing was changed.`, error: true, detail };
  }
}

// The refusal of `share_give_id`, worded for the person.
export function giveIdRefusal(word: string, name: string): string {
  const n = `“${name}”`;
  switch (word) {
    case "inside":
      return `${n} was not shared: it lies inside another project folder. Share that folder instead.`;
    case "broad":
      return `${n} was not shared: your home folder and the folders above it are never shared. Share a project folder instead.`;
    case "taken":
      return `${n} was not shared: the folder already holds a project id the app cannot use, and the app leaves it as it is. Ask the Orchestrator to look at it, then choose Share again.`;
    case "missing":
      return `${n} was not shared: the folder is not there any more.`;
    default:
      return `${n} was not shared: the app could not save the project id in the folder. Check that you may write to it, then choose Share again.`;
  }
}
