#!/usr/bin/env bash
# check-linkage.sh LIBRARY DEPENDENCY...
# The library must carry a versioned SONAME (lib<name>.so.<major>, after its file name) and name
# each DEPENDENCY (lib<DEPENDENCY>.so) as a dependency of its own: for the wrapper, every platform
# library, so that the host's copies are the ones loaded.
# Exit 0: as required; 1: a violation, named on stdout; 2: the check could not run.
set -uo pipefail

usage="usage: check-linkage.sh LIBRARY DEPENDENCY..."
lib=${1:?$usage}
shift
[ $# -gt 0 ] || { echo "$usage"; exit 2; }
[ -f "$lib" ] || { echo "no such library: $lib"; exit 2; }
dynamic=$(readelf -d "$lib") || { echo "readelf failed on $lib"; exit 2; }

status=0
file=$(basename "$lib")
stem=${file%%.so*}
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
if ! [[ "$soname" =~ ^${stem}\.so\.[0-9]+$ ]]; then
    echo "no versioned SONAME: '${soname}' (expected ${stem}.so.<major>)"
    status=1
fi

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
for dependency in "$@"; do
    if ! grep -qE "^lib${dependency}\.so(\.|$)" <<<"$needed"; then
        echo "not a dependency: lib${dependency}"
        status=1
    fi
done

[ $status = 0 ] && echo "linkage of ${file}: SONAME ${soname}, needs $*"
exit $status
