# Shared by the scripts in scripts/windows: versions, paths and the cross tools.
# shellcheck shell=bash

# The Debian source packages the sysroot is built from, and the binary package whose
# installed version names the source version to take (the Linux build's own).
windows_sources=(
    "qt6-base:qt6-base-dev"
    "openssl:libssl-dev"
    "libssh:libssh-dev"
    "argon2:libargon2-dev"
    "utf8proc:libutf8proc-dev"
    "qcoro:qcoro-qt6-dev"
    "googletest:googletest"
    "nlohmann-json3:nlohmann-json3-dev"
)
# Libraries only the tests use. Their versions are not part of the sysroot's key; a
# change of one is picked up by deleting its stamp (<sysroot>/.stamps/<name>).
windows_test_sources=(
    "cpp-httplib:libcpp-httplib-dev"
)
# Bumped whenever the recipe in scripts/windows/sysroot changes what it builds.
windows_recipe=1

windows_cache_root() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/velmor-windows"; }
# The project's Wine prefix, and Wine's server for it.
windows_wine_prefix() { echo "${WINEPREFIX:-$(windows_cache_root)/wine-prefix}"; }
windows_wineserver() { command -v wineserver || echo /usr/lib/wine/wineserver; }

# The source version of one package, from the installed binary package.
windows_source_version() {
    local entry
    for entry in "${windows_sources[@]}" "${windows_test_sources[@]}"; do
        if [ "${entry%%:*}" = "$1" ]; then
            local v
            v=$(dpkg-query -W -f='${source:Version}' "${entry#*:}" 2>/dev/null) || v=""
            if [ -z "$v" ]; then
                echo "windows: cannot read the version of ${entry#*:} (is it installed?)" >&2
                return 1
            fi
            echo "$v"
            return 0
        fi
    done
    echo "unknown source package $1" >&2
    return 1
}

# The sysroot's key: a hash of the recipe, every source version and the cross
# compiler's version. Fails (prints nothing, returns 1) when any version cannot be
# read, so that a machine without the tools never names a sysroot by a partial key.
windows_sysroot_key() {
    local entry v key="recipe=$windows_recipe"
    for entry in "${windows_sources[@]}"; do
        v=$(windows_source_version "${entry%%:*}") || return 1
        key+=" ${entry%%:*}=$v"
    done
    v=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null) || v=""
    if [ -z "$v" ]; then
        echo "windows: cannot read the version of g++-mingw-w64-x86-64-posix (is it installed?)" >&2
        return 1
    fi
    key+=" gcc=$v"
    echo "$key" | sha256sum | cut -c1-12
}

# The sysroot's folder; fails like windows_sysroot_key.
windows_sysroot_path() {
    local key
    key=$(windows_sysroot_key) || return 1
    echo "$(windows_cache_root)/sysroot-$key"
}

# True when a complete sysroot for these versions is present (false, quietly, when
# the tools that name it are not installed).
windows_sysroot_ready() {
    local path
    path=$(windows_sysroot_path 2>/dev/null) || return 1
    [ -f "$path/.stamps/qcoro" ]
}

windows_install_tools() {
    local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
                    wine64 nsis xvfb xauth x11-utils imagemagick dpkg-dev ninja-build cmake pkg-config
                    qt6-base-dev qt6-base-dev-tools)
    local entry
    # The binary packages whose versions name the sources (and so the sysroot's key).
    for entry in "${windows_sources[@]}" "${windows_test_sources[@]}"; do
        packages+=("${entry#*:}")
    done
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "== installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
