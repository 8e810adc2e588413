#!/usr/bin/env bash
# Checks a built wheel and says what it found:
# - its manylinux tag, which auditwheel must agree with and no external library;
# - the libraries the extension needs, each one the manylinux policy lets a wheel need;
# - the newest glibc symbol version it asks for, which the tag must allow;
# - no unversioned undefined symbol but the Python API's (one would be looked up in
#   whatever library has it, or fail at import on an older system);
# - the 3.11 stable ABI and nothing newer (abi3audit --strict);
# - pip's own tags (packaging.tags) on a system of the tag's glibc accept the wheel, and
#   on one of an older glibc do not.
# Usage: tools/check_wheel.sh VENV WHEEL
set -euo pipefail
venv=$1 wheel=$2
name=$(basename "$wheel")
case $name in
  *-cp311-abi3-*manylinux*_x86_64.whl | *-cp311-abi3-*manylinux*_aarch64.whl) ;;
  *) echo "check_wheel: $name has no manylinux tag" >&2; exit 1 ;;
esac
# The lowest glibc the file name's platform tags name (manylinux2014 is 2.17).
floor=$(echo "$name" | grep -oE 'manylinux(_[0-9]+_[0-9]+|2014|2010|1)' | sed -e 's/manylinux2014/manylinux_2_17/' \
  -e 's/manylinux2010/manylinux_2_12/' -e 's/manylinux1/manylinux_2_5/' | sed -E 's/manylinux_([0-9]+)_([0-9]+)/\1.\2/' \
  | sort -t. -k1,1n -k2,2n | head -1)
show=$("$venv/bin/auditwheel" show "$wheel" 2>/dev/null)
echo "$show" | tr '\n' ' ' | grep -q 'consistent with the following platform tag: "manylinux_' ||
  { echo "$show" >&2; echo "check_wheel: auditwheel names no manylinux tag" >&2; exit 1; }
if echo "$show" | grep -q 'external shared libraries'; then
  echo "$show" >&2; echo "check_wheel: the wheel needs external shared libraries" >&2; exit 1
fi
"$venv/bin/abi3audit" --strict "$wheel" >/dev/null || "$venv/bin/abi3audit" --strict "$wheel"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
"$venv/bin/python" -m zipfile -e "$wheel" "$tmp"
so=$(ls "$tmp"/kestrum/_core*.so)
needed=$(objdump -p "$so" | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')
for lib in $needed; do
  # The libraries of the manylinux policy that a module like this one may need.
  case $lib in
    libc.so.6 | libm.so.6 | libdl.so.2 | librt.so.1 | libpthread.so.0 | libgcc_s.so.1 | libutil.so.1 | \
      libresolv.so.2 | ld-linux-x86-64.so.2 | ld-linux-aarch64.so.1) ;;
    *) echo "check_wheel: the extension needs $lib, which the manylinux policy does not allow" >&2; exit 1 ;;
  esac
done
newest=$(objdump -T "$so" | grep -oE '\(GLIBC_[0-9.]+\)' | tr -d '()' | sed 's/GLIBC_//' | sort -t. -k1,1n -k2,2n -k3,3n -u \
  | tail -1)
if [ "$(printf '%s\n%s\n' "$newest" "$floor" | sort -t. -k1,1n -k2,2n | tail -1)" != "$floor" ]; then
  echo "check_wheel: the extension asks for glibc $newest, newer than its tag's $floor" >&2; exit 1
fi
unversioned=$(nm -D --undefined-only "$so" | awk '$1 == "U" && $2 !~ /@/ {print $2}' | grep -vE '^_?Py' || true)
if [ -n "$unversioned" ]; then
  echo "check_wheel: unversioned undefined symbols besides the Python API: $(echo $unversioned)" >&2; exit 1
fi
"$venv/bin/python" - "$name" "$floor" <<'EOF'
import sys
from packaging import _manylinux, tags, utils

name, floor = sys.argv[1], tuple(int(n) for n in sys.argv[2].split("."))
wheel_tags = utils.parse_wheel_filename(name)[3]


def accepted(glibc):
    _manylinux._get_glibc_version = lambda: glibc  # what pip sees on a system of that glibc
    return any(t in wheel_tags for t in tags.sys_tags())


if not accepted(floor):
    sys.exit(f"check_wheel: pip on a glibc {sys.argv[2]} system would not take {name}")
if accepted((floor[0], floor[1] - 1)):
    sys.exit(f"check_wheel: pip on a glibc older than {sys.argv[2]} would take {name}")
EOF
echo "check_wheel: $name"
echo "check_wheel:   needs only $needed"
echo "check_wheel:   newest glibc symbol $newest (the tag allows $floor); no unversioned symbol but the Python API's"
echo "check_wheel:   abi3audit --strict: clean; pip's tags on glibc $floor accept it"
