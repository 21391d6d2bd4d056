// The roles feature of the interface: the Roles tab of Settings.
import { nav } from "../../app/frame";
import { registerSettingsTab } from "../../app/registry";
import { keepSettingsMarkup, requestSettingsDraw } from "../../app/settings";
import { ws } from "../../app/state";
import { errorSentence, errorText, rawErrorText } from "../../core/errors";
import { ask, toast } from "../../ui/toast";
import { setRoleNamesReader } from "../access/account-view";
import { loadAgents } from "../access/agents-view";
import * as commands from "./commands";
import { applyChange, changeRefusal, findRole, formOf, newRole, roleOf, withinLimit, type RoleChange, type RoleForm } from "./editor-logic";
import { briefPlace, projectPlaces, toggledRegistry, toggledShare } from "./logic";
import { rolesState, rolesTab } from "./view";
import { squarePng } from "./avatar";

// Whether one of the projects builds with cargo, asked at every opening
// (projects come and go); then, once per page life, whether sccache is
// installed.
let cargoLook = 0;
let sccacheAsked = false;
async function lookForCargo(): Promise<void> {
  const look = ++cargoLook;
  let cargo = false;
  for (const place of projectPlaces(ws.state.projects)) {
    const targets = await commands.runTargetKinds(place.cwd, place.host).catch(() => []);
    if (look !== cargoLook) return;
    if (targets.some((t) => t.kind === "cargo")) {
      cargo = true;
      break;
    }
  }
  rolesState.cargo = cargo;
  requestSettingsDraw();
  if (!cargo || sccacheAsked) return;
  sccacheAsked = true;
  rolesState.sccache = await commands.sccacheStatus().catch(() => null);
  requestSettingsDraw();
}

// The registry, the picture and the cargo projects each time; once per
// page life, the rights status.
function opened(): void {
  void commands
    .rolesLoad()
    .then((r) => (rolesState.registry = r))
    .catch(() => undefined)
    .finally(requestSettingsDraw);
  void commands
    .loadAvatar()
    .then((a) => (rolesState.avatar = a))
    .catch(() => undefined)
    .finally(requestSettingsDraw);
  void loadAgents().then(requestSettingsDraw);
  void lookForCargo();
  if (rolesState.asked) return;
  rolesState.asked = true;
  void commands
    .rightsStatus()
    .then((s) => (rolesState.status = s))
    .catch(() => (rolesState.status = { known: false }))
    .finally(requestSettingsDraw);
}

// The registry's saves run one after another, each on what the one before
// left on disk.
let saving: Promise<unknown> = Promise.resolve();

function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const run = saving.then(work, work);
  saving = run.catch(() => undefined);
  return run;
}

type Flip = (r: NonNullable<typeof rolesState.registry>) => NonNullable<typeof rolesState.registry>;

// One change saved whole: laid onto the registry as it is on disk now, so
// that a change made elsewhere meanwhile is kept. True when it was saved.
// A change while another is being saved is refused, but a switch's flip
// waits its turn: each click turns the value over once.
function saveChange(change: RoleChange | Flip): Promise<boolean> {
  if (rolesState.busy && typeof change !== "function") return Promise.resolve(false);
  return inTurn(() => saveNow(change));
}

async function saveNow(change: RoleChange | Flip): Promise<boolean> {
  rolesState.busy = true;
  rolesState.error = "";
  requestSettingsDraw();
  try {
    const fresh = await commands.rolesLoad();
    if (typeof change !== "function") {
      const refused = changeRefusal(fresh, change);
      if (refused) throw new Error(refused);
    }
    const next = typeof change === "function" ? change(fresh) : applyChange(fresh, change);
    rolesState.registry = await commands.rolesSave(next);
    return true;
  } catch (e) {
    rolesState.error = rawErrorText(e);
    return false;
  } finally {
    rolesState.busy = false;
    requestSettingsDraw();
  }
}

async function saveEditor(): Promise<void> {
  const e = rolesState.editing;
  if (!e) return;
  const base = (e.was !== null && rolesState.registry?.roles.find((r) => r.id === e.was)) || newRole();
  const taken = (rolesState.registry?.roles ?? []).map((r) => r.id);
  const role = roleOf(e.form, base, taken);
  if (await saveChange({ kind: "put", was: e.was, role })) {
    rolesState.editing = null;
    const saved = rolesState.registry?.roles.find((r) => r.id === role.id.trim());
    toast(`Saved the role “${saved?.name ?? role.name}”.`);
  }
}

async function removeRole(id: string): Promise<void> {
  const r = rolesState.registry?.roles.find((x) => x.id === id);
  if (!r) return;
  const choice = await ask({
    title: `Remove the role “${r.name}”?`,
    lines: ["Sessions running in it keep running; new sessions cannot start in it."],
    actions: [{ id: "remove", label: "Remove", primary: true, danger: true }],
    cancel: "Keep it",
  });
  if (choice !== "remove") return;
  if (await saveChange({ kind: "remove", id })) {
    if (rolesState.editing?.was === id) rolesState.editing = null;
    toast(`Removed the role “${r.name}”.`);
  }
}

async function resetRoles(): Promise<void> {
  const choice = await ask({
    title: "Reset to the built-in roles?",
    lines: ["Your own roles and every change to the built-in ones are lost. The switches go back to on."],
    actions: [{ id: "reset", label: "Reset", primary: true, danger: true }],
    cancel: "Keep my roles",
  });
  if (choice !== "reset") return;
  await inTurn(async () => {
    rolesState.busy = true;
    rolesState.error = "";
    requestSettingsDraw();
    try {
      rolesState.registry = await commands.rolesReset();
      rolesState.editing = null;
      toast("The built-in roles are back.");
    } catch (e) {
      rolesState.error = rawErrorText(e);
    } finally {
      rolesState.busy = false;
      requestSettingsDraw();
    }
  });
}

