# shellcheck shell=bash
# Sourced by the shell tests (tests/scripts, tests/e2e): what they share about the commands they start.
#   . tests/support/script_env.sh; use_resolved_python <folder of the test's own>

# python3 on PATH may be a version manager's stand-in (pyenv's shim starts a dozen shells and
# helpers to pick the interpreter, half a second of processor time per call), and these tests and
# the scripts they run start python3 dozens of times. The interpreter it resolves to is linked as
# python3 in a folder put first on PATH: the same interpreter runs, without the stand-in's start.
use_resolved_python() {
  local exe
  exe=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || return 0
  [ -n "$exe" ] && [ "$exe" != "$(command -v python3)" ] || return 0
  mkdir -p "$1" && ln -sf "$exe" "$1/python3" && export PATH="$1:$PATH"
}
