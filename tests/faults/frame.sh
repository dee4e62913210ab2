# The frame of the fault-injection suite, sourced by run-suite (which sets
# repo, build, instance, plugin, shutdown_comment, sim_bin, service_bin and
# keep first): per-scenario state and clean-up, calls into bmc-sim and the
# plug-in endpoint, timeline queries, the set-up every scenario starts from
# and the checks every scenario ends with.
# shellcheck shell=bash

# ---- per-scenario state ----
root=""
sim_pid=""
service_pid=""
problems=()
notes=()
service_status="" # exit status once thermal-guard has ended
monitor_from=""   # controller time of the first sensor reading after the settings post
service_env=()    # extra environment for thermal-guard (VAR=value ...)
service_nofile="" # open-file limit for thermal-guard; empty: inherited
service_out=""    # where thermal-guard's stdout and stderr go; empty: the log file
peak_kib=0        # the largest peak resident set (VmHWM) seen of a thermal-guard process
base_kib=0        # its resident set once it monitors, before any fault
comments_held=0   # 1: a held comment is expected to have reached the controller unanswered
shutdowns_expected=1 # shutdown sequences (comment and ForceOff requests) expected

stop_process() { # pid
  local pid=$1 i
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
teardown() {
  stop_process "$service_pid"
  stop_process "$sim_pid"
  service_pid=""
  sim_pid=""
  [[ -n "$root" ]] && mountpoint -q "$root/mnt/storage" && umount "$root/mnt/storage"
  if [[ -n "$root" && "$keep" != 1 ]]; then rm -rf "$root"; fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

problem() { problems+=("$*"); }
sim() { "$sim_bin" ctl "$root" "$@" >/dev/null; }
sim_time() { "$sim_bin" ctl "$root" show | sed -n 's/^ok t=\([0-9.]*\) .*/\1/p'; }
socket() { printf '%s' "$root/run/sdk/apache/$instance/http.socket"; }
endpoint() { # path [curl args...]
  local path=$1
  shift
  curl -sS --max-time 5 --unix-socket "$(socket)" "http://localhost$plugin$path" "$@"
}
plugin_status() { endpoint /status 2>/dev/null | sed -n 's/.*"PluginStatus":"\(.*\)"}.*/\1/p'; }

# True while thermal-guard runs; records its exit status once it is gone.
service_running() {
  [[ -n "$service_pid" ]] || return 1
  if kill -0 "$service_pid" 2>/dev/null; then return 0; fi
  local status=0
  wait "$service_pid" || status=$?
  service_pid=""
  service_status=$status
  return 1
}

wait_until() { # seconds, command... ; false on timeout or when the service ended
  local limit=$1 i
  shift
  for i in $(seq $((limit * 10))); do
    if "$@"; then return 0; fi
    service_running || return 1
    sleep 0.1
  done
  return 1
}

# Timeline queries: entries after a controller time.
timeline() { printf '%s' "$root/timeline.jsonl"; }
first_time_after() { # since, kind, text-pattern (awk regex) -> time or nothing
  awk -v since="$1" -v kind="\"kind\":\"$2\"" -v pat="$3" -F'"t":' '
    index($0, kind) && $0 ~ pat { split($2, a, ","); if (a[1] + 0 > since + 0) { print a[1]; exit } }' \
    "$(timeline)"
}
count_after() { # since, kind, text-pattern
  awk -v since="$1" -v kind="\"kind\":\"$2\"" -v pat="$3" -F'"t":' '
    index($0, kind) && $0 ~ pat { split($2, a, ","); if (a[1] + 0 > since + 0) n++ } END { print n + 0 }' \
    "$(timeline)"
}
sse_requests_after() { count_after "$1" request '"target":"/redfish/v1/SSE'; }
sensor_read_after() { [[ -n "$(first_time_after "$1" request 'Sensors/CPU[0-9]+Temp"')" ]]; }
sim_note_after() { [[ -n "$(first_time_after "$1" "$2" "$3")" ]]; }

# ---- the common frame of every scenario ----
setup() { # extra bmc-sim flags...
  setup_sim "$@" && start_service && post_settings
}

setup_sim() { # extra bmc-sim flags...
  root=$(mktemp -d "${TMPDIR:-/tmp}/thermal-guard-faults.XXXXXX")
  problems=()
  notes=()
  service_status=""
  if ((small_storage)); then
    mkdir -p "$root/mnt/storage"
    mount -t tmpfs -o size=64k,mode=0755 tmpfs "$root/mnt/storage" 2>/dev/null ||
      { skipped="cannot mount a small tmpfs (needs root)"; return 1; }
  fi
  "$sim_bin" run "$root" --instance "$instance" --event-period 1 "$@" >"$root/bmc-sim.log" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 100); do [[ -S "$root/run/bmc-sim.ctl" ]] && break; sleep 0.1; done
  [[ -S "$root/run/bmc-sim.ctl" ]] || { problem "bmc-sim did not start"; return 1; }
}

# Sanitizer reports go to files of their own when the output is not the log.
launch_service() {
  local out=${service_out:-$root/thermal-guard.log} asan=$ASAN_OPTIONS ubsan=$UBSAN_OPTIONS
  if [[ -n "$service_out" ]]; then
    asan+=":log_path=$root/sanitizer"
    ubsan+=":log_path=$root/sanitizer"
  fi
  (
    [[ -z "$service_nofile" ]] || ulimit -n "$service_nofile" || exit 126
    exec env ASAN_OPTIONS="$asan" UBSAN_OPTIONS="$ubsan" "${service_env[@]}" \
      THERMAL_GUARD_ROOT="$root" THERMAL_GUARD_CA_FILE="$root/ca.pem" \
      "$service_bin" "$instance" >>"$out" 2>&1
  ) &
  service_pid=$!
  service_status=""
}

# Keeps the largest peak resident set of thermal-guard process $1 seen so far.
record_peak() { # pid
  local kib
  kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [[ -n "$kib" ]] && ((kib > peak_kib)) && peak_kib=$kib
  return 0
}

start_service() {
  launch_service
  endpoint_up() { test -S "$(socket)" && [[ -n "$(plugin_status)" ]]; }
  wait_until 20 endpoint_up || { problem "the plug-in endpoint did not come up${service_status:+ (thermal-guard ended with status $service_status)}"; return 1; }
}

# Hysteresis 2 s, taken by the service at its next sensor read.
post_settings() {
  local posted_at reply
  posted_at=$(sim_time)
  reply=$(endpoint /config -X POST -d '{"ThermalPlugin":{"Hysteresis":"2"}}' -w ' HTTP %{http_code}' 2>&1)
  [[ "$reply" == *"HTTP 2"?? ]] || { problem "posting Hysteresis 2 answered: $reply"; return 1; }
  # The service takes new settings at its next CPU sensor event and
  # announces them with a lifecycle-log comment before it reads. A read seen
  # before that comment may come from an event taken before the post, so the
  # scenario starts once the comment and a read after it reached the
  # controller: a fault set later never meets the announcement.
  local announced
  announced_after() { sim_note_after "$posted_at" comment .; }
  wait_until 20 announced_after ||
    { problem "the new settings were not announced with a comment"; return 1; }
  announced=$(first_time_after "$posted_at" comment .)
  wait_until 20 sensor_read_after "$announced" ||
    { problem "no sensor read after the settings were posted"; return 1; }
  settings_before=$(endpoint /config 2>&1)
  [[ "$settings_before" == *'"Hysteresis":"2"'* ]] ||
    { problem "GET /config right after the post does not hold Hysteresis 2: $settings_before"; return 1; }
  monitor_from=$(first_time_after "$posted_at" request 'Sensors/CPU[0-9]+Temp"')
  ((base_kib > 0)) || base_kib=$(awk '/^VmRSS:/ { print $2 }' \
    "/proc/${service_proc:-$service_pid}/status" 2>/dev/null || echo 0)
  fault_start=$(sim_time)
  return 0
}

# After the fault was cleared at controller time $1: alive, settings, no
# power-off while cool, then heat CPU 1 and wait for comment + ForceOff.
verify_after_fault() { # cleared-at, reset-timeout-seconds
  local cleared=$1 limit=$2
  sim set cpu1 96
  service_running || { problem "thermal-guard ended during the fault (status $service_status)"; return; }
  local early
  early=$(count_after "$fault_start" reset 'ForceOff')
  ((early == 0)) || problem "$early power-off(s) while the CPUs were cool"
  local settings_after
  settings_after=$(endpoint /config 2>&1)
  [[ "$settings_after" == "$settings_before" ]] ||
    problem "settings changed: before $settings_before, after $settings_after"

  await_shutdown "$cleared" "$limit"
}

# CPU 1 was heated at controller time $1: wait up to $2 s for the ForceOff
# reset, then check that the lifecycle-log comment came first and that both
# reached the controller exactly once since the fault started (a second one
# before the host is back on is an action sent twice). Sets recovery and
# reset_at; false when no reset came.
await_shutdown() { # heated-at, seconds
  local heated=$1 limit=$2
  reset_at=""
  reset_seen() { sim_note_after "$heated" reset 'ForceOff'; }
  if ! wait_until "$limit" reset_seen; then
    service_running || { problem "thermal-guard ended after the fault (status $service_status)"; return 1; }
    problem "no ForceOff within ${limit}s of the CPU running hot (plugin status: $(plugin_status))"
    return 1
  fi
  local comment_at
  reset_at=$(first_time_after "$heated" reset 'ForceOff')
  comment_at=$(first_time_after "$heated" request "\"target\":\"$comment_path\"")
  if [[ -z "$comment_at" ]] || awk -v c="$comment_at" -v r="$reset_at" 'BEGIN { exit !(c > r) }'; then
    problem "no lifecycle-log comment \"$shutdown_comment\" before the ForceOff"
  fi
  recovery=$(awk -v c="$heated" -v r="$reset_at" 'BEGIN { printf "%.1f", r - c }')
  # A resent action follows its first sending at once; the host is back on
  # only after 5 s and the service waits 30 s after a power-off.
  sleep 1.5
  service_running || problem "thermal-guard ended after the power-off (status $service_status)"
  local now resets comments posted commented
  now=$(sim_time)
  resets=$(count_between "$fault_start" "$now" reset 'ForceOff')
  comments=$(count_between "$fault_start" "$now" comment "$shutdown_comment")
  # Requests from the heating on; other comments (monitoring started) are
  # carried out and noted, so they are taken off.
  posted=$(count_between "$heated" "$now" request "\"target\":\"$reset_path\"")
  commented=$(($(count_between "$heated" "$now" request "\"target\":\"$comment_path\"") -
    $(count_between "$heated" "$now" comment .) + $(count_between "$heated" "$now" comment "$shutdown_comment")))
  ((resets == 1)) || problem "$resets ForceOff resets powered the host off, not exactly one"
  ((posted == shutdowns_expected)) ||
    problem "$posted ForceOff requests reached the controller, not $shutdowns_expected"
  ((commented == shutdowns_expected)) ||
    problem "$commented shutdown comment requests reached the controller, not $shutdowns_expected"
  ((comments == shutdowns_expected - comments_held)) ||
    problem "$comments shutdown comments \"$shutdown_comment\" were carried out, not $((shutdowns_expected - comments_held))"
  return 0
}

# The longest time without a reading of each CPU (a GET of its CPUnTemp
# sensor in the controller timeline, whatever its answer, held ones too)
# while monitoring: from its first reading at or after $monitor_from to the
# first power-off by a ForceOff after that, or to controller time $1. Prints
# "cpu gap from to" per CPU read, nothing when nothing was read.
longest_read_gap() { # end
  [[ -n "$monitor_from" ]] || return 0
  awk -v from="$monitor_from" -v end="$1" -F'"t":' '
    { split($2, a, ","); t = a[1] + 0 }
    t < from + 0 { next }
    index($0, "\"kind\":\"reset\"") && /ForceOff/ && n { stop = t; exit }
    index($0, "\"kind\":\"request\"") && /"method":"GET"/ && match($0, /Sensors\/CPU[0-9]+Temp"/) {
      cpu = substr($0, RSTART + 11, RLENGTH - 16)
      if (cpu in last) {
        if (t - last[cpu] > gap[cpu]) { gap[cpu] = t - last[cpu]; gf[cpu] = last[cpu]; gt[cpu] = t }
      } else { order[++n] = cpu; gap[cpu] = 0; gf[cpu] = t; gt[cpu] = t }
      last[cpu] = t
    }
    END {
      if (stop == "") stop = end + 0
      for (i = 1; i <= n; i++) {
        c = order[i]
        if (stop - last[c] > gap[c]) { gap[c] = stop - last[c]; gf[c] = last[c]; gt[c] = stop }
        printf "%s %.1f %.3f %.3f\n", c, gap[c], gf[c], gt[c]
      }
    }' "$(timeline)"
}

sanitizer_check() {
  local f
  for f in "$root/thermal-guard.log" "$root"/sanitizer.*; do
    [[ -f "$f" ]] || continue
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$f" 2>/dev/null; then
      problem "sanitizer report in ${f##*/}: $(grep -m1 -E 'Sanitizer|runtime error:' "$f")"
    fi
  done
}

# Entries of a kind matching a pattern with since < t <= until.
count_between() { # since, until, kind, text-pattern
  awk -v a="$1" -v b="$2" -v kind="\"kind\":\"$3\"" -v pat="$4" -F'"t":' '
    index($0, kind) && $0 ~ pat { split($2, x, ","); if (x[1] + 0 > a + 0 && x[1] + 0 <= b + 0) n++ }
    END { print n + 0 }' "$(timeline)"
}
# A window that starts where connections were cut: a request being answered
# at that moment may still be recorded just after, so it begins 0.1 s later.
after_cut() { awk -v t="$1" 'BEGIN { print t + 0.1 }'; }
sim_counter() { "$sim_bin" ctl "$root" show | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }

# The name the service owns on the system bus, as busctl sees it.
bus_address() { printf 'unix:path=%s' "$root/run/dbus/system_bus_socket"; }
bus_name_owned() {
  busctl --address="$(bus_address)" status "com.orlo.kovra.Plugin1.p$instance" >/dev/null 2>&1
}
# The service's object answers under its name.
bus_object_answers() {
  busctl --address="$(bus_address)" call "com.orlo.kovra.Plugin1.p$instance" \
    /com/orlo/kovra/Plugin1 org.freedesktop.DBus.Introspectable Introspect >/dev/null 2>&1
}
# The bus daemon itself answers.
bus_daemon_answers() {
  busctl --address="$(bus_address)" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetId >/dev/null 2>&1
}
