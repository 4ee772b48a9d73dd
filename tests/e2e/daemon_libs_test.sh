#!/usr/bin/env bash
# The daemon is a root process with no display: neither tarn nor any module
# it may load maps wxSQLite3 or a GUI library (wxWidgets' GUI core, GTK, GDK,
# X11, Wayland, cairo, pango). The modules are every shared object of the
# build's library folder that exports the module entry "get_tarn_operations"
# (the product's, the stand-ins' and the tests'), with the cloud-rating module
# the scan module opens by name; each module the mappings of platform/mapping
# name must be among them. ldd lists what each maps, transitively.
#   daemon_libs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1
BUILD=$2
LIB=$BUILD/lib
FORBIDDEN='lib(wxsqlite3|wx_gtk|wx_[a-z0-9]*_core|gtk-|gdk-|gdk_pixbuf|X11|xcb|wayland-|cairo|pango)'

modules=()
for so in "$LIB"/*.so; do
  syms=$(nm -D --defined-only "$so" 2> /dev/null || true)
  if grep -qw get_tarn_operations <<< "$syms"; then
    modules+=("$so")
  fi
done
[ -e "$LIB/libtarn_pelk.so" ] && modules+=("$LIB/libtarn_pelk.so")

rc=0
for name in $(grep -ho '<Module name="[^"]*"' "$SRC"/platform/mapping/*.xml | sed 's/.*name="//; s/"$//' | sort -u); do
  if ! grep -qxF "$LIB/$name" <<< "$(printf '%s\n' "${modules[@]}")"; then
    echo "FAIL: the mapped module $name is not a module of $LIB"
    rc=1
  fi
done

for f in "$BUILD/bin/tarn" "${modules[@]}"; do
  if ! out=$(ldd "$f" 2>&1); then
    echo "FAIL: ldd $f: $out"
    rc=1
    continue
  fi
  if grep -q 'not found' <<< "$out"; then
    echo "FAIL: $f: $(grep 'not found' <<< "$out" | tr -s ' \t' ' ')"
    rc=1
  fi
  bad=$(grep -oE "$FORBIDDEN[^ ]*" <<< "$out" | sort -u | tr '\n' ' ' || true)
  if [ -n "$bad" ]; then
    echo "FAIL: $f maps $bad"
    rc=1
  fi
done
echo "checked tarn and ${#modules[@]} modules"
exit $rc
