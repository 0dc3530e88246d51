#!/usr/bin/env bash
# The updater end to end: a reference server publishes a newer order program,
# the updater downloads it, records its version and starts it; a second run
# finds nothing newer and only starts it.
#
# Usage: tools/demo.sh <release-build-dir>      (./run demo calls it)
set -euo pipefail

BUILD=${1:?usage: tools/demo.sh <release-build-dir>}
BUILD=$(cd "$BUILD" && pwd)
HOST=127.0.0.1
PORT=8000
SERVER_VERSION=2.0
LOCAL_VERSION=1.0

find_program() {
  local name=$1 found
  found=$(find "$BUILD" -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1)
  if [ -z "$found" ]; then
    echo "demo: $name was not built in $BUILD" >&2
    exit 1
  fi
  echo "$found"
}

UPDATER=$(find_program quendel-updater)
SERVER=$(find_program plix-devserver)
SAMPLE=$(find_program sample-quendel)

# Something already answering on the port would take the updater's calls.
if (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; then
  echo "demo: port $PORT on $HOST is already in use; stop what listens there and try again." >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quendel-demo.XXXXXX")
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The server side: the sample order program, published as ORDER_FILE.
mkdir -p "$WORK/server" "$WORK/client"
cp "$SAMPLE" "$WORK/server/quendel.exe"
"$SERVER" --listen "$HOST:$PORT" --version "$SERVER_VERSION" \
  --publish "ORDER_FILE=$WORK/server/quendel.exe" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/server.log" 2>/dev/null && break
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "demo: the server did not start:" >&2
    cat "$WORK/server.log" >&2
    SERVER_PID=
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "listening on" "$WORK/server.log"; then
  echo "demo: the server did not start within 10 seconds" >&2
  exit 1
fi

# The client side: the updater in its own folder with an older version.
cp "$UPDATER" "$WORK/client/quendel-updater"
printf '[Application]\r\nServer Ip=%s\r\nVersion=%s\r\n' "$HOST" "$LOCAL_VERSION" >"$WORK/client/OrdConfig.ini"
MARKER="$WORK/started.log"
: >"$MARKER"

local_version() { sed -n 's/^Version=\(.*\)\r\{0,1\}$/\1/p' "$WORK/client/OrdConfig.ini" | tr -d '\r'; }

wait_for_starts() {
  local want=$1
  for _ in $(seq 50); do
    [ "$(wc -l <"$MARKER")" -ge "$want" ] && return 0
    sleep 0.1
  done
  return 1
}

run_updater() {
  local n=$1 status=0
  echo
  echo "== run $n: quendel-updater (local version $(local_version), server version $SERVER_VERSION)"
  QUENDEL_MARKER="$MARKER" "$WORK/client/quendel-updater" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "demo: the updater failed with exit status $status" >&2
    exit 1
  fi
  if ! wait_for_starts "$n"; then
    echo "demo: the order program was not started" >&2
    exit 1
  fi
}

echo "Server: plix-devserver on $HOST:$PORT, client version $SERVER_VERSION, ORDER_FILE = sample order program"
echo "Client: $WORK/client with OrdConfig.ini (Server Ip=$HOST, Version=$LOCAL_VERSION), no quendel.exe yet"

run_updater 1
if ! cmp -s "$WORK/server/quendel.exe" "$WORK/client/quendel.exe"; then
  echo "demo: quendel.exe was not downloaded" >&2
  exit 1
fi
SIZE=$(stat -c %s "$WORK/client/quendel.exe")
echo "-> downloaded quendel.exe ($SIZE bytes, identical to the server's), recorded Version=$(local_version), started the program"

BEFORE=$(stat -c %Y.%i "$WORK/client/quendel.exe")
run_updater 2
if [ "$(stat -c %Y.%i "$WORK/client/quendel.exe")" != "$BEFORE" ]; then
  echo "demo: the second run replaced quendel.exe although it was up to date" >&2
  exit 1
fi
echo "-> nothing newer on the server: nothing downloaded, Version=$(local_version), started the program"

echo
echo "The order program was started $(wc -l <"$MARKER") times:"
sed 's/^/   /' "$MARKER"
echo "Demo finished."
