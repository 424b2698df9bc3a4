#!/usr/bin/env bash
# Proves the Quick start on a bare machine: builds a minimal Debian 12 root (mmdebstrap, variant
# minbase, plus git) from the Debian mirror this machine's apt uses, clones the commit under test
# into it and runs the Quick start's commands as README writes them, as root, inside the root.
# The commands are read from README's Quick start code block, so that the check follows the text.
#
#   scripts/bare-root-check.sh [work folder, default: a new folder under ${TMPDIR:-/tmp}]
#
# Needs root (chroot and mounts). Installs mmdebstrap when it is missing. JOBS, when set, reaches
# the commands; so do the proxy variables. Everything it mounts is unmounted on every way out, and
# the root is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

say() { echo "bare-root: $*"; }
fail() {
    echo "bare-root: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root, for chroot and mounts"

# ---- the commands, as README writes them ----------------------------------------------------------

# The first fenced block after the "## Quick start" heading; each line that is not blank or a
# comment is one command.
mapfile -t commands < <(awk '
    /^## / { in_section = ($0 == "## Quick start"); next }
    in_section && /^```/ { if (in_block) exit; in_block = 1; next }
    in_section && in_block && !/^[[:space:]]*(#|$)/ { print }
' README.md)
[ ${#commands[@]} -gt 0 ] || fail "README.md has no commands in its Quick start code block"
say "the Quick start's commands: $(printf '[%s] ' "${commands[@]}")"

commit=$(git rev-parse HEAD)

# ---- the mirror and apt settings of this machine --------------------------------------------------

# The Debian 12 entries of the machine's sources (one-line and deb822 forms), as one-line entries.
# Other repositories the machine may list are left out: a bare root has no keys for them.
debian_sources() {
    local files=()
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk '
        function flush() {
            if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "" && enabled != "no") {
                n = split(uris, u, " "); m = split(suites, s, " ")
                for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb " u[i] " " s[j] " " comps
            }
            types = uris = suites = comps = enabled = ""
        }
        FNR == 1 { flush(); deb822 = (FILENAME ~ /\.sources$/) }
        deb822 && /^[[:space:]]*$/ { flush(); next }
        /^[[:space:]]*#/ { next }
        deb822 {
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
            if (key == "types") types = $0
            else if (key == "uris") uris = $0
            else if (key == "suites") suites = $0
            else if (key == "components") comps = $0
            else if (key == "enabled") enabled = tolower($0)
            next
        }
        $1 == "deb" {
            line = $0; sub(/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?/, "", line)
            split(line, f, /[[:space:]]+/)
            rest = line; sub(/^[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]*/, "", rest)
            print "deb " f[1] " " f[2] " " rest
        }
        END { flush() }
    ' "${files[@]}" | awk '$3 ~ /^bookworm(-updates|-security|-backports)?$/'
}
mapfile -t mirrors < <(debian_sources | awk '!seen[$0]++')
[ ${#mirrors[@]} -gt 0 ] || fail "this machine's apt sources list no Debian 12 (bookworm) archive"
say "mirror: ${mirrors[*]}"

work=${1:-}
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/qo-bare-root.XXXXXX")
mkdir -p "$work"
root=$work/root

# What the chroot needs to reach the mirror as this machine does: proxies and the archive checks
# that this machine's apt is told to relax.
apt_settings=$work/apt-settings.conf
apt-config dump |
    grep -E '^Acquire::(http|https|ftp)::Proxy|^Acquire::Check-(Valid-Until|Date) ' >"$apt_settings" ||
    true

# ---- mounts, undone on every way out --------------------------------------------------------------

mounts_under() {
    # Deepest first. Mount points here never hold blanks (the root's own folders).
    awk -v prefix="$1/" 'index($5, prefix) == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# The command running in the root, in a process group of its own (see in_root).
child=
cleanup() {
    local status=$?
    local m
    if [ -n "$child" ]; then
        # Interrupted while a command runs in the root: nothing may keep using it.
        kill -KILL -- "-$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    for m in $(mounts_under "$root"); do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done
    if [ -n "$(mounts_under "$root")" ]; then
        echo "bare-root: still mounted under $root; left in place" >&2
        status=1
    else
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

command -v mmdebstrap >/dev/null || {
    say "installing mmdebstrap"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap \
        </dev/null
}

start=$SECONDS
say "building the root in $root"
aptopts=()
[ -s "$apt_settings" ] && aptopts=(--aptopt="$apt_settings")
mmdebstrap --quiet --variant=minbase --include=git "${aptopts[@]}" bookworm "$root" "${mirrors[@]}"
say "root built in $((SECONDS - start)) s"

cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount --bind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
# The root clones this clone as a user clones the project. Through a copy of its own: a clone may
# keep its objects elsewhere (a worktree does), out of the root's sight.
git clone --quiet --bare --no-local "$repo" "$work/source.git"
mkdir -p "$root/mnt/source.git"
mount --bind "$work/source.git" "$root/mnt/source.git"
mount -o remount,bind,ro "$root/mnt/source.git"

# Inside: a login-like environment of its own, with nothing of this machine's tools on the path.
in_root() {
    local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        LANG=C.UTF-8 TERM="${TERM:-dumb}")
    local name
    for name in JOBS http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
        [ -n "${!name:-}" ] && env+=("$name=${!name}")
    done
    # In the background with a wait, so that a signal reaches the traps at once, and in a session
    # of its own, so that the cleanup can end all of it.
    setsid chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c "$1" </dev/null &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=
    return "$status"
}

clone=/root/QoLDCSDKWrapper10
in_root "git clone --quiet --no-checkout /mnt/source.git $clone &&
         git -C $clone checkout --quiet --detach $commit"
say "cloned $commit into $clone"
in_root "for tool in make cmake g++ sudo curl python3; do
             if command -v \$tool >/dev/null; then echo \"bare-root: \$tool is there\"; exit 1; fi
         done"

for command in "${commands[@]}"; do
    say "\$ $command"
    step=$SECONDS
    in_root "cd $clone && $command"
    say "'$command' passed in $((SECONDS - step)) s"
done
say "the Quick start passed on a bare root in $((SECONDS - start)) s"
