#!/usr/bin/env bash
# The Windows sysroot's cache key, on machine states with and without the tools that
# name it: a fake dpkg-query answers from a state file, a fake apt-get "installs" into
# it. A key must never be computed from a version that could not be read.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
state="$tmp/installed"
export FAKE_DPKG_STATE=$state XDG_CACHE_HOME="$tmp/cache"

# dpkg-query -W -f=FORMAT PACKAGE: answers from "package version" lines.
cat > "$tmp/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
fmt="" pkg=""
for a in "$@"; do
    case $a in -W) ;; -f=*) fmt=${a#-f=} ;; -f) ;; *) pkg=$a ;; esac
done
line=$(grep -m1 "^$pkg " "$FAKE_DPKG_STATE" 2>/dev/null) || { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
version=${line#* }
case $fmt in
    *Status*) printf 'install ok installed' ;;
    *) printf '%s' "$version" ;;
esac
SH
# apt-get install ... PACKAGES: marks each package installed at version 1.0.
cat > "$tmp/bin/apt-get" <<'SH'
#!/usr/bin/env bash
[ "${1:-}" = update ] && exit 0
for a in "$@"; do
    case $a in -*|install) ;; *) grep -q "^$a " "$FAKE_DPKG_STATE" 2>/dev/null || echo "$a 1.0" >> "$FAKE_DPKG_STATE" ;; esac
done
SH
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"
export PATH="$tmp/bin:$PATH"

failures=0
check() { # check NAME COMMAND...: the command must succeed
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# shellcheck source=../../scripts/windows/common.sh
source "$root/scripts/windows/common.sh"
# The sudo prefix is not wanted here; the fake apt-get needs no root.
id() { if [ "${1:-}" = -u ]; then echo 0; else command id "$@"; fi; }

# 1. A machine with none of the tools: no key, no path, not ready, and a loud reason.
: > "$state"
no_key() { ! windows_sysroot_key >/dev/null 2>"$tmp/err" && grep -q 'cannot read the version' "$tmp/err"; }
check "no key without the tools (and the reason is printed)" no_key
check "no path without the tools" bash -c "! (source '$root/scripts/windows/common.sh'; windows_sysroot_path >/dev/null 2>&1)"
check "not ready without the tools" bash -c "! (source '$root/scripts/windows/common.sh'; windows_sysroot_ready)"
check "sysroot --path fails without the tools" bash -c "! '$root/scripts/windows/sysroot' --path >/dev/null 2>&1"

# 2. Every source package present but not the cross compiler: still no key.
: > "$state"
for entry in "${windows_sources[@]}" "${windows_test_sources[@]}"; do echo "${entry#*:} 2.0" >> "$state"; done
check "no key without the cross compiler" no_key

# 3. Installing the tools (what the sysroot script does first) gives a full key, the same
#    one a machine that had them all along computes.
: > "$state"
windows_install_tools >/dev/null 2>&1
key_after_install=$(windows_sysroot_key 2>/dev/null)
valid_key() { [[ $key_after_install =~ ^[0-9a-f]{12}$ ]]; }
check "the key after installing the tools is a full key" valid_key
sort -o "$state" "$state"
same_key() { [ "$(windows_sysroot_key)" = "$key_after_install" ]; }
check "the key does not depend on the order packages were installed" same_key
path_named() { [ "$(windows_sysroot_path)" = "$XDG_CACHE_HOME/velmor-windows/sysroot-$key_after_install" ]; }
check "the path is named by the key" path_named

# 4. Any version change moves the key.
sed -i 's/^libssh-dev .*/libssh-dev 9.9/' "$state"
key_moves() { [ "$(windows_sysroot_key)" != "$key_after_install" ]; }
check "a source version change moves the key" key_moves

[ $failures -eq 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
