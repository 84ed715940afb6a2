#!/usr/bin/env bash
# The demo's settings folder is private to the user that runs Kestrel: no other user can
# replace Kestrel.ini (by a symlink, say) or read it.
set -euo pipefail
script=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-demo-settings-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
config=$(umask 000 && TMPDIR=$tmp "$script" 10.9.8.7)
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $config == "$tmp"/kestrel-demo.* ]] || fail "folder $config not in TMPDIR"
ini="$config/Video Storage/Application/Kestrel.ini"
grep -qx 'last_ip=10.9.8.7' "$ini" || fail "no address in $ini"
while IFS= read -r -d '' path; do
    [[ $(stat -c %u "$path") == "$(id -u)" ]] || fail "$path belongs to someone else"
    mode=$(stat -c %a "$path")
    (( (8#$mode & 8#077) == 0 )) || fail "$path has mode $mode"
done < <(find "$config" -print0)
echo "demo settings folder private: ok"
