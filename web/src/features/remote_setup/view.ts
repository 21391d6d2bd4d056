// The set-up wizard's markup, loaded when a set-up first opens: the sheet
// with its steps, each step's rows and actions, the job panels; and the
// team's cloud computers. Every value from the core or a host goes through
// `esc`; actions are named by data attributes.
import { esc } from "../../core/escape";
import { btn } from "./computers_markup";
import {
  STEPS,
  distinctOrigins,
  fmtDuration,
  fmtGb,
  gitServerOf,
  gitServers,
  copyIdLine,
  folderMoveScript,
  guessFolder,
  installLine,
  isSubscription,
  keyAloneLines,
  keyToShow,
  namesUserOrPort,
  memoryRow,
  processorRow,
  removeHostKeyLine,
  separateUserCommands,
  serverKeyLine,
  takesPassword,
  tildePath,
  EARLIER_ORCH,
  type ConnectResult,
  progressText,
  stepDone,
  type JobView,
  type Journey,
  type Project,
  type StepId,
} from "./logic";

export interface ViewContext {
  projects: Project[];
  defaultHost: string | null;
  label: string;
  now: number;
  // This computer's home folder, shown as "~".
  home?: string;
  // SSH aliases of this computer that are not hosts yet.
  aliases?: string[];
  // The Orchestrator runs on the default host.
  queenRemote?: boolean;
}

const TERM_SLOT = `<div class="rs-term-slot" id="rs-term-slot"></div>`;

type Tone = "done" | "todo" | "needs" | "working" | "info";
const BADGE: Record<Tone, string> = { done: "Done", todo: "To do", needs: "Needs you", working: "Checking", info: "" };

// The titles of the rows drawn as working in the sheet being drawn, for its
// live region.
let working: string[] = [];

function row(title: string, text: string, tone: Tone, body = ""): string {
  if (tone === "working") working.push(title);
  const badge = BADGE[tone] ? `<span class="rs-badge rs-${tone}">${esc(BADGE[tone])}</span>` : "";
  return `<div class="rs-row rs-row-${tone}"><div class="rs-row-head"><span class="rs-row-title">${esc(title)}</span>${badge}</div>${text ? `<div class="rs-row-text">${esc(text)}</div>` : ""}${body}</div>`;
}

function code(text: string): string {
  return `<pre class="rs-code">${esc(text)}</pre>`;
}

function disclosure(summary: string, text: string): string {
  return `<details class="rs-details"><summary>${esc(summary)}</summary>${code(text)}</details>`;
}

export function jobPanel(job: JobView | undefined, now: number): string {
  if (!job) return "";
  if (job.running) {
    const p = progressText(job, now);
    const bar = p.pct !== null ? `<progress class="rs-bar" max="100" value="${p.pct}"></progress>` : "";
    return (
      `<div class="rs-job" data-job-running="1">` +
      row("Progress", p.text, "working", bar) +
      `<div class="rs-job-step">${esc(job.step || "Starting…")}</div>` +
      disclosure("Output", job.lines.slice(-30).join("\n")) +
      `</div>`
    );
  }
  if (job.error)
    return `<div class="rs-job${job.cancelled ? "" : " rs-error"}"><p>${esc(job.error)}</p>${disclosure("Details", job.lines.join("\n"))}</div>`;
  if (job.result && !job.result.ok)
    return `<div class="rs-job rs-error"><p>${esc(job.result.say)}</p>${disclosure("Details", job.result.detail)}</div>`;
  return "";
}

