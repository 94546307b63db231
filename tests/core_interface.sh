#!/bin/sh
# Code outside src/ (host/, cli/, web/) includes of src/ only the core's
# interface headers (src/core.cmake): usage core_interface.sh SOURCE_DIR HEADER...
set -eu
root=$1
shift
status=0
for file in $(find "$root/host" "$root/cli" "$root/web" -name '*.cpp' -o -name '*.h'); do
    for header in $(sed -n 's/^#include "\([a-z]*\/[a-z_]*\.h\)".*/\1/p' "$file"); do
        [ -f "$root/src/$header" ] || continue
        allowed=no
        for interface in "$@"; do
            [ "$header" = "$interface" ] && allowed=yes
        done
        if [ $allowed = no ]; then
            echo "$file includes $header, which is not part of the core's interface"
            status=1
        fi
    done
done
exit $status
