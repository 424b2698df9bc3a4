#!/usr/bin/env bash
# check-exports.sh LIBRARY
# The library's dynamic symbol table may define the members of Qo::LDCSDKWrapper, its vtable and
# type information, and version nodes; anything else leaks an implementation detail into every
# host that loads it. Exit 0: clean; 1: a violation, named on stdout; 2: the check could not run.
set -uo pipefail

lib=${1:?usage: check-exports.sh LIBRARY}
[ -f "$lib" ] || { echo "no such library: $lib"; exit 2; }
symbols=$(nm -D --defined-only -C "$lib") || { echo "nm failed on $lib"; exit 2; }

status=0
have_ctor=0 have_vtable=0 have_typeinfo=0
while read -r _ type name; do
    [ -n "${name:-}" ] || continue
    name=${name%%@*}  # the version suffix, e.g. @@QOLDCSDKWRAPPER10
    case "$name" in
        "Qo::LDCSDKWrapper::LDCSDKWrapper("*) have_ctor=1 ;;
        "Qo::LDCSDKWrapper::"*) ;;
        "vtable for Qo::LDCSDKWrapper") have_vtable=1 ;;
        "typeinfo for Qo::LDCSDKWrapper") have_typeinfo=1 ;;
        "typeinfo name for Qo::LDCSDKWrapper") ;;
        *)
            # A version node is an absolute symbol named like QOLDCSDKWRAPPER10.
            if [ "$type" = A ] && [[ "$name" =~ ^[A-Z][A-Z0-9_]*$ ]]; then
                continue
            fi
            echo "unexpected export: $name"
            status=1
            ;;
    esac
done <<<"$symbols"

# Hiding everything would pass the loop above; the host still has to reach the class.
[ $have_ctor = 1 ] || { echo "missing export: the constructor of Qo::LDCSDKWrapper"; status=1; }
[ $have_vtable = 1 ] || { echo "missing export: vtable for Qo::LDCSDKWrapper"; status=1; }
[ $have_typeinfo = 1 ] || { echo "missing export: typeinfo for Qo::LDCSDKWrapper"; status=1; }

[ $status = 0 ] && echo "exports of $(basename "$lib"): only Qo::LDCSDKWrapper"
exit $status
