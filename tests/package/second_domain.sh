#!/usr/bin/env bash
# Builds the program alone for another network's domain, in a build folder kept for the next run,
# and checks its package as check_deb.sh does, but for lintian: the names of the desktop entry, the
# icons and the window all follow the domain.
#
#   second_domain.sh SOURCE_DIR BUILD_DIR DOMAIN PACKAGE_NAME APP_ID PRODUCT_NAME DESKTOP_RUNNER...
set -euo pipefail
source=$1 build=$2 domain=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
# Unoptimised: only the names matter here, and they build quickest so.
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DQL_TESTS=OFF -DQL_DOMAIN="$domain" >/dev/null
cmake --build "$build" -j "${QL_JOBS:-$(nproc)}" --target quellan_launcher >/dev/null
exec "$here/check_deb.sh" --no-lintian "$build" "$@"
