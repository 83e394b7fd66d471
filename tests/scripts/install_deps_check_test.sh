#!/usr/bin/env bash
# The install step's guard: the list as committed passes, and a name that no Debian archive
# offers (a made-up one, or kubectl, which bookworm ships as kubernetes-client) fails with one
# line naming it.
set -uo pipefail
script="$(dirname "$0")/../../scripts/install-deps"
fail() { echo "FAIL: $*"; exit 1; }

out=$("$script" --check 2>&1) || fail "the committed list fails its check: $out"

for name in vorna-no-such-package-$$ kubectl; do
  out=$(INSTALL_DEPS_EXTRA="$name" "$script" --check 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "--check with '$name' ended $status, not 1: $out"
  grep -qx "install-deps: package '$name' is not offered by the configured Debian sources" \
    <<<"$out" || fail "--check with '$name' did not name it: $out"
  [ "$(grep -c "^install-deps: package '" <<<"$out")" -eq 1 ] ||
    fail "--check with '$name' named other packages too: $out"
done
echo "install-deps --check: ok"
