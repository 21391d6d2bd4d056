#!/usr/bin/env bash
# Builds and runs the benchmarks; prints their figures.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
"$here/scripts/build.sh" ondrel-workspace minimal_webkit xterm_ceiling setup_job_flood attach_plan_bench update_keep_bench health_bench git_overview_bench mcp_bench transcript_bench transcript_stream_bench access_bench keeper_bench acp_events_bench stream_events_bench acp_terminal_bench ondrel_standin records_bench queen_usage_bench worktrees_bench bus_bench rewind_bench code_editor_bench overlap_bench knowledge_bench chat_files_bench team_stop_bench docs_bench lsp_bench gateway_bench
"$build/attach_plan_bench" "$build/standins/ondrel/ondrel"
"$build/update_keep_bench" 150 5
"$build/health_bench" "$build/standins/ondrel/ondrel"
"$build/git_overview_bench"
"$build/mcp_bench"
"$build/overlap_bench"
"$build/transcript_bench"
"$build/transcript_stream_bench"
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "$0"' "$build/access_bench"
"$build/keeper_bench"
"$build/gateway_bench" "$build/ondrel-workspace"
"$build/worktrees_bench"
"$build/bus_bench"
"$build/knowledge_bench"
"$build/docs_bench"
"$build/chat_files_bench"
"$build/acp_events_bench" "$here"
"$build/stream_events_bench"
"$build/acp_terminal_bench" "$build"
"$build/records_bench"
"$build/rewind_bench"
(cd "$here/web" && npx vite-node ../bench/orchestrator_tools.ts)
(cd "$here/web" && npx vite-node ../bench/tasks_page.ts)
"$build/queen_usage_bench"
"$build/code_editor_bench"
"$build/lsp_bench"
(cd "$here/web" && npx vite-node ../bench/code_filter.ts)
"$build/team_stop_bench"
(cd "$here/web" && npx vite-node ../bench/team_chat.ts)
(cd "$here/web" && npx vite-node ../bench/review_diff.ts)
(cd "$here/web" && npx vite-node ../bench/pr_review_paint.ts)
[ "$(id -u)" -ne 0 ] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
numfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$numfile")"
python3 "$here/bench/start_bundle.py" "$here/web/dist"
python3 "$here/bench/startup.py" "$build/ondrel-workspace" "$build/minimal_webkit"
python3 "$here/bench/ipc.py" "$build/ondrel-workspace"
python3 "$here/bench/terminal.py" "$build/ondrel-workspace" "$build/xterm_ceiling" "$here/web"
python3 "$here/bench/hidden_output.py" "$build/ondrel-workspace"
python3 "$here/bench/reattach_page.py" "$build/ondrel-workspace"
python3 "$here/bench/boot_kept.py" "$build/ondrel-workspace"
python3 "$here/bench/printing_memory.py" "$build/ondrel-workspace"
python3 "$here/bench/many_sessions.py" "$build/ondrel-workspace"
python3 "$here/bench/session_memory.py" "$build/ondrel-workspace"
python3 "$here/bench/hooks.py" "$build/ondrel-workspace"
"$build/setup_job_flood"
python3 "$here/bench/claude_start.py" "$build/ondrel-workspace"
python3 "$here/bench/git_tab.py" "$build/ondrel-workspace"
python3 "$here/bench/review_panel.py" "$build/ondrel-workspace"
