// The features each feature may import from, which is also the one allowed
// direction between two features: a feature that names another here may
// import from it, and the other may then not import back, directly or
// through others. A new feature gets an entry (empty when it imports from no
// other). web/test/layout.test.ts holds the tree to this: an import of a
// feature not named, a name not imported and a cycle of names all fail.
export const USES: Readonly<Record<string, readonly string[]>> = {
  access: ["account_scope", "agent_pane", "agent_view", "attach", "terminals"],
  account_scope: [],
  agent_pane: ["agent_view", "chat_files", "stop_gate"],
  agent_view: [],
  answer_page: ["conversation"],
  attach: [],
  bus: ["agent_view", "bus_coord", "companion", "conversation", "log", "sessions", "tasks", "terminals"],
  bus_coord: ["project"],
  change_trace: ["account_scope", "desktop", "tasks"],
  chat_files: [],
  cloud: ["access", "companion", "members", "signin", "tasks"],
  cloud_runs: ["account_scope", "companion", "remote_setup", "tasks"],
  code: ["companion"],
  companion: [],
  context: ["orchestrator", "terminals"],
  conversation: ["terminals"],
  desktop: [],
  docs: ["desktop", "knowledge", "sessions", "tasks"],
  drops: ["agent_pane", "sessions", "terminals"],
  evidence: ["companion", "desktop", "plugins", "support"],
  git: ["code", "desktop"],
  host_hygiene: ["bus", "sessions", "terminals"],
  hotspot_hints: ["access", "git", "tasks"],
  hygiene: ["companion", "terminals"],
  intel: ["account_scope", "docs", "knowledge", "plugins", "policy_layers", "tasks"],
  knowledge: ["companion"],
  lifecycle: ["sessions"],
  log: ["agent_view", "sessions"],
  media: ["conversation", "terminals"],
  members: ["account_scope"],
  needs_you: ["agent_view", "policy_layers", "tasks"],
  orchestrator: ["access", "agent_pane", "agent_view", "bus", "cloud", "conversation", "desktop", "docs", "intel", "knowledge", "log", "pipelines", "presence", "remote_move", "sessions", "tasks", "terminals"],
  pipelines: ["agent_view", "log", "sessions"],
  plugins: ["companion"],
  policy_layers: [],
  pr_review: ["desktop", "docs", "pipelines", "project", "tasks"],
  presence: ["sessions"],
  project: [],
  qv_session: ["companion"],
  remote_move: ["agent_view", "sessions"],
  remote_setup: ["account_scope", "remote_move", "terminals"],
  replay: ["sessions"],
  review: ["agent_pane", "agent_view", "code", "conversation", "sessions"],
  rewind: ["agent_pane", "conversation", "sessions", "terminals"],
  roles: [],
  search: ["code"],
  secret_request: [],
  session_metrics: ["sessions"],
  sessions: ["access", "agent_pane", "agent_view", "attach", "chat_files", "conversation", "project", "side_chat", "stop_gate", "terminals"],
  side_chat: ["terminals"],
  signin: [],
  stop_gate: [],
  stop_sharing: ["orchestrator", "tasks", "terminals"],
  support: ["companion", "desktop"],
  tasks: ["access", "account_scope", "agent_pane", "chat_files", "companion", "log", "sessions"],
  team_chat: ["access", "bus", "presence", "sessions", "signin", "stop_sharing", "tasks"],
  team_stop: ["account_scope", "sessions", "stop_gate", "tasks"],
  terminals: [],
  updates: ["support"],
};

// Imports that still run against that direction, each closing a cycle
// between features. They are to be turned round (the shared piece moved
// down to a feature both use, or the call inverted through a registry the
// lower feature offers) and their entries removed: the list only shrinks.
// The layout test fails on an entry whose import is gone or that closes no
// cycle any more.
export const AGAINST: Readonly<Record<string, readonly string[]>> = {
  pipelines: ["orchestrator"],
};
