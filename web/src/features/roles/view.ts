// Settings › Roles: the "Enforce role rights" switch and, under it, whether
// this computer's Ondrel can enforce them; "Share Rust builds" where a
// project builds with cargo, with whether sccache is installed; the roles
// with their editor, the reset to the built-in roles, and the person's
// picture.
import "./view.css";

import { esc } from "../../core/escape";
import { button, codeBlock, input, select, settingRow, settingsCard, switchControl } from "../../ui/components";
import { catalogNow, choice as globalSource } from "../access/models-view";
import { agentsAnswer } from "../access/agents-view";
import { aliasOf, EFFORTS, EMPTY_REGISTRY, PERMISSIONS, pickers, ROLES_MAX, type RoleForm } from "./editor-logic";
import { enforceSubtitle, enforced, shareSubtitle, sharesBuilds, type RightsStatus, type RolesRegistry, type SccacheStatus } from "./logic";

export const rolesState = {
  registry: null as RolesRegistry | null,
  status: null as RightsStatus | null,
  asked: false,
  cargo: false,
  sccache: null as SccacheStatus | null,
  // The role being edited: the id it had (null for a new one) and the form.
  editing: null as { was: string | null; form: RoleForm } | null,
  // The last refusal of a save, shown in the roles card.
  error: "",
  // A role's brief, shown under its row, and the project it was composed for.
  brief: null as { id: string; text: string; place: string | null } | null,
  avatar: null as string | null,
  busy: false,
};

function rightsCard(): string {
  const on = enforced(rolesState.registry);
  const rows = [
    settingRow({
      id: "set-roles-rights",
      title: "Enforce role rights",
      sub: enforceSubtitle(on, rolesState.status),
      control: switchControl({ id: "set-enforce-rights", checked: on, label: "Enforce role rights", disabled: !rolesState.registry }),
    }),
  ];
  if (rolesState.cargo) {
    const share = sharesBuilds(rolesState.registry);
    rows.push(
      settingRow({
        id: "set-roles-share",
        title: "Share Rust builds",
        sub: shareSubtitle(share, rolesState.sccache),
        control: switchControl({ id: "set-share-builds", checked: share, label: "Share Rust builds", disabled: !rolesState.registry }),
      }),
    );
  }
  return settingsCard({ title: "Roles", rows });
}

const permissionLabel = (p: string) => PERMISSIONS.find((x) => x.value === p)?.label ?? p;

function roleLine(r: RolesRegistry["roles"][number]): string {
  const parts = [r.id];
  const alias = aliasOf(r.id);
  if (alias) parts.push(`also “${alias}”`);
  parts.push(r.model || "agent default");
  if (r.effort) parts.push(r.effort);
  parts.push(permissionLabel(r.permission));
  if (r.source === "ondrel") parts.push("Ondrel models");
  if (r.profile) parts.push("has rights");
  return parts.join(" · ");
}

function briefBody(role: string, brief: { text: string; place: string | null }): string {
  const place = brief.place ? `<p class="set-role-brief-for">For a session in ${esc(brief.place)}</p>` : "";
  return place + codeBlock({ text: brief.text, label: `Brief of ${role}`, scroll: true });
}

function rolesList(): string {
  const reg = rolesState.registry ?? EMPTY_REGISTRY;
  const busy = rolesState.busy || !rolesState.registry;
  const rows = reg.roles.map((r) => {
    const open = rolesState.brief?.id === r.id;
    return settingRow({
      id: `set-role-${r.id}`,
      child: true,
      title: r.name,
      sub: roleLine(r),
      control:
        button({ label: open ? "Hide brief" : "Brief", size: "sm", data: { "role-brief": r.id }, disabled: busy }) +
        button({ label: "Edit", size: "sm", data: { "role-edit": r.id }, disabled: busy }) +
        button({ label: "Remove", size: "sm", data: { "role-remove": r.id }, disabled: busy || reg.roles.length <= 1 }),
      body: open ? briefBody(r.name, rolesState.brief!) : undefined,
    });
  });
  const head = settingRow({
    id: "set-roles-list",
    title: `${reg.roles.length} of ${ROLES_MAX} roles`,
    sub: "What each session started in a role is told, the model it runs on and how it asks you.",
    control:
      button({ id: "set-role-new", label: "New role", icon: "plus", size: "sm", disabled: busy || reg.roles.length >= ROLES_MAX }) +
      button({ id: "set-roles-reset", label: "Reset to built-in roles…", size: "sm", disabled: busy }),
  });
  const limit = settingRow({
    id: "set-roles-limit",
    title: "Sessions per project",
    sub: "How many sessions a project runs at once, from 1 to 50.",
    control: input({
      id: "set-roles-limit-n",
      type: "number",
      value: String(reg.limit),
      size: "sm",
      label: "Sessions per project",
      disabled: busy,
    }),
  });
  const error = rolesState.error
    ? `<p id="set-roles-error" class="compose-error" role="alert">${esc(rolesState.error)}</p>`
    : `<p id="set-roles-error" class="compose-error" role="alert" hidden></p>`;
  return settingsCard({ title: "Your roles", rows: [head, limit, ...rows] }).replace(/<\/section>$/, `${error}</section>`);
}

