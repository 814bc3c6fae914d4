# Sourced by the package's test scripts: one line of TAP-like output a check.
# Needs $work, a folder of the script's own; counts failures in $failures.
failures=0

# check DESCRIPTION COMMAND...: runs COMMAND, shows its output when it fails.
check() {
  local what=$1
  shift
  if "$@" >"$work/output" 2>&1; then
    echo "ok - $what"
  else
    echo "not ok - $what"
    sed 's/^/    /' "$work/output"
    failures=$((failures + 1))
  fi
}

# Ends the script: its verdict and status.
finish_checks() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