function connectStep(j: Journey, ctx: ViewContext): string {
  const st = j.status;
  if (j.alias && st?.reachable && !j.connect)
    return (
      `<h3>Connected to ${esc(ctx.label)}</h3><p>${esc(ctx.label)} answers over SSH and is the computer you connected before · ${esc(st.ms ?? 0)} ms.</p>` +
      btn("Test the login again", "retest") +
      btn("Continue", "next", { primary: true })
    );
  let out =
    `<h3>Connect</h3><p>Ondrel logs in once over SSH, without asking for a password, and checks that the computer is the one you connected before. Your keys stay on this computer; nothing is forwarded.</p>` +
    `<label class="rs-field">Host <input id="rs-target" type="text" autofocus list="rs-aliases" placeholder="build-box or ana@10.0.0.5:2222" value="${esc(j.input)}"></label>` +
    `<datalist id="rs-aliases">${(ctx.aliases ?? []).map((a) => `<option value="${esc(a)}"></option>`).join("")}</datalist>` +
    `<div class="rs-hint">An alias from ~/.ssh/config, or user@host:port</div>` +
    (ctx.aliases?.length
      ? `<div class="rs-aliases"><span class="rs-dim">Your SSH aliases</span> ` +
        ctx.aliases
          .slice(0, 8)
          .map((a) => btn(a, "use-alias", { data: { alias: a } }))
          .join("") +
        `</div>`
      : "") +
    btn(j.testing ? "Connecting…" : "Connect", "connect", { primary: true, disabled: !!j.testing || !j.input.trim() });
  const c = j.connect;
  if (!c) return out;
  const t = c.target;
  // The facts of a target that read, as ssh resolved it.
  const r = c.resolved;
  if (t) {
    const host = r?.hostname || t.host;
    const user = r ? r.user : t.user;
    const facts = [
      user ? `${user}@${host}` : host,
      r?.port ? `port ${r.port}` : "",
      c.keys.length ? `${c.keys.length} key file${c.keys.length === 1 ? "" : "s"}` : "no key file",
      c.agent_keys ? `${c.agent_keys} in the agent` : "",
      `${c.ms} ms`,
    ].filter(Boolean);
    out += `<p class="rs-facts">${esc(facts.join(" · "))}</p>`;
  }
  if (c.resolved?.forward_agent)
    out += row("Agent forwarding", "on for this alias — the app turns it off; the computer gets its own git key (step 5)", "info");
  if (c.diagnosis.kind === "ok") {
    const addError = j.addError ? `<p class="rs-error">${esc(j.addError)}</p>` : "";
    out += row("Connection", c.diagnosis.say, "done");
    if (t && namesUserOrPort(t)) {
      out +=
        `<h4>An alias in ~/.ssh/config</h4><p>So terminals and the app reach it by one name${t.port && t.port !== 22 ? " (the app needs one for a port other than 22)" : ""}. These lines are added at the end; nothing else changes.</p>` +
        `<label class="rs-field">Alias name <input id="rs-alias" type="text" value="${esc(j.aliasName)}"></label>` +
        (j.aliasLines ? code(j.aliasLines) : "") +
        (j.aliasError ? `<p class="rs-error">${esc(j.aliasError)}</p>` : "") +
        addError +
        (!t.port || t.port === 22 ? btn(`Skip — use ${t.dest}`, "add-dest", { disabled: !!j.adding }) : "") +
        btn("Add these lines and continue", "alias-write", { primary: true, disabled: !j.aliasLines || !!j.adding });
    } else if (t) {
      out += addError + btn(`Add ${t.dest} and continue`, "add-dest", { primary: true, disabled: !!j.adding });
    }
    return out;
  }
  out += `<p class="rs-error">${esc(c.diagnosis.say)}</p>` + disclosure("What ssh said", c.diagnosis.detail ?? "");
  const kind = c.diagnosis.kind;
  if (kind === "hostkey_unknown") {
    if (!j.hostKeys) {
      if (j.hostKeysError) out += `<p class="rs-error">${esc(j.hostKeysError)}</p>` + btn("Scan again", "scan-host");
      else out += btn("Show its fingerprint", "scan-host", { primary: true });
    } else {
      const pick = j.hostKeys.find((k) => k.kind === "ED25519") ?? j.hostKeys[0];
      out +=
        `<h4>Its fingerprint</h4><p>Compare with the server's own (run there: ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub). Strict checking stays on; this is the one-time yes.</p>` +
        j.hostKeys
          .map((k) => row(k.kind, k.fingerprint + (k.known_as ? ` · matches ${k.known_as}'s published key` : ""), "info"))
          .join("") +
        btn("Cancel", "connect") +
        (pick ? btn(`They match — trust ${pick.kind}`, "trust-host", { primary: true, data: { fp: pick.fingerprint } }) : "");
    }
  } else if (kind === "hostkey_changed") {
    out +=
      `<h4>Remove the old key</h4><p>If you reinstalled the server yourself, remove the old key on this computer, then connect again:</p>` +
      copyable(removeHostKeyLine(c.resolved?.hostname || t?.host || "", c.resolved?.port ?? t?.port)) +
      btn("Connect again", "connect", { primary: true });
  } else if (kind === "no_key" && !j.shownKey) {
    // ssh offered nothing, so a key file it skipped is no help: make the
    // wizard's own key (an existing one is handed back unchanged).
    out += btn("Create a key on this computer", "key-create", { primary: true });
  } else if (kind === "no_key" || kind === "key_refused" || kind === "password_only") {
    out += keyView(j, c, ctx);
  } else if (kind === "two_factor") {
    out +=
      `<h4>Key alone</h4><p>Ask the server's admin to let this user log in with the key alone (in /etc/ssh/sshd_config, then reload sshd):</p>` +
      copyable(keyAloneLines(c.resolved?.user)) +
      btn("Connect again", "connect", { primary: true });
  } else {
    out += btn("Try again", "connect", { primary: true });
  }
  return out;
}

