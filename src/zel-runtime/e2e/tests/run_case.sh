#!/usr/bin/env bash
# Runs zel-host-e2e once with the given environment and checks its outcome.
#
#   run_case.sh PROGRAM STATUS [OPTION ...] [-- NAME=VALUE ...]
#
# STATUS is the expected exit status. The program runs with only the given
# variables (plus PATH and HOME), and with TMPDIR pointing at a fresh directory
# so that its scratch directory can be checked: on success it must have been
# removed, on failure it must still be there.
#
# Options:
#   --stdout REGEX            a whole line of standard output must match
#                             (repeatable)
#   --stderr REGEX            standard error must match somewhere (repeatable)
#   --decode-package SCHEMA   ZEL_HOST_TEST_PACKAGE is set to a file in the
#                             temporary directory; after the run the file must
#                             decode with `capnp decode SCHEMA Application` and
#                             show the "runtime-completion" binding
#   --no-scratch-check        the run stops before the scratch directory exists
#   --address-space-mb N      the program may map at most N MiB (ulimit -v)
#   --plant-scratch KIND      before the program starts, its scratch path is
#                             taken by a link to another directory (link) or by
#                             a directory of another user (foreign, needs root;
#                             the case is skipped with status 77 otherwise);
#                             nothing may be written into either
set -euo pipefail

program=$1 status=$2
shift 2
stdout_regexes=()
stderr_regexes=()
decode_schema=""
scratch_check=1
plant=""
address_space_kb=unlimited
while (($# > 0)) && [[ $1 != -- ]]; do
  case $1 in
    --stdout) stdout_regexes+=("$2"); shift 2 ;;
    --stderr) stderr_regexes+=("$2"); shift 2 ;;
    --decode-package) decode_schema=$2; shift 2 ;;
    --no-scratch-check) scratch_check=0; shift ;;
    --plant-scratch) plant=$2; shift 2 ;;
    --address-space-mb) address_space_kb=$(($2 * 1024)); shift 2 ;;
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

launcher=()
if [[ -n $plant ]]; then
  if [[ $plant == foreign && $(id -u) -ne 0 ]]; then
    echo "run_case: --plant-scratch foreign needs root" >&2
    exit 77
  fi
  mkdir "$work/elsewhere"
  # The shell plants the path for its own process id, then becomes the program.
  launcher=(bash -c '
    scratch="$TMPDIR/zel-stack-host-e2e-$$"
    case $1 in
      link) ln -s "$2" "$scratch" ;;
      foreign) mkdir "$scratch" && chown 65534 "$scratch" ;;
    esac
    shift 2
    exec "$@"' plant "$plant" "$work/elsewhere")
fi

set +e
(
  ulimit -v "$address_space_kb"
  exec env -i "${vars[@]}" "${launcher[@]}" "$program"
) >"$work/stdout" 2>"$work/stderr"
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
for regex in "${stdout_regexes[@]}"; do
  grep -Eq -x -- "$regex" "$work/stdout" || fail "no standard output line matches: $regex"
done
for regex in "${stderr_regexes[@]}"; do
  grep -Eq -- "$regex" "$work/stderr" || fail "standard error does not match: $regex"
done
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

if [[ -n $plant ]]; then
  planted=("$work"/elsewhere/* "$work"/tmp/zel-stack-host-e2e-*/*)
  ((${#planted[@]} == 0)) || fail "files were written through the planted path: ${planted[*]}"
fi

if [[ -n $decode_schema ]]; then
  [[ -s $work/app.zelpkg ]] || fail "no package file was written"
  capnp decode --short "$decode_schema" Application <"$work/app.zelpkg" >"$work/decoded" 2>&1 ||
    fail "capnp decode failed: $(head -c 2000 "$work/decoded")"
  grep -q 'name = "runtime-completion"' "$work/decoded" ||
    fail "the decoded package has no runtime-completion binding"
fi
exit 0
