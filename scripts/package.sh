#!/usr/bin/env bash
# Builds the Debian packages opview, opplay and opview-tools into
# build/packages/ from a Release build of its own (build/package):
#     bash scripts/package.sh && sudo apt install ./build/packages/*.deb
# The packages' contents: docs/PACKAGING.md.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPVIEW_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build/package -j "$(nproc)"
rm -rf build/packages
cpack --config build/package/CPackConfig.cmake -G DEB -B "$PWD/build/packages" >build/package/cpack.log ||
    { cat build/package/cpack.log; exit 1; }
rm -rf build/packages/_CPack_Packages
ls -l build/packages/*.deb