function copyable(text: string): string {
  return `<div class="rs-copy">${code(text)}${btn("Copy", "copy", { data: { text } })}</div>`;
}

// The public key to put on the server: with its password once in the
// wizard's terminal, or by hand from a console there.
function keyView(j: Journey, c: ConnectResult, ctx: ViewContext): string {
  const k = j.shownKey;
  if (!k) {
    const first = keyToShow(c);
    return first
      ? btn("Show the public key", "key-show", { primary: true, data: { path: first } })
      : btn("Create a key on this computer", "key-create", { primary: true });
  }
  let out = "";
  if (k.made) out += `<p>A new key was made: ${esc(tildePath(k.path, ctx.home))} (${esc(k.fingerprint)}). It stays on this computer.</p>`;
  out += `<h4>Your public key</h4>` + copyable(k.public);
  const password = takesPassword(c.diagnosis);
  if (password && c.target) {
    out +=
      `<h4>With the server's password, once</h4><p>Runs on this computer; you type the password into the terminal below, it is never stored.</p>` +
      copyable(copyIdLine(k.path, c.target.port ?? c.resolved?.port, c.target.dest)) +
      TERM_SLOT +
      btn("Run it here", "copy-id", { primary: true });
  }
  out +=
    `<h4>${password ? "Or on the server" : "On the server"}</h4><p>A console or another login.</p>` +
    copyable(serverKeyLine(k.public)) +
    btn("I added it — connect again", "connect", { primary: !password });
  return out;
}

