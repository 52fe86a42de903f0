#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as an application developer would: the
# example built once with pkg-config and once with find_package(telvo), both run, and a Java
# program compiled against the installed jar loads the installed JNI library.
#
#   run_install_test.sh BUILD_DIR SOURCE_DIR
# Environment: CC, JAVA_HOME (the JDK of the build; empty without the Java binding), TELVO_PRELOAD
# (the sanitizer runtime a sanitizer build needs first in each process).
set -euo pipefail
build="$1"
source_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
export HOME="$work/home"
mkdir -p "$HOME"

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir="$(dirname "$(find "$prefix" -name telvo.pc -path '*/pkgconfig/*' | head -n 1)")/.."
libdir="$(cd "$libdir" && pwd)"
for f in include/telvo_client_api.h share/telvo/static/roots/cacert.pem share/telvo/static/users/guest.crt; do
  test -f "$prefix/$f" || { echo "not installed: $f" >&2; exit 1; }
done
# Each library as its versioned file, the SONAME link and the link-time name.
for lib in telvo_client_api telvo_client_api_jni; do
  if [ "$lib" = telvo_client_api_jni ] && [ -z "${JAVA_HOME:-}" ]; then continue; fi
  real="$(readlink -f "$libdir/lib$lib.so")"
  soname="$(objdump -p "$real" | awk '/SONAME/ {print $2}')"
  test "$soname" = "lib$lib.so.4" || { echo "SONAME of $real is '$soname'" >&2; exit 1; }
  test -L "$libdir/$soname" && test -L "$libdir/lib$lib.so" || { echo "symlinks of $lib missing" >&2; exit 1; }
done

run() {
  if [ -n "${TELVO_PRELOAD:-}" ]; then
    LD_PRELOAD="$TELVO_PRELOAD" ASAN_OPTIONS="detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0" \
      LD_LIBRARY_PATH="$libdir" "$@"
  else
    LD_LIBRARY_PATH="$libdir" "$@"
  fi
}

echo "--- the example with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --modversion telvo
# shellcheck disable=SC2046
"${CC:-cc}" -o "$work/example_pc" "$source_dir/examples/telvo_example.c" $(pkg-config --cflags --libs telvo)
run "$work/example_pc"

echo "--- the example with find_package(telvo)"
mkdir -p "$work/cmake_app"
cp "$source_dir/examples/telvo_example.c" "$work/cmake_app/"
cat > "$work/cmake_app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(telvo_app C)
find_package(telvo 4.4 REQUIRED)
add_executable(example telvo_example.c)
target_link_libraries(example PRIVATE telvo::telvo_client_api)
CMAKE
cmake -S "$work/cmake_app" -B "$work/cmake_app/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="${CC:-cc}" > "$work/cmake_app.log" || { cat "$work/cmake_app.log" >&2; exit 1; }
cmake --build "$work/cmake_app/build" > "$work/cmake_build.log" || { cat "$work/cmake_build.log" >&2; exit 1; }
# The imported target carries the library's full path: it runs without LD_LIBRARY_PATH too.
run "$work/cmake_app/build/example"

if [ -n "${JAVA_HOME:-}" ]; then
  echo "--- a Java program against the installed jar"
  jar="$prefix/share/java/telvo.jar"
  test -f "$jar" || { echo "not installed: share/java/telvo.jar" >&2; exit 1; }
  mkdir -p "$work/java/app"
  cat > "$work/java/app/Hello.java" <<'JAVA'
package app;

import com.telvo.api.TelvoCApiWrapper;
import com.telvo.api.TelvoStatus;

public class Hello {
    public static void main(String[] args) {
        String version = TelvoCApiWrapper.telvoVersionString();
        TelvoStatus status = TelvoCApiWrapper.telvoStartup(args[0]);
        System.out.println("telvo " + version + " started: " + status);
        if (status != TelvoStatus.OK || TelvoCApiWrapper.telvoShutdown() != TelvoStatus.OK) System.exit(1);
    }
}
JAVA
  "$JAVA_HOME/bin/javac" -d "$work/java/classes" -cp "$jar" "$work/java/app/Hello.java"
  out="$(run "$JAVA_HOME/bin/java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$work/java/classes:$jar" app.Hello "$work/java/home")"
  echo "$out"
  grep -q "^telvo 4\.4.* started: OK$" <<<"$out"
fi
echo "install test passed"
