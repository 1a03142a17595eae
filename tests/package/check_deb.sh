#!/usr/bin/env bash
# Packs the build as a Debian package and checks what a user's system gets from it: a package
# lintian accepts, the program, its desktop entry, icons and window under one application id, the
# library packages it needs declared and the packages the page and the login want recommended.
#
#   check_deb.sh [--no-lintian] BUILD_DIR PACKAGE_NAME APP_ID PRODUCT_NAME DESKTOP_RUNNER...
#
# DESKTOP_RUNNER is the command that gives the program a display of its own.
set -euo pipefail
lint=1
if [ "${1:-}" = --no-lintian ]; then lint=; shift; fi
build=$1 name=$2 app_id=$3 product=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
fail() { echo "FAIL: $*" >&2; exit 1; }
field() { sed -n "s/^ $1: //p" <<<"$info"; }
# The alternatives of a relationship field, one group a line, without versions.
groups() { sed 's/([^)]*)//g; s/ //g; s/,/\n/g' <<<"$1"; }

[ "$(field Package)" = "$name" ] || fail "package name"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends line"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/games/$name

if [ -n "$lint" ]; then
  # Errors and warnings, and the hardening and desktop-entry notes shown as information only.
  # Lintian ends with 2 when it found errors, which the report below tells; any other failure
  # (not installed, crashed) would leave an empty report that passes, so it fails the check.
  command -v lintian >/dev/null || fail "lintian is not installed"
  status=0
  report=$(lintian --display-info "$deb" 2>"$work/lintian.log") || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || fail "lintian did not run (status $status): $(cat "$work/lintian.log")"
  faults=$(grep -E '^(E|W): |^I: [^ ]+ (hardening-|desktop-entry-lacks-keywords-entry)' <<<"$report" || true)
  [ -z "$faults" ] || fail "lintian: $faults"
fi
version=$(zcat "$work/root/usr/share/doc/$name/changelog.gz" | dpkg-parsechangelog -l- -S Version)
[ "$version" = "$(field Version)" ] || fail "the changelog's last entry is $version, not the package's version"

# Every library the program loads must come from a declared package, and the opener of
# downloaded updates too.
dynamic=$(readelf -d "$program") || fail "program unreadable"
needed=()
# The loader looks in the folders of the program's own architecture: a machine that also has the
# 32-bit libraries (libc6-i386's /lib32/libm.so.6) holds a file of the same name elsewhere.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
  package=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n1 | cut -d: -f1) || true
  [ -n "$package" ] || fail "no package holds $soname"
  needed+=("$package")
done
[ ${#needed[@]} -gt 0 ] || fail "program links no libraries"
declared=$(groups "$depends" | tr '|' '\n')
for package in "${needed[@]}" xdg-utils; do
  grep -qxF "$package" <<<"$declared" || fail "Depends lacks $package: $depends"
done

# Recommended: the package that holds the page's fonts, and a Secret Service, the one this
# machine has first among the alternatives.
recommends=$(groups "$(field Recommends)")
for font in 'Noto Sans' 'Noto Sans Display'; do
  file=$(fc-match -f '%{file}' "$font")
  [ "$(fc-query -f '%{family}' "$file" | cut -d, -f1)" = "$font" ] || fail "no $font on this machine"
  package=$(dpkg -S "$file" | cut -d: -f1)
  grep -qxF "$package" <<<"$recommends" || fail "Recommends lacks $package, which holds $font: $recommends"
done
keyring=$(grep -m1 -x 'gnome-keyring\(|.*\)\?' <<<"$recommends") || fail "Recommends no Secret Service: $recommends"
grep -q '/dbus-1/services/org.freedesktop.secrets.service$' <<<"$(dpkg -L "${keyring%%|*}")" ||
  fail "${keyring%%|*} provides no Secret Service"

entry=./usr/share/applications/$app_id.desktop
for file in "./usr/games/$name" "$entry" "./usr/share/man/man6/$name.6.gz" \
            "./usr/share/doc/$name/copyright" "./usr/share/doc/$name/changelog.gz" \
            "./usr/share/icons/hicolor/48x48/apps/$app_id.png" "./usr/share/icons/hicolor/512x512/apps/$app_id.png"; do
  grep -q " $file\$" <<<"$contents" || fail "missing $file"
done
grep -q -- "-rwxr-xr-x .* ./usr/games/$name\$" <<<"$contents" || fail "program not executable"
# Every icon has the entry's name.
icons=$(grep -o ' ./usr/share/icons/.*\.png$' <<<"$contents")
! grep -v "/apps/$app_id.png\$" <<<"$icons" || fail "icons named otherwise than $app_id"

desktop-file-validate "$work/root/$entry"
key() { sed -n "s/^$1=//p" "$work/root/$entry"; }
[ "$(key Exec)" = "$name" ] || fail "desktop entry runs something else"
[ "$(key Name)" = "$product" ] || fail "desktop entry named $(key Name), not $product"
[ "$(key Icon)" = "$app_id" ] || fail "desktop entry's icon is $(key Icon), not $app_id"
[ "$(key StartupWMClass)" = "$app_id" ] || fail "desktop entry expects the window class $(key StartupWMClass)"

# The packaged program's window has the entry's class and name.
"$@" "$here/window_class.sh" "$program" "$app_id" "$product" || fail "the window does not match its entry"
echo "ok: $(basename "$deb")"