function machineStep(j: Journey, ctx: ViewContext): string {
  const st = j.status;
  const f = j.facts;
  const head = `<h3>Check the computer</h3><p>${esc(ctx.label)}${f?.kernel ? " · " + esc(f.kernel) : ""}</p>`;
  if (!st || (!f && !j.factsError)) {
    const names = ["System", "Disk", "Memory", "Processor", "tmux", "git", "Python 3", "Node", "Claude Code", "Ondrel"];
    return head + `<p>Reading the computer…</p>` + names.map((n) => row(n, "", "working")).join("");
  }
  if (!st.reachable)
    return (
      head + `<p>The computer does not answer right now.</p><p class="rs-error">${esc(st.error ?? "")}</p>` + btn("Check again", "check")
    );
  let out = head;
  out += row("System", [st.os, st.arch, f?.libc].filter(Boolean).join(" · "), "info");
  const low = !!f && f.disk_free !== null && f.disk_free < 5 * 1024 ** 3;
  out += row("Disk", `${fmtGb(f?.disk_free)} free of ${fmtGb(f?.disk_total)}`, low ? "needs" : "info");
  const mem = memoryRow(st);
  out += row("Memory", mem.text, mem.low ? "needs" : "info");
  out += row("Processor", processorRow(st), "info");
  out += row("tmux", st.tmux ?? "missing — agents survive link drops with it", st.tmux ? "done" : "needs");
  out += row("git", st.git ? st.git.replace(/^git version /, "") : "missing", st.git ? "done" : "needs");
  // Without facts (their error is shown below) these rows say "–".
  if (!f) out += row("App folders", "–", "info");
  else if (f.src)
    out += row(
      "App folders",
      f.orch === EARLIER_ORCH ? "~/src · the Orchestrator's folder (earlier layout)" : "~/src · ~/ondrel-orchestrator",
      "done",
    );
  else
    out += row(
      "App folders",
      "~/src for projects, ~/ondrel-orchestrator (private) for the Orchestrator",
      "todo",
      btn("Create", "folders", { primary: true }),
    );
  if (j.folderError) out += `<p class="rs-error">${esc(j.folderError)}</p>`;
  if (!f) out += row("Python 3", "–", "info");
  else
    out += row(
      "Python 3",
      f.python3 ? f.python3.replace(/^Python /, "") : "missing — the app's tools reach agents through it",
      f.python3 ? "done" : "needs",
    );
  if (!f) out += row("Node", "–", "info");
  else out += row("Node", f.node ?? "optional — installed in the next step if you want it", f.node ? "done" : "info");
  out += row("Claude Code", st.claude ? st.claude.split(/\s+/)[0]! : "next step", st.claude ? "done" : "info");
  out += row("Ondrel", st.ondrel?.split(/\s+/)[1] ?? "next step", st.ondrel ? "done" : "info");
  if (f && !f.admin)
    out += row(
      "User",
      f.user + (f.limits ? ` · limits ${f.limits}` : " · no resource limits set") + (f.linger === false ? " · linger off" : ""),
      "info",
    );
  const missing = [!st.tmux && "tmux", !st.git && "git", f && !f.python3 && "python3", f && !f.curl && "curl"].filter(
    (x): x is string => !!x,
  );
  if (missing.length)
    out +=
      `<h4>Needs an admin once</h4><p>The app never runs sudo. Ask for this (or run it yourself), then check again:</p>` +
      code(installLine(f?.pkg ?? null, missing));
  if (f && f.admin) {
    const host = j.resolvedHost || f.hostname || j.alias || "";
    out +=
      `<h4>Recommended: a user of its own</h4><p>${esc(f.user)} is an admin account. Agents work best as a separate user with limits, so they cannot touch the rest of the machine. The admin commands, to copy:</p>` +
      copyable(separateUserCommands(f.pkg, st.mem_total, st.cpus)) +
      btn(`Connect as ondrel@${host} instead`, "separate-user", { data: { target: `ondrel@${host}` } });
  }
  if (f && f.orch === EARLIER_ORCH)
    out +=
      `<h4>Earlier folder layout</h4><p>The app works with that computer as it is. To move the Orchestrator's folder to ~/ondrel-orchestrator, run this once on the computer as ${esc(f.user)} (a link keeps the old name working; running it again changes nothing):</p>` +
      copyable(folderMoveScript());
  if (j.factsError) out += `<p class="rs-error">${esc(j.factsError)}</p>`;
  out +=
    btn(j.checking ? "Checking…" : "Check again", "check") +
    btn(missing.length ? "Continue anyway" : "Continue", "next", { primary: true });
  return out;
}