function field(
  key: keyof RoleForm,
  title: string,
  sub: string,
  o: { multiline?: boolean; mono?: boolean; readonly?: boolean; placeholder?: string } = {},
): string {
  const f = rolesState.editing!.form;
  return settingRow({
    title,
    sub,
    child: true,
    control: o.multiline
      ? ""
      : input({ id: `role-f-${key}`, value: String(f[key]), label: title, mono: o.mono, readonly: o.readonly, placeholder: o.placeholder }),
    body: o.multiline
      ? input({ id: `role-f-${key}`, value: String(f[key]), label: title, multiline: true, mono: o.mono, placeholder: o.placeholder })
      : undefined,
  });
}

function agentOptions(current: string): Array<{ value: string; label: string }> {
  const out = [{ value: "", label: "Project default" }];
  for (const a of agentsAnswer()?.agents ?? []) if (a.installed && a.id !== "aider") out.push({ value: a.id, label: a.name || a.id });
  if (!out.some((o) => o.value === "claude")) out.splice(1, 0, { value: "claude", label: "Claude Code" });
  if (current && !out.some((o) => o.value === current)) out.push({ value: current, label: current });
  return out;
}

function editorCard(): string {
  const e = rolesState.editing;
  if (!e) return "";
  const f = e.form;
  const { catalog, ready } = catalogNow();
  const p = pickers({
    catalog,
    ready,
    source: f.source,
    model: f.model,
    claudeAgent: !f.agent || f.agent === "claude",
    globalBalance: globalSource() === "balance",
  });
  const rows = [
    field("name", "Name", "Up to 32 characters."),
    // A new role's id is made from its name when it is saved; a saved
    // role keeps the id sessions and the Orchestrator know it by.
    e.was === null ? "" : field("id", "Id", "What sessions and the Orchestrator name it by.", { mono: true, readonly: true }),
    field("skill", "Skill", "How the role works, in words; added to the session's instructions (up to 8000 characters).", {
      multiline: true,
    }),
    settingRow({
      title: "Agent",
      sub: "The agent program that runs the role.",
      child: true,
      control: select({ id: "role-f-agent", label: "Agent", value: f.agent, options: agentOptions(f.agent), size: "sm" }),
    }),
    p.sources
      ? settingRow({
          title: "Models from",
          sub: p.note ?? "",
          child: true,
          control: select({ id: "role-f-source", label: "Models from", value: f.source, options: p.sources, size: "sm" }),
        })
      : "",
    settingRow({
      title: "Model",
      sub: "A model from the list, or type a model name below.",
      child: true,
      control: select({ id: "role-f-model", label: "Model", value: p.model, options: p.models, size: "sm" }),
      body: input({ id: "role-f-model-text", value: f.model, label: "Model name", mono: true, placeholder: "Model name, like opus" }),
    }),
    settingRow({
      title: "Effort",
      child: true,
      control: select({
        id: "role-f-effort",
        label: "Effort",
        value: f.effort,
        options: EFFORTS.map((x) => ({ value: x, label: x ? x.charAt(0).toUpperCase() + x.slice(1) : "Agent default" })),
        size: "sm",
      }),
    }),
    settingRow({
      title: "Asks you",
      child: true,
      control: select({ id: "role-f-permission", label: "Asks you", value: f.permission, options: [...PERMISSIONS], size: "sm" }),
    }),
    field("allow", "Allowed without asking", "Tool names or patterns, separated by commas.", { mono: true }),
    field("deny", "Tools it never uses", "Tool names, separated by commas.", { mono: true }),
    field("skills", "Ondrel skills", "Skill names, separated by commas.", { mono: true }),
    field("rules", "Rules", "One rule per line.", { multiline: true }),
    settingRow({
      title: "May start helper sessions",
      child: true,
      control: switchControl({ id: "role-f-cloud", checked: f.cloud, label: "May start helper sessions" }),
    }),
    settingRow({
      title: "",
      child: true,
      control:
        button({ id: "role-cancel", label: "Cancel", size: "sm", disabled: rolesState.busy }) +
        button({
          id: "role-save",
          label: e.was === null ? "Add role" : "Save role",
          variant: "primary",
          size: "sm",
          disabled: rolesState.busy,
        }),
    }),
  ];
  return `<div id="set-role-editor">${settingsCard({ title: e.was === null ? "New role" : `Edit “${f.name || e.was}”`, rows })}</div>`;
}

function avatarCard(): string {
  const pic = rolesState.avatar
    ? `<img id="set-avatar-img" class="set-avatar" alt="Your picture" width="48" height="48" src="data:image/png;base64,${esc(rolesState.avatar)}">`
    : "";
  return settingsCard({
    title: "Your picture",
    rows: [
      settingRow({
        id: "set-avatar",
        title: "Picture",
        sub: rolesState.avatar
          ? "Your profile picture, kept on this computer."
          : "No picture yet. The one you choose is cut to its centre square of 256 pixels.",
        control:
          `<span class="set-avatar-row">` +
          pic +
          button({ id: "set-avatar-pick", label: "Choose picture…", size: "sm" }) +
          (rolesState.avatar ? button({ id: "set-avatar-remove", label: "Remove", size: "sm" }) : "") +
          `<input id="set-avatar-file" type="file" accept="image/*" hidden></span>`,
      }),
    ],
  });
}

export function rolesTab(): string {
  return rightsCard() + editorCard() + rolesList() + avatarCard();
}
