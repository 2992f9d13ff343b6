#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl's shell completion as the shells offer it: the scripts `velmoractl completion bash`
# and `velmoractl completion zsh` write are loaded and asked, for one command line at a time,
# what they complete. The subcommands must be those --help lists, and every device command
# offered for `send` must pass velmoractl's own vocabulary check.
set -euo pipefail

ctl=${VELMORA_BUILD_DIR:?}/bin/velmoractl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$ctl" completion bash >"$work/velmoractl.bash"
"$ctl" completion zsh >"$work/_velmoractl"
failures=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# The bash completions of a command line whose last word is being typed, one per line.
bash_offers() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           _velmoractl; printf "%s\n" "${COMPREPLY[@]}"' bash "$work/velmoractl.bash" "$@"
}

# The same for zsh, with the completion system's functions replaced by ones that print what
# they are given.
zsh_offers() {
  zsh -f -c '_describe() { local e; for e in ${(P)4}; do print -r -- ${e%%:*}; done }
             compadd() { [[ $1 == -a ]] && print -rl -- ${(P)2} }
             _files() { print -r -- "(files)" }
             words=("$@"); CURRENT=${#words}; source "$0"' "$work/_velmoractl" "$@"
}

offers() {  # offers SHELL EXPECTED WORD... : EXPECTED (one per line) is among the completions
  local shell=$1 expected=$2
  shift 2
  local got
  got=$("${shell}_offers" velmoractl "$@")
  local word
  while IFS= read -r word; do
    grep -qxF -- "$word" <<<"$got" || { echo "     $shell: '$word' not offered for: $*"; echo "$got" | head -20 | sed 's/^/       /'; return 1; }
  done <<<"$expected"
}

lacks() {  # lacks SHELL UNEXPECTED WORD...
  local shell=$1 unexpected=$2
  shift 2
  ! "${shell}_offers" velmoractl "$@" | grep -qxF -- "$unexpected"
}

check "bash: the script parses" bash -n "$work/velmoractl.bash"
listed=$("$ctl" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
check "--help lists subcommands" test -n "$listed"

shells=(bash)
if command -v zsh >/dev/null; then
  check "zsh: the script parses" zsh -n "$work/_velmoractl"
  shells+=(zsh)
else
  echo "SKIP zsh is not installed: only the bash script is exercised"
fi

for shell in "${shells[@]}"; do
  # What is offered, and where: a table of command lines (the last word being typed).
  check "$shell: every subcommand --help lists" offers "$shell" "$listed" ""
  check "$shell: hidden subcommands are not offered" lacks "$shell" completion ""
  check "$shell: the subcommands of snapshot" offers "$shell" $'save\nlist\nshow\napply' snapshot ""
  check "$shell: the subcommands of wall, after a flag" offers "$shell" $'status\nrestore\nshow\nreset' wall -h ""
  check "$shell: the options of snapshot save" offers "$shell" $'--group\n--name\n--replace\n--json' snapshot save --
  check "$shell: the options of serve" offers "$shell" $'--osc-allow\n--token-file\n--watch-interval' serve --
  check "$shell: an option's value is not taken for a subcommand" lacks "$shell" scan serve --http ""
done

check "bash: a prefix narrows the subcommands" test "$(bash_offers velmoractl sn)" = snapshot
check "bash: a prefix narrows the options" test "$(bash_offers velmoractl serve --osc-a)" = --osc-allow
touch "$work/token-file-here"
check "bash: an option's value completes a file name" \
  test "$(cd "$work" && bash_offers velmoractl serve --token-file token-)" = token-file-here

# The device commands for send and query: each one passes velmoractl's own check.
lines=$(bash_offers velmoractl send 10.0.0.21 "")
count=$(grep -c . <<<"$lines" || true)
check "bash: send offers the device vocabulary ($count commands)" test "$count" -ge 20
bad=0
while IFS= read -r quoted; do
  line=${quoted#\'}
  line=${line%\'}
  "$ctl" invoke check_device_command "{\"cmdJson\":$(jq -Rn --arg l "$line" '$l')}" >/dev/null || {
    echo "     refused: $line"
    bad=1
  }
done <<<"$lines"
check "bash: every offered device command is one velmoractl accepts" test "$bad" = 0
check "bash: a typed prefix narrows the device commands" \
  test "$(bash_offers velmoractl query 10.0.0.21 "'{\"cmd\":\"SET_GAM")" = "'{\"cmd\":\"SET_GAMMA\"}'"
check "bash: the address is not completed as a device command" lacks bash "'{\"cmd\":\"PLAY\"}'" send ""
if [[ " ${shells[*]} " == *" zsh "* ]]; then
  check "zsh: send offers the device commands" offers zsh '{"cmd":"SET_GAMMA"}' send 10.0.0.21 ""
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