function installStep(j: Journey, now: number): string {
  const st = j.status;
  const f = j.facts;
  const rowFor = (what: string, name: string, have: string | null, otherwise: string, optional = false): string => {
    const job = j.jobs[what];
    if (job?.running)
      return row(
        name,
        job.step || "Starting…",
        "working",
        btn("Cancel", "cancel", { data: { job: what }, label: `Cancel ${name}` }) + jobPanel(job, now),
      );
    if (job?.result?.ok || have) return row(name, have ?? job?.result?.version ?? job?.result?.say ?? "", "done");
    return row(
      name,
      otherwise,
      optional ? "info" : "todo",
      btn("Install", "install", { primary: !optional, data: { what }, label: `Install ${name}` }) + jobPanel(job, now),
    );
  };
  const ondrelHave = st?.ondrel ? (st.ondrel.split(/\s+/)[1] ?? st.ondrel) : null;
  const claudeHave = st?.claude ? st.claude.split(/\s+/)[0]! : null;
  let out = `<h3>Install</h3><p>Everything goes into your home on the computer. No sudo, nothing system-wide. Each step can be cancelled.</p>`;
  out += rowFor("ondrel", "Ondrel", ondrelHave, "3.12.17, official build, checksum checked");
  out += rowFor("claude", "Claude Code", claudeHave, "official installer, into ~/.local/bin");
  out += rowFor("node", "Node", f?.node ?? null, "optional · LTS via nvm, in your home", true);
  if (st && !st.tmux) out += row("tmux", "needs an admin", "needs", code(installLine(f?.pkg ?? null, ["tmux"])));
  const ondrelThere = !!st?.ondrel || !!j.jobs["ondrel"]?.result?.ok;
  const claudeThere = !!st?.claude || !!j.jobs["claude"]?.result?.ok;
  const ob = j.jobs["onboard"];
  const governor = !!st?.governor;
  let obBody = "";
  if (ob?.running) obBody = btn("Cancel", "cancel", { data: { job: "onboard" }, label: "Cancel Connect Ondrel" });
  else if (ondrelThere && claudeThere)
    obBody = btn(ob?.result || governor ? "Run again" : "Run", "install", {
      primary: !governor,
      data: { what: "onboard" },
      label: "Run Connect Ondrel",
    });
  if (ob?.result?.ok && ob.result.detail)
    obBody += `<details class="rs-details"><summary>Doctor</summary>${code(ob.result.detail)}</details>`;
  const obText = ob?.running
    ? ob.step || "Starting…"
    : ob?.result?.ok
      ? "onboarded · doctor " + (ob.result.marks["doctor"] || "ran")
      : governor
        ? "governor hooks active"
        : "ondrel onboard and doctor on the computer";
  out += row("Connect Ondrel", obText, ob?.running ? "working" : ob?.result?.ok || governor ? "done" : "todo", obBody + jobPanel(ob, now));
  const anyRunning = !!j.jobs["ondrel"]?.running || !!j.jobs["claude"]?.running;
  if ((!st?.ondrel || !st?.claude) && !anyRunning) out += btn("Install all missing", "install-all", { primary: true });
  out += st?.ondrel && st?.claude ? btn("Continue", "next", { primary: true }) : btn("Skip", "next");
  return out;
}

function signinStep(j: Journey, ctx: ViewContext): string {
  const st = j.status;
  const f = j.facts;
  const name = ctx.label;
  if (st?.signed_in === "signed_in")
    return (
      `<h3>Signed in</h3><p>Claude Code on ${esc(name)} uses ${isSubscription(st.auth_method) ? "your subscription" : "its own sign-in"}.</p>` +
      row("Signed in" + (st.auth_method ? ` · ${st.auth_method}` : ""), "", "done") +
      btn("Continue", "next", { primary: true })
    );
  if (st && !st.claude)
    return `<p>Claude Code is not on the computer yet.</p>` + btn("Install it first", "goto", { primary: true, data: { step: "install" } });
  if (st && !st.tmux)
    return (
      `<p>The login runs under tmux on the computer, so it survives a dropped link. tmux needs an admin once:</p>` +
      code(installLine(f?.pkg ?? null, ["tmux"])) +
      btn("Check again", "check", { primary: true })
    );
  if (f && !f.src)
    return (
      `<p>The login runs in ~/src on the computer. The app's folders are not there yet: ~/src for projects and ~/ondrel-orchestrator (private) for the Orchestrator.</p>` +
      (j.folderError ? `<p class="rs-error">${esc(j.folderError)}</p>` : "") +
      btn("Create the folders", "folders", { primary: true })
    );
  let out = `<h3>Sign in</h3><p>Claude Code's own login runs on the computer, in the terminal below: open the link it shows, sign in with your subscription, paste the code back. API keys never go to the computer.</p>`;
  if (j.login === "running")
    out += `<div class="rs-row rs-row-needs"><div class="rs-row-head"><span class="rs-row-title">The login</span><span class="rs-badge rs-needs">Waiting</span></div></div>`;
  else if (j.login === "ended") out += `<p>The login ended without a sign-in. Start it again.</p>`;
  out += TERM_SLOT;
  out +=
    j.login === "running"
      ? btn("Stop", "login-stop")
      : btn(j.login === "ended" ? "Start again" : "Start the login", "login-start", { primary: true });
  out += btn("Check now", "probe");
  return out;
}

