#!/usr/bin/env bash
# Checks a built wheel: a manylinux tag and no shared library outside the manylinux
# policy (auditwheel), the 3.11 stable ABI and nothing newer (abi3audit), and an
# extension that links no libcurl, libssl or libcrypto.
# Usage: tools/check_wheel.sh VENV WHEEL
set -euo pipefail
venv=$1 wheel=$2
case $(basename "$wheel") in
  *-cp311-abi3-manylinux_2_*_x86_64.whl | *-cp311-abi3-manylinux_2_*_aarch64.whl) ;;
  *) echo "check_wheel: $wheel has no manylinux tag" >&2; exit 1 ;;
esac
show=$("$venv/bin/auditwheel" show "$wheel" 2>/dev/null)
echo "$show" | tr '\n' ' ' | grep -q 'consistent with the following platform tag: "manylinux_2_' ||
  { echo "$show" >&2; echo "check_wheel: auditwheel names no manylinux tag" >&2; exit 1; }
if echo "$show" | grep -q 'external shared libraries'; then
  echo "$show" >&2; echo "check_wheel: the wheel needs external shared libraries" >&2; exit 1
fi
"$venv/bin/abi3audit" --strict "$wheel"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
"$venv/bin/python" -m zipfile -e "$wheel" "$tmp"
needed=$(objdump -p "$tmp"/kestrum/_core*.so | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | libgcc_s.so.* | ld-linux*) ;;
    *) echo "check_wheel: the extension needs $lib" >&2; exit 1 ;;
  esac
done
echo "check_wheel: $(basename "$wheel"): needs only $needed"
