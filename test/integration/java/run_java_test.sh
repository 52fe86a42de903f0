#!/usr/bin/env bash
# Runs one Java check of the binding under `java -Xcheck:jni` (CTest fails the run on any JNI
# warning in its output). Where an unprivileged network namespace can be made the check runs in
# one of its own, which has nothing but a loopback interface: local discovery, the network probe
# and the account calls then reach no other machine, and the simulated peers listen there.
#
#   run_java_test.sh binding|device|missing
#
# The paths come from CTest's environment: JAVA, TELVO_JNI_LIB, TELVO_JAR, TELVO_TEST_JAR,
# JUNIT_CLASSPATH, SIM_DEVICE, SIM_BASESTATION and, for a sanitizer build, TELVO_PRELOAD.
set -euo pipefail
mode="$1"

if [ "${2:-}" != "--inside" ]; then
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$mode" --inside
  fi
  if [ "$mode" = device ]; then
    echo "no network namespace can be made here: the simulated peers cannot be started" >&2
    exit 77
  fi
  isolated=0
else
  ip link set lo up
  isolated=1
fi

state="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
# Nothing the library does by default may touch the real home directory.
export HOME="$state/user-home"
mkdir -p "$HOME"

# A library built with AddressSanitizer needs its runtime first in the process; the virtual machine
# handles its own signals and frees at exit as it pleases.
java_run() {
  if [ -n "${TELVO_PRELOAD:-}" ]; then
    LD_PRELOAD="$TELVO_PRELOAD" ASAN_OPTIONS="detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0" \
      "$JAVA" -Xcheck:jni -Djava.awt.headless=true -Dtelvo.library="$TELVO_JNI_LIB" "$@"
  else
    "$JAVA" -Xcheck:jni -Djava.awt.headless=true -Dtelvo.library="$TELVO_JNI_LIB" "$@"
  fi
}

case "$mode" in
binding)
  java_run -Dtelvo.test.isolated="$isolated" -cp "$TELVO_TEST_JAR:$TELVO_JAR:$JUNIT_CLASSPATH" \
    org.junit.runner.JUnitCore com.telvo.api.test.TelvoBindingTest
  ;;
missing)
  # The binding's classes without RpcResult and TelvoStatus.
  mkdir -p "$state/classes"
  (cd "$state/classes" && "$(dirname "$JAVA")/jar" xf "$TELVO_JAR")
  rm "$state/classes/com/telvo/api/RpcResult.class" "$state/classes/com/telvo/api/TelvoStatus.class"
  out="$state/missing.out"
  java_run -cp "$TELVO_TEST_JAR:$state/classes" com.telvo.api.test.MissingClassCheck "$state/never-made" | tee "$out"
  grep -qx "ERROR: Could not find class com/telvo/api/TelvoStatus" "$out"
  ;;
device)
  ready() {
    local file="$1" prefix="$2" pid="$3" deadline=$((SECONDS + 60))
    until grep -q "^$prefix" "$file" 2>/dev/null; do
      if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "a simulated peer did not start:" >&2
        cat "$file" >&2 || true
        exit 1
      fi
      sleep 0.05
    done
    sed -n "s/^$prefix//p" "$file" | head -n 1
  }
  (
    cd "$state"
    quiet() { "$@" >/dev/null 2>&1; }
    quiet openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.crt -days 2 -subj '/CN=Java Test CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    for leaf in "user:/CN=java/emailAddress=java@example.org" "device:/CN=127.0.0.1"; do
      name="${leaf%%:*}"
      quiet openssl req -new -nodes -newkey rsa:1024 -keyout "$name.key" -out "$name.csr" -subj "${leaf#*:}"
      quiet openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$name.crt" -days 2
    done
    mkdir -p home/users home/roots home/configuration
    cp user.crt home/users/java.crt
    quiet openssl pkey -in user.key -out home/users/java.key -aes256 -passout pass:java-password
    cp ca.crt home/roots/devices-ca.crt
  )
  cat > "$state/queries.xml" <<'XML'
<utelvo_queries>
<query id="258" name="status.json"><request><parameter name="a" type="uint16"/></request><response><parameter name="a" type="uint16"/></response></query>
<query id="259" name="version"><request/><response><parameter name="major" type="uint8"/><parameter name="name" type="raw"/></response></query>
<query id="261" name="locked"><request/><response/></query>
</utelvo_queries>
XML
  printf 'status.json echo\nversion {"major": 3, "name": "sim \xf0\x9f\x98\x80 \xc3\xa9"}\nlocked exception 4\n' \
    > "$state/answers.txt"
  "$SIM_DEVICE" --cert="$state/device.crt" --key="$state/device.key" --roots="$state/ca.crt" --gateway=127.0.0.1:9 \
    --queries="$state/queries.xml" --answers="$state/answers.txt" --streams=echo > "$state/device.out" 2>&1 &
  pids+=($!)
  device_port="$(ready "$state/device.out" "device port " "$!")"
  "$SIM_BASESTATION" --device="127.0.0.1=127.0.0.1:$device_port" > "$state/basestation.out" 2>&1 &
  pids+=($!)
  basestation_port="$(ready "$state/basestation.out" "basestation port " "$!" | cut -d' ' -f1)"
  cat > "$state/home/configuration/telvo_config.ini" <<INI
controllerUDPPorts=$basestation_port
localDiscoveryTimeout=300
disableWebsocketHandshake=true
stunServerDNS=127.0.0.1
INI
  status=0
  java_run -Dtelvo.test.home="$state/home" -Dtelvo.test.queries="$state/queries.xml" \
    -Dtelvo.test.profile=java@example.org -Dtelvo.test.password=java-password \
    -cp "$TELVO_TEST_JAR:$TELVO_JAR:$JUNIT_CLASSPATH" org.junit.runner.JUnitCore com.telvo.api.test.TelvoDeviceTest \
    || status=$?
  if [ "$status" -ne 0 ]; then
    for peer in device basestation; do
      echo "--- what the simulated $peer printed:" >&2
      cat "$state/$peer.out" >&2
    done
  fi
  exit "$status"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