// A key path under a home folder (/home/<user> or /Users/<user>) with "~".
export function homeTilde(path: string): string {
  return path.replace(/^\/(home|Users)\/[^/]+(?=\/|$)/, "~");
}

function gitStep(j: Journey, ctx: ViewContext, now: number): string {
  const origins = distinctOrigins(j.origins);
  let out = `<h3>Git access</h3><p>The remote computer clones and pushes with a key of its own. This computer's keys never leave it.</p>`;
  const key = j.jobs["git_key"];
  const made = j.gitKey?.ok ? j.gitKey.marks : null;
  if (made)
    out += row(
      `The computer's key${made["made"] ? " (new)" : ""}`,
      [homeTilde(made["path"] ?? ""), made["fp"] ?? ""].filter(Boolean).join(" · "),
      "done",
      `<p>Add it once as your user key, or per repository as a deploy key.</p>` + (made["pub"] ? copyable(made["pub"]) : ""),
    );
  else if (key?.running) out += row("The computer's key", "Making it", "working", jobPanel(key, now));
  else out += btn("Make or show the computer's key", "install", { primary: true, data: { what: "git_key" } }) + jobPanel(key, now);
  if (j.gitKey?.ok && j.gitKey.marks["needs_config"] === "yes" && !j.keyBlockWritten) {
    out +=
      `<h4>One block for the computer's ~/.ssh/config</h4>` +
      `<p>The computer's usual key has a passphrase, so git would stop at a prompt. These lines make git use the new key for your git servers only; the file is backed up first.</p>` +
      (j.keyBlock ? code(j.keyBlock) : "") +
      (j.keyBlockError ? `<p class="rs-error">${esc(j.keyBlockError)}</p>` : "") +
      btn("Add these lines on the computer", "key-block", { disabled: !j.keyBlock });
  }
  if (made)
    for (const server of gitServers(j.origins)) {
      const first = origins.find((o) => gitServerOf(o) === server) ?? "";
      if (server.includes("github")) out += btn("Add to my GitHub account", "key-page", { data: { url: first, kind: "user" } });
      else if (server.includes("gitlab")) out += btn("Add to my GitLab account", "key-page", { data: { url: first, kind: "user" } });
    }
  if (origins.length) out += `<h4>Each project's origin, from the computer</h4>`;
  for (const url of origins) {
    const c = j.gitChecks[url];
    const tone: Tone = !c ? (j.gitTesting ? "working" : "todo") : c.state === "ok" ? "done" : "needs";
    const names = ctx.projects.filter((p) => j.origins[p.root] === url).map((p) => p.name);
    let body = "";
    if (c && c.state !== "ok") {
      body += disclosure("What git said", c.detail);
      if (c.state === "hostkey") {
        const scan = j.gitScans[url];
        if (!scan) body += btn("Show fingerprint", "git-scan", { data: { url } });
        else {
          const pick = scan.find((k) => k.kind === "ED25519") ?? scan[0];
          if (pick)
            body += btn(`Trust ${pick.fingerprint.slice(0, 18)}…${pick.known_as ? ` (${pick.known_as})` : ""}`, "git-trust", {
              primary: true,
              data: { url, fp: pick.fingerprint },
            });
        }
      }
      if ((c.state === "auth" || c.state === "notfound") && made && /github|gitlab/.test(c.host))
        body += btn("Deploy key", "key-page", { data: { url, kind: "deploy" } });
    }
    out += row(names.join(", ") || url, c && c.state !== "ok" ? `${url} — ${c.say}` : url, tone, body);
  }
  if (!origins.length) {
    if (!ctx.projects.length) out += `<p>No projects in the app yet. Add one, or continue.</p>`;
    else if (j.originsLooked) out += `<p>None of your projects has a git origin.</p>`;
  }
  if (origins.length) out += btn(j.gitTesting ? "Testing…" : "Test again", "git-test", { disabled: !!j.gitTesting });
  out += btn("Continue", "next", { primary: true });
  return out;
}

