#!/usr/bin/env bash
# scripts/run started through sudo builds as the user who ran sudo and gives root's rights to the
# program alone; the user's own next start then builds in the same folder. A build folder that an
# earlier start left to root goes back to the user. cmake and the display are stand-ins that say
# who ran them; the checkout belongs to the user "nobody".
set -u
run=$1
[ "$(id -u)" = 0 ] || { echo "needs root: skipped"; exit 0; }
command -v setpriv >/dev/null || { echo "setpriv is not installed: skipped"; exit 0; }
user=65534
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/clone/scripts" "$work/bin"
cp "$run" "$(dirname "$run")/install-deps" "$work/clone/scripts/"
cat >"$work/clone/scripts/with-display" <<'EOF'
#!/bin/sh
exec "$@"
EOF
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
# Configuring writes build.ninja, building writes the program; each notes who ran it.
if [ "$1" = --build ]; then
  id -u >>build-release/built-by
  printf '#!/bin/sh\necho "program ran as $(id -u)"\n' >build-release/unearth
  chmod +x build-release/unearth
else
  mkdir -p build-release
  id -u >>build-release/configured-by
  : >build-release/build.ninja
fi
EOF
chmod +x "$work/clone/scripts/"* "$work/bin/cmake"
chown -R "$user:$user" "$work/clone"

failed=0
check() { if ! eval "$1"; then echo "failed: $1"; failed=1; fi; }

# sudo scripts/run
out=$(cd "$work/clone" && env SUDO_UID=$user SUDO_GID=$user SUDO_USER=nobody PATH="$work/bin:$PATH" scripts/run 2>&1)
check '[ "$out" = "program ran as 0" ] || { echo "$out"; false; }'
check '[ "$(cat "$work/clone/build-release/configured-by")" = $user ]'
check '[ "$(cat "$work/clone/build-release/built-by")" = $user ]'
check '[ -z "$(find "$work/clone/build-release" -not -uid $user)" ]'

# The user's own scripts/run afterwards: builds in the same folder, configured once.
out=$(cd "$work/clone" && setpriv --reuid=$user --regid=$user --clear-groups env HOME="$work" PATH="$work/bin:$PATH" \
      scripts/run 2>&1)
check '[ "$out" = "program ran as $user" ] || { echo "$out"; false; }'
check '[ "$(wc -l <"$work/clone/build-release/configured-by")" = 1 ]'
check '[ "$(wc -l <"$work/clone/build-release/built-by")" = 2 ]'

# A folder left to root by an earlier start goes back to the user.
touch "$work/clone/build-release/left-by-root"
out=$(cd "$work/clone" && env SUDO_UID=$user SUDO_GID=$user SUDO_USER=nobody PATH="$work/bin:$PATH" scripts/run 2>&1)
check '[ "$out" = "program ran as 0" ] || { echo "$out"; false; }'
check '[ -z "$(find "$work/clone/build-release" -not -uid $user)" ]'

# Root without sudo builds as root, as before.
rm -rf "$work/clone/build-release"
out=$(cd "$work/clone" && env -u SUDO_UID -u SUDO_GID PATH="$work/bin:$PATH" scripts/run 2>&1)
check '[ "$out" = "program ran as 0" ] || { echo "$out"; false; }'
check '[ "$(cat "$work/clone/build-release/built-by")" = 0 ]'
exit $failed
