#!/usr/bin/env bash
# Installs a build to a temporary prefix and checks the install as a user
# would take it up: each installed tool starts and prints its versions (the
# tools find the library through their relative RPATH, no LD_LIBRARY_PATH),
# and the README's two consumer snippets (CMake package, pkg-config) build
# and link against it. Usage: install-check.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in conn-ping conn-pingd conn-echo conn-demo conn-capture; do
  env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --version >/dev/null
  # The library found is the one of this install, not another on the system.
  env -u LD_LIBRARY_PATH ldd "$prefix/bin/$tool" | grep -q "libconn.so.* => $prefix/"
  echo "installed $tool starts"
done

mkdir -p "$work/app"
cat >"$work/app/app.cpp" <<'CPP'
#include <cstdio>
#include "Conn/Conn_RealSession.h"
int main() {
  char* v = Conn_RealSession::GetMyConnVersion().ToString();
  std::printf("conn %s\n", v);
  delete[] v;
  return 0;
}
CPP
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(app CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(conn REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE conn::conn)
CMAKE
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null
"$work/app/build/app"
echo "find_package(conn) consumer builds and runs"

pc=$(dirname "$(find "$prefix" -name conn.pc | head -n 1)")
# shellcheck disable=SC2046
c++ -std=c++17 "$work/app/app.cpp" -o "$work/app/app-pc" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs conn)
LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir conn) "$work/app/app-pc"
echo "pkg-config consumer builds and runs"