// Projects that can be cloned now: not set up here, with an origin, no
// folder found and no clone running.
export function cloneable(j: Journey, projects: Project[]): Project[] {
  return projects.filter(
    (p) => !(p.runsOn === j.alias && p.remoteRoot) && !!j.origins[p.root] && !j.found[p.root] && !j.jobs["clone:" + p.root]?.running,
  );
}

function projectsStep(j: Journey, ctx: ViewContext, now: number): string {
  let out = `<h3>Projects</h3><p>Each project gets its folder on ${esc(ctx.label)} inside ~/src. Worktrees follow: they are made next to it on the computer when a session needs one.</p>`;
  for (const p of ctx.projects) {
    const job = j.jobs["clone:" + p.root];
    const origin = j.origins[p.root];
    const found = j.found[p.root];
    const map = btn("Map a folder…", "map", { data: { root: p.root }, label: `Map a folder for ${p.name}` });
    let text: string;
    let tone: Tone;
    let body = "";
    if (job?.running) {
      text = job.step || "Cloning…";
      tone = "working";
      body = btn("Cancel", "cancel", { data: { job: "clone:" + p.root }, label: `Cancel the clone of ${p.name}` });
    } else if (p.runsOn === j.alias && p.remoteRoot) {
      text = p.remoteRoot;
      tone = "done";
    } else if (found) {
      text = `${found} is already there`;
      tone = "todo";
      body = btn("Use it", "use-folder", { primary: true, data: { root: p.root, path: found }, label: `Use ${found} for ${p.name}` });
    } else if (origin) {
      text = `→ ${guessFolder(p.root)}`;
      tone = "todo";
      body = btn("Clone", "clone", { primary: true, data: { root: p.root }, label: `Clone ${p.name}` }) + map;
    } else {
      text = "no origin — map an existing folder";
      tone = "todo";
      body = map;
    }
    if (j.projErr[p.root]) body += `<p class="rs-error">${esc(j.projErr[p.root])}</p>`;
    out += row(p.name, text, tone, body + jobPanel(job, now));
  }
  const n = cloneable(j, ctx.projects).length;
  if (n > 1) out += btn(`Clone all ${n}`, "clone-all");
  out += btn("Continue", "next", { primary: true });
  return out;
}

function toggle(id: string, text: string, on: boolean, o: { disabled?: boolean; note?: string } = {}): string {
  return (
    `<label class="rs-switch"><input type="checkbox" role="switch" id="${esc(id)}"${on ? " checked" : ""}${o.disabled ? " disabled" : ""}> ${esc(text)}</label>` +
    (o.note ? `<div class="rs-hint">${esc(o.note)}</div>` : "")
  );
}

function defaultStep(j: Journey, ctx: ViewContext): string {
  const isDefault = !!j.alias && ctx.defaultHost === j.alias;
  return (
    `<h3>Make it default</h3><p>From now on everything starts there. A project can still choose otherwise (its menu › Runs on).</p>` +
    toggle("rs-default", `New sessions run on ${ctx.label}`, isDefault, {
      note: isDefault || j.status?.ready ? undefined : "The computer is not ready yet.",
    }) +
    toggle("rs-queen-remote", "The Orchestrator runs there too", isDefault && !!ctx.queenRemote, {
      disabled: !isDefault,
      note: "It reaches this app over the same SSH connection.",
    }) +
    `<h4>What already runs on this computer</h4><p>Move everything takes your open sessions, the Orchestrator's conversations and the projects there, each conversation intact. It shows the plan first.</p>` +
    (isDefault ? btn("Move everything…", "move-everything") : "") +
    btn("Finish", "goto", { primary: true, data: { step: "done" } })
  );
}

