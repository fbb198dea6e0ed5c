#!/usr/bin/env bash
# The remote server against nginx on the same machine in the same run: wrk sends
# GET /state (with the key, Connection: close) at 1, 10, 32 and 50 connections to the host's
# server and to nginx (one worker, loopback, keep-alive off) serving a file of the same
# size. Then the host's memory with 32 idle connections each holding 1 MB of an
# unfinished request. See docs/benchmarks.md.
#
# Usage: bench/remote_bench.sh [BUILD_DIR]     (default: build-bench beside this folder)
# Environment: DURATION (seconds per wrk run, 5), ROUNDS (3), STATE_BYTES (256).
#
# Each connection count is measured ROUNDS times, alternating which server goes first;
# the best run of each server is reported. On a machine shared with other work, other
# processes only ever slow a run down, so the best run is the one least disturbed.
# Installs wrk and nginx with apt-get when they are missing (needs root or sudo).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
state_bytes=${STATE_BYTES:-256}
nginx_port=18080

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    # Installing nginx would start its system service on port 80 where services start
    # on install; the benchmark runs its own nginx, so none is started.
    policy_added=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
        $sudo chmod 755 /usr/sbin/policy-rc.d
        policy_added=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    [[ -n $policy_added ]] && $sudo rm -f /usr/sbin/policy-rc.d
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target morvane_remote_host >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-remote-bench.XXXXXX")
host_pid=""
nginx_pid=""
cleanup() {
    [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null || true
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The host's remote server.
"$build_dir/bench/morvane_remote_host" "$state_bytes" >"$work/host.out" &
host_pid=$!
for _ in $(seq 100); do [[ -s $work/host.out ]] && break; sleep 0.05; done
read -r port key _ <"$work/host.out"
host_url="http://127.0.0.1:$port/state?k=$key"
curl -s "$host_url" >"$work/state.json"
size=$(stat -c %s "$work/state.json")

# nginx: one worker, no keep-alive, no log, serving a file of the same size.
mkdir -p "$work/www" "$work/nginx"
cp "$work/state.json" "$work/www/state"
# nginx's worker drops root's rights; it must be able to reach the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/state"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    default_type application/json;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$nginx_port;
        location / { root $work/www; add_header Cache-Control no-store; }
    }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/state" >/dev/null && break; sleep 0.05; done
if ! cmp -s <(curl -s "http://127.0.0.1:$nginx_port/state") "$work/state.json"; then
    echo "remote_bench.sh: nginx does not serve the file:" >&2
    cat "$work/nginx/error.log" >&2
    exit 1
fi
nginx_url="http://127.0.0.1:$nginx_port/state?k=$key"

echo "== machine"
echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel: $(uname -r); $(/usr/sbin/nginx -v 2>&1); $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "body: $size bytes from both servers"
echo

# "requests/s p99" of one wrk run. wrk counts a closed connection as a read error when
# the server closes first; with Connection: close that is every request, so errors of
# that kind are expected and only non-2xx answers would matter.
measure() {
    local url=$1 connections=$2 out
    out=$(wrk -t1 -c"$connections" -d"${duration}s" --latency -H "Connection: close" "$url")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "wrk: non-2xx answers from $url" >&2
        echo "$out" >&2
        exit 1
    fi
    local rps p99 errors
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    # connect/read errors: connections the server closed without an answer (the host
    # closes connections beyond its cap of 32 at once).
    errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6}' <<<"$out")
    echo "$rps $p99 ${errors:-0}"
}

# The best of several runs: "requests/s p99 unanswered" of the run with the most requests/s.
best() {
    sort -g -r -k1,1 | head -1
}

echo "== GET /state, Connection: close, best of $rounds runs of ${duration} s each"
printf "%-12s %12s %10s %12s %12s %10s %12s %8s\n" connections "host req/s" "host p99" "host unans." \
    "nginx req/s" "nginx p99" "nginx unans." ratio
for c in 1 10 32 50; do
    : >"$work/host-$c"
    : >"$work/nginx-$c"
    for ((round = 0; round < rounds; round++)); do
        if ((round % 2 == 0)); then
            measure "$host_url" "$c" >>"$work/host-$c"
            measure "$nginx_url" "$c" >>"$work/nginx-$c"
        else
            measure "$nginx_url" "$c" >>"$work/nginx-$c"
            measure "$host_url" "$c" >>"$work/host-$c"
        fi
    done
    read -r host_rps host_p99 host_errors < <(best <"$work/host-$c")
    read -r nginx_rps nginx_p99 nginx_errors < <(best <"$work/nginx-$c")
    ratio=$(awk -v a="$host_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2fx", a / b}')
    printf "%-12s %12s %10s %12s %12s %10s %12s %8s\n" "$c" "$host_rps" "$host_p99" "$host_errors" \
        "$nginx_rps" "$nginx_p99" "$nginx_errors" "$ratio"
    echo "  all runs, host:  $(tr '\n' ';' <"$work/host-$c")"
    echo "  all runs, nginx: $(tr '\n' ';' <"$work/nginx-$c")"
done
echo

echo "== memory with 32 idle connections holding 1 MB each"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$host_pid/status"; }
echo "host RSS before: $(rss) kB"
python3 - "$port" "$key" "$host_pid" <<'EOF'
import socket, sys, time
port, key, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
held = []
# Each sends a head line and then 1 MB of a header that never ends: a request the
# server must keep while it waits for the rest.
for _ in range(32):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /state?k={key} HTTP/1.1\r\nX-Hold: ".encode() + b"h" * 1_000_000)
    held.append(s)
time.sleep(1.0)
print(f"host RSS with 32 x 1 MB held: {rss()} kB")
extra = socket.create_connection(("127.0.0.1", port))
extra.settimeout(5)
extra.sendall(f"GET /state?k={key} HTTP/1.1\r\n\r\n".encode())
try:
    answer = extra.recv(100)
except ConnectionResetError:
    answer = b""
print("33rd connection:", "closed at once, no answer" if not answer else "answered: " + answer.decode(errors="replace").split("\r\n")[0])
for s in held:
    s.close()
time.sleep(1.0)
print(f"host RSS after they closed: {rss()} kB")
EOF
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
