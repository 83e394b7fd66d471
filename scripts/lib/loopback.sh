# Helpers for scripts that run the program and its stand-ins on loopback (sourced, not run).
# The caller sets `work` (a scratch folder) and traps EXIT with stop_all.

pids=()

# Stops everything started with run_bg, by pid.
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until a file holds a line matching the pattern.
wait_for() {
  for _ in $(seq 400); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "gave up waiting for '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

# Starts a program in the background, its output in $work/<name>.out; its pid goes into
# <name>_pid (dashes as underscores).
run_bg() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  eval "${name//-/_}_pid=$!"
}

# Starts a stand-in and, once it listens, puts its URL into the variable named first
# (not through $(...): the stand-in must stay a child of this shell, to be stopped by pid).
start_standin() {
  local var=$1 name=$2
  shift 2
  run_bg "$name" "$standins" "$@"
  wait_for "$work/$name.out" "listening on"
  printf -v "$var" '%s' "$(sed -n 's/^listening on //p' "$work/$name.out")"
}

# A certificate authority for this run ($work/ca.pem) and a server certificate it signed for
# 127.0.0.1 ($work/server.pem, $work/server.key).
make_test_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
    -subj "/CN=vorna loopback CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/server.pem" -days 1 -extfile "$work/ext" 2>/dev/null
}

# The stand-ins are test programs: built when missing or older than vorna.
ensure_standins() {
  # Under the test suite the build is complete and other tests run its executables: never
  # relink them underneath those.
  if [ -n "${VORNA_NO_BUILD:-}" ]; then
    [ -x "$standins" ] || { echo "$standins missing" >&2; return 1; }
    return 0
  fi
  if [ ! -x "$standins" ] || [ "$bin" -nt "$standins" ]; then
    cmake --build "$build" -j "$(nproc)" --target vorna-standins >/dev/null
  fi
}
