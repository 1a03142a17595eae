#!/usr/bin/env bash
# Packs the build as a Debian package and checks what a user's system gets from it: the program,
# a valid desktop entry, the icons, and the library packages it needs declared.
#
#   check_deb.sh BUILD_DIR PACKAGE_NAME APP_ID
set -euo pipefail
build=$1 name=$2 app_id=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -q "Package: $name" <<<"$info" || fail "package name"
depends=$(grep '^ Depends:' <<<"$info") || fail "no Depends line"
dpkg-deb -x "$deb" "$work/root"
# Every library the program loads must come from a declared package, and the opener of
# downloaded updates too.
dynamic=$(readelf -d "$work/root/usr/bin/$name") || fail "program unreadable"
needed=()
for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
  package=$(dpkg -S "*/$soname" 2>/dev/null | head -n1 | cut -d: -f1) || true
  [ -n "$package" ] || fail "no package holds $soname"
  needed+=("$package")
done
[ ${#needed[@]} -gt 0 ] || fail "program links no libraries"
declared=$(sed 's/^ Depends://; s/([^)]*)//g; s/[|,]/\n/g' <<<"$depends" | tr -d ' ')
for package in "${needed[@]}" xdg-utils; do
  grep -qxF "$package" <<<"$declared" || fail "Depends lacks $package: $depends"
done
for file in "./usr/bin/$name" "./usr/share/applications/$app_id.desktop" \
            "./usr/share/icons/hicolor/48x48/apps/$app_id.png" "./usr/share/icons/hicolor/512x512/apps/$app_id.png"; do
  grep -q " $file\$" <<<"$contents" || fail "missing $file"
done
grep -q -- '-rwxr-xr-x .* ./usr/bin/' <<<"$contents" || fail "program not executable"

desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop"
grep -q "^Exec=$name\$" "$work/root/usr/share/applications/$app_id.desktop" || fail "desktop entry runs something else"
echo "ok: $(basename "$deb")"
