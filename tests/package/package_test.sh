#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what a user gets
# from it: the files, the computed dependencies, a valid launcher, and file
# types that the desktop recognises by name and by content once installed.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null)
debs=("$work"/vorla_*_amd64.deb)
[[ -f "${debs[0]}" ]] || fail "no vorla_<version>_amd64.deb was made"
deb="${debs[0]}"

files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for want in ./usr/bin/vorla \
            ./usr/bin/vorla-cli \
            ./usr/libexec/vorla/vorla-7z-helper \
            ./usr/share/man/man1/vorla-cli.1 \
            ./usr/share/bash-completion/completions/vorla-cli \
            ./usr/share/nemo/actions/vorla-extract-here.nemo_action \
            ./usr/share/file-manager/actions/vorla-caja-extract-here.desktop \
            ./usr/share/kio/servicemenus/vorla-servicemenu.desktop \
            ./usr/share/nautilus-python/extensions/vorla-nautilus.py \
            ./usr/libexec/thunar-archive-plugin/com.mirelhub.vorla.tap \
            ./usr/share/applications/com.mirelhub.vorla.desktop \
            ./usr/share/mime/packages/com.mirelhub.vorla.xml \
            ./usr/share/icons/hicolor/48x48/apps/com.mirelhub.vorla.png \
            ./usr/share/icons/hicolor/256x256/apps/com.mirelhub.vorla.png \
            ./usr/share/icons/hicolor/48x48/mimetypes/application-x-vorla-archive.png \
            ./usr/share/icons/hicolor/48x48/mimetypes/application-x-vorla-encrypted.png; do
  grep -qxF "$want" <<<"$files" || fail "package lacks $want"
done
if grep -q '^./usr/bin/vl-invoke$\|^./usr/bin/vorla-automation$' <<<"$files"; then
  fail "package carries a test program"
fi

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libzip4 libdeflate0 libssl3 libsecret-1-0 shared-mime-info p7zip-full libseccomp2; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

desktop-file-validate "$src/packaging/com.mirelhub.vorla.desktop"
grep -q '^Exec=vorla %F$' "$src/packaging/com.mirelhub.vorla.desktop" || fail "launcher does not pass files"

root="$work/root"
dpkg -x "$deb" "$root"
update-mime-database "$root/usr/share/mime" 2>/dev/null  # it only notes that the scratch root is not searched
printf 'VLAR\001\000' >"$work/a.vl"
printf 'VLAR\001\000' >"$work/archive-without-suffix"
printf 'VLE1' >"$work/b.vle"
type_of() {
  XDG_DATA_DIRS="$root/usr/share:/usr/share" XDG_DATA_HOME="$work/none" \
    gio info -a standard::content-type "$1" | sed -n 's/.*standard::content-type: //p'
}
for case in "a.vl application/x-vorla-archive" \
            "archive-without-suffix application/x-vorla-archive" \
            "b.vle application/x-vorla-encrypted"; do
  set -- $case
  got="$(type_of "$work/$1")"
  [[ "$got" == "$2" ]] || fail "$1 is $got, want $2"
done
# Every kind of archive the program opens is offered to it by the desktop:
# the type this system gives a sample of each must be in the launcher's list.
claimed=";$(sed -n 's/^MimeType=//p' "$src/packaging/com.mirelhub.vorla.desktop")"
samples="$work/samples"
mkdir -p "$samples"
echo hello >"$samples/f"
tar -C "$samples" -cf "$samples/a.tar" f
gzip -c "$samples/a.tar" >"$samples/a.tar.gz"
gzip -c "$samples/a.tar" >"$samples/a.tgz"
bzip2 -c "$samples/a.tar" >"$samples/a.tar.bz2"
xz -c "$samples/a.tar" >"$samples/a.tar.xz"
zstd -qc "$samples/a.tar" >"$samples/a.tar.zst"
gzip -c "$samples/f" >"$samples/f.gz"
bzip2 -c "$samples/f" >"$samples/f.bz2"
xz -c "$samples/f" >"$samples/f.xz"
zstd -qc "$samples/f" >"$samples/f.zst"
printf 'PK\005\006%018d' 0 >"$samples/a.zip"
printf "7z\274\257\047\034\000\004%024d" 0 >"$samples/a.7z"
printf 'Rar!\032\007\001\000%016d' 0 >"$samples/a.rar"
printf 'MSCF%028d' 0 >"$samples/a.cab"
printf '%064d' 0 >"$samples/a.iso"
for f in "$samples"/a.* "$samples"/f.*; do
  t="$(type_of "$f")"
  [[ "$claimed" == *";$t;"* ]] || fail "$(basename "$f") ($t) is not among the launcher's types"
done
echo "package ok: $(basename "$deb")"
