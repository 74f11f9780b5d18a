#!/usr/bin/env bash
# Runs zel-host-e2e once with the given environment and checks its outcome.
#
#   run_case.sh PROGRAM STATUS STDOUT_REGEX STDERR_REGEX [OPTION ...] [-- NAME=VALUE ...]
#
# STATUS is the expected exit status; STDOUT_REGEX must match a whole line of
# standard output and STDERR_REGEX must match somewhere in standard error
# (an empty regex checks nothing). The program runs with only the given
# variables (plus PATH and HOME), and with TMPDIR pointing at a fresh
# directory so that its scratch directory can be checked:
# on success it must have been removed, on failure it must still be there.
#
# Options:
#   --decode-package SCHEMA   ZEL_HOST_TEST_PACKAGE is set to a file in the
#                             temporary directory, and after the run the file
#                             must decode with `capnp decode SCHEMA Application`
#                             and show the "runtime-completion" binding.
#   --no-scratch-check        the run fails before the scratch directory is made.
set -euo pipefail

program=$1 status=$2 stdout_regex=$3 stderr_regex=$4
shift 4
decode_schema=""
scratch_check=1
while (($# > 0)) && [[ $1 != -- ]]; do
  case $1 in
    --decode-package) decode_schema=$2; shift 2 ;;
    --no-scratch-check) scratch_check=0; shift ;;
    *) echo "run_case: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${1:-} == -- ]] && shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
vars=("PATH=$PATH" "HOME=${HOME:-/}" "TMPDIR=$work/tmp" "NO_COLOR=1" "$@")
if [[ -n $decode_schema ]]; then
  vars+=("ZEL_HOST_TEST_PACKAGE=$work/app.zelpkg")
fi

set +e
env -i "${vars[@]}" "$program" >"$work/stdout" 2>"$work/stderr"
actual=$?
set -e

fail() {
  echo "run_case: $*" >&2
  echo "--- environment" >&2
  printf '  %s\n' "${vars[@]}" >&2
  echo "--- stdout (last 40 lines)" >&2
  tail -n 40 "$work/stdout" >&2
  echo "--- stderr" >&2
  cat "$work/stderr" >&2
  exit 1
}

[[ $actual -eq $status ]] || fail "exit status $actual, expected $status"
if [[ -n $stdout_regex ]] && ! grep -Eq -x -- "$stdout_regex" "$work/stdout"; then
  fail "no standard output line matches: $stdout_regex"
fi
if [[ -n $stderr_regex ]] && ! grep -Eq -- "$stderr_regex" "$work/stderr"; then
  fail "standard error does not match: $stderr_regex"
fi
if [[ $status -eq 0 && -s $work/stderr ]]; then
  fail "a successful run wrote to standard error"
fi

shopt -s nullglob
scratch=("$work"/tmp/zel-stack-host-e2e-*)
if ((scratch_check)); then
  if [[ $status -eq 0 && ${#scratch[@]} -ne 0 ]]; then
    fail "the scratch directory was not removed: ${scratch[*]}"
  fi
  if [[ $status -ne 0 && ${#scratch[@]} -ne 1 ]]; then
    fail "the scratch directory was not kept after the failure"
  fi
fi

if [[ -n $decode_schema ]]; then
  [[ -s $work/app.zelpkg ]] || fail "no package file was written"
  capnp decode --short "$decode_schema" Application <"$work/app.zelpkg" >"$work/decoded" 2>&1 ||
    fail "capnp decode failed: $(head -c 2000 "$work/decoded")"
  grep -q 'name = "runtime-completion"' "$work/decoded" ||
    fail "the decoded package has no runtime-completion binding"
fi
exit 0