async function toggleBrief(id: string): Promise<void> {
  if (rolesState.brief?.id === id) {
    rolesState.brief = null;
    return requestSettingsDraw();
  }
  const session = ws.state.sessions.find((x) => x.id === nav.selected);
  const where = briefPlace(ws.state.projects, session, nav.project);
  try {
    rolesState.brief = { id, text: await commands.roleBrief(id, where), place: where?.name ?? null };
  } catch (e) {
    rolesState.error = rawErrorText(e);
  }
  requestSettingsDraw();
}

async function pickedPicture(file: File): Promise<void> {
  try {
    const data = await squarePng(file, 256);
    await commands.saveAvatar(data);
    rolesState.avatar = data;
    toast("Your picture is saved.");
  } catch (e) {
    toast(errorSentence("The picture could not be read", e), { error: true });
  }
  requestSettingsDraw();
}

function click(ev: MouseEvent): boolean {
  const t = ev.target as Element;
  const sw = t.closest<HTMLElement>(".ui-switch");
  if (sw?.id === "role-f-cloud" && rolesState.editing) {
    rolesState.editing.form.cloud = !rolesState.editing.form.cloud;
    requestSettingsDraw();
    return true;
  }
  const flip = sw?.id === "set-enforce-rights" ? toggledRegistry : sw?.id === "set-share-builds" ? toggledShare : null;
  if (flip && rolesState.registry) {
    void saveChange(flip);
    return true;
  }
  const btn = t.closest<HTMLElement>("button");
  if (!btn || !btn.closest("#set-roles")) return false;
  if (btn.id === "set-role-new") {
    rolesState.editing = { was: null, form: formOf(newRole()) };
    showEditor = true;
  } else if (btn.dataset.roleEdit) {
    const r = rolesState.registry?.roles.find((x) => x.id === btn.dataset.roleEdit);
    if (r) rolesState.editing = { was: r.id, form: formOf(r) };
    showEditor = true;
  } else if (btn.id === "role-cancel") {
    rolesState.editing = null;
    rolesState.error = "";
  } else if (btn.id === "role-save") void saveEditor();
  else if (btn.dataset.roleRemove) void removeRole(btn.dataset.roleRemove);
  else if (btn.dataset.roleBrief) void toggleBrief(btn.dataset.roleBrief);
  else if (btn.id === "set-roles-reset") void resetRoles();
  else if (btn.id === "set-avatar-pick") document.querySelector<HTMLInputElement>("#set-avatar-file")?.click();
  else if (btn.id === "set-avatar-remove")
    void commands.saveAvatar(null).then(
      () => {
        rolesState.avatar = null;
        requestSettingsDraw();
      },
      (e: unknown) => toast(errorText(e), { error: true }),
    );
  else return false;
  requestSettingsDraw();
  return true;
}

// The editor's selects.
const SELECTS: Record<string, keyof RoleForm> = {
  "role-f-agent": "agent",
  "role-f-source": "source",
  "role-f-model": "model",
  "role-f-effort": "effort",
  "role-f-permission": "permission",
};

function change(ev: Event): boolean {
  const id = (ev.target as Element).closest?.(".ui-select")?.id ?? "";
  const key = SELECTS[id];
  if (!key || !rolesState.editing) return false;
  (rolesState.editing.form[key] as string) = String((ev as CustomEvent<string>).detail ?? "");
  requestSettingsDraw();
  return true;
}

// The editor opened: brought into view, its name field focused.
let showEditor = false;

// Typing into the editor keeps the form; the page already shows it.
function wire(page: HTMLElement): void {
  if (showEditor && rolesState.editing) {
    showEditor = false;
    const editor = page.querySelector<HTMLElement>("#set-role-editor");
    editor?.scrollIntoView({ block: "start" });
    editor?.querySelector<HTMLInputElement>("#role-f-name")?.focus({ preventScroll: true });
  }
  const panel = page.querySelector<HTMLElement>("#set-roles");
  if (!panel || panel.dataset.wired) return;
  panel.dataset.wired = "1";
  panel.addEventListener("input", (ev) => {
    const el = ev.target as HTMLInputElement | HTMLTextAreaElement;
    const e = rolesState.editing;
    if (!e || !el.id.startsWith("role-f-")) return;
    const key = el.id === "role-f-model-text" ? "model" : (el.id.slice("role-f-".length) as keyof RoleForm);
    if (key in e.form && typeof e.form[key] === "string") {
      const text = withinLimit(key, el.value);
      if (text !== el.value) {
        const at = Math.min(el.selectionStart ?? text.length, text.length);
        el.value = text;
        el.setSelectionRange(at, at);
      }
      (e.form[key] as string) = text;
    }
    keepSettingsMarkup();
  });
  panel.addEventListener("change", (ev) => {
    const el = ev.target as HTMLInputElement;
    if (el.id === "set-avatar-file" && el.files?.[0]) void pickedPicture(el.files[0]);
    else if (el.id === "set-roles-limit-n") void saveChange({ kind: "limit", limit: Number(el.value) });
  });
}

export function install(): void {
  // Token rows name a role as the registry does, also by one of its aliases.
  setRoleNamesReader(async () => {
    const { roles } = await commands.rolesLoad();
    return (label) => findRole(roles, label)?.name.trim() || undefined;
  });
  registerSettingsTab({ id: "roles", body: rolesTab, click, change, opened, wire });
}