function doneStep(j: Journey, ctx: ViewContext): string {
  const open = STEPS.slice(0, -1).filter(([id]) => stepDone(id, j, ctx.projects, ctx.defaultHost) === false);
  if (open.length)
    return (
      `<h3>Almost there</h3><p>${open.length} ${open.length === 1 ? "step" : "steps"} still open on ${esc(ctx.label)}.</p>` +
      open.map(([id, name]) => row(name, "", "todo", btn("Fix", "goto", { data: { step: id }, label: `Fix ${name}` }))).join("")
    );
  const took = j.readyAt ? ` From “Add computer” to ready: ${fmtDuration((j.readyAt - j.started) / 1000)}.` : "";
  return (
    `<h3>${esc(ctx.label)} is ready</h3><p>The SSH badge beside Chat · Terminal · Shell shows it.${esc(took)}</p>` +
    `<div class="rs-card"><h4>What changes now</h4>` +
    row("Everything runs there", `New sessions, the Orchestrator and its tools start on ${ctx.label}.`, "info") +
    row("This computer only shows it", "Chat, terminal and files come over one SSH connection.", "info") +
    row("Agents keep running", "Even when the app closes or the connection drops. The app reconnects to them when it is back.", "info") +
    `</div>` +
    btn("Done", "close", { primary: true })
  );
}

function stepBody(id: StepId, j: Journey, ctx: ViewContext): string {
  switch (id) {
    case "connect":
      return connectStep(j, ctx);
    case "machine":
      return machineStep(j, ctx);
    case "install":
      return installStep(j, ctx.now);
    case "signin":
      return signinStep(j, ctx);
    case "git":
      return gitStep(j, ctx, ctx.now);
    case "projects":
      return projectsStep(j, ctx, ctx.now);
    case "default":
      return defaultStep(j, ctx);
    case "done":
      return doneStep(j, ctx);
  }
}

export function sheet(j: Journey, ctx: ViewContext): string {
  const title = j.alias ? `Set up ${ctx.label}` : "New remote computer";
  working = [];
  const body = stepBody(j.step, j, ctx);
  const live = working.map((t) => `${t}: ${BADGE.working}.`).join(" ");
  const current = STEPS.findIndex(([id]) => id === j.step);
  const head = (i: number): string => {
    const [id, name] = STEPS[i]!;
    const done = stepDone(id, j, ctx.projects, ctx.defaultHost) === true;
    const disabled = !j.alias && id !== "connect";
    return `<button type="button" class="rs-step${i === current ? " rs-current" : ""}" data-act="goto" data-step="${id}"${disabled ? " disabled" : ""} aria-label="Step ${i + 1} of 8, ${name}${done ? ", done" : ""}">${i + 1} · ${esc(name)}${done ? ' <span class="rs-badge rs-done">Done</span>' : ""}${i === current ? ' <span class="rs-badge">Open</span>' : ""}</button>`;
  };
  let steps = "";
  for (let i = 0; i <= current; i++) steps += head(i);
  const ready = j.readyAt ? `<p class="rs-ready">Ready in ${fmtDuration((j.readyAt - j.started) / 1000)}</p>` : "";
  let after = "";
  for (let i = current + 1; i < STEPS.length; i++) after += head(i);
  return (
    `<div class="rs-sheet" role="dialog" aria-modal="true" aria-label="${esc(title)}">` +
    `<header class="rs-head"><h2>${esc(title)}</h2><button type="button" class="rs-btn" data-act="close">Close</button></header>` +
    ready +
    `<nav class="rs-steps">${steps}</nav><section class="rs-body" id="rs-step-${j.step}">${body}</section><nav class="rs-steps">${after}</nav>` +
    `<div class="rs-live sr-only" role="status" aria-live="polite">${esc(live)}</div></div>`
  );
}
