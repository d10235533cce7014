# Shared by the call benchmarks (sourced): a kivoline whose verbose log is
# stamped with the time of each line, and a command's wall and processor
# time. The caller sets $build (the build directory) and $work (a scratch
# directory, holding the program under test) and keeps $line_pid for its
# exit trap.

# Lines stamped with the time they appear.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# Seconds between the first lines matching $2 and $3 of stamped file $1.
between() {
  awk -v a="$2" -v b="$3" '$0 ~ a && !s { s = $1 } $0 ~ b && s && !e { e = $1 } END { printf "%.2f", e - s }' "$1"
}

start_line() {  # NAME OPTIONS...: the line's log with -v, stamped, in line-NAME.log
  local name=$1
  shift
  "$build/line/kivoline" -v "$@" --link "$work/modem" > /dev/null 2> >(stamp > "$work/line-$name.log") &
  line_pid=$!
  for _ in $(seq 50); do [ -L "$work/modem" ] && return 0; sleep 0.1; done
  echo "kivoline did not start"; exit 1
}
end_line() {  # NAME
  wait "$line_pid" || true
  line_pid=
  sleep 0.2  # the stamped log's last lines
  grep -o 'summary: .*' "$work/line-$1.log" | head -1
}
# run NAME COMMAND...: runs it in $work, output in NAME.log; NAME.time gets
# its wall time and its processor time (user + system, in microseconds'
# resolution) as the kernel counted them.
run() {
  local name=$1
  shift
  (cd "$work" && python3 -c '
import os, sys, time
t = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 1); os.dup2(fd, 2)
    os.execvp(sys.argv[3], sys.argv[3:])
_, status, ru = os.wait4(pid, 0)
open(sys.argv[2], "w").write("%.3f %.6f %d\n" % (time.monotonic() - t, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status)))
' "$work/$name.log" "$work/$name.time" "$@")
}
