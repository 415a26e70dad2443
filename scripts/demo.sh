#!/usr/bin/env bash
# The main job on a local default: builds everything, starts the reference
# central server on 127.0.0.1, writes sample alerts as a sensor would, runs the
# agent for a few cycles while more alerts arrive, and shows what the server
# stored (alerts and the outcomes of a few approved, simulated actions).
set -euo pipefail
cd "$(dirname "$0")/.."

# The build shows one line per step; what the tools print goes to a log file.
mkdir -p build
log=build/demo-build.log
: >"$log"
step() { # title command...
  local title=$1 start=$SECONDS
  shift
  printf '%-52s' "$title"
  if "$@" >>"$log" 2>&1; then
    echo "ok ($((SECONDS - start)) s)"
  else
    echo "failed"
    echo "   the last lines of $log:"
    tail -n 20 "$log" | sed 's/^/   /'
    exit 1
  fi
}
step "[1/3] Debian packages" scripts/setup.sh
step "[2/3] configuring (cmake)" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDE_TESTS=OFF -DDE_BENCH=OFF
step "[3/3] building diriver-edivu and nydo-central" \
  cmake --build build -j"$(nproc)" --target diriver-edivu nydo-central
echo "   build details: $log"

source scripts/work-dir.sh diriver-edivu-demo
demo=$work

mkdir -p "$demo/queue" "$demo/sensor/rustinel" "$demo/sensor/wazuh" "$demo/state"
token=nydo_demo_0123456789

echo "== starting the reference central server"
# The web console's admin token, made fresh for this run.
openssl rand -hex 16 >"$demo/console-token"
build/nydo-central --listen 127.0.0.1:0 --ready-file "$demo/port" --db "$demo/central.db" \
  --token "$token" --queue-dir "$demo/queue" \
  --console 127.0.0.1:0 --console-token-file "$demo/console-token" >"$demo/central.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/port" ] && [ "$(wc -l <"$demo/port")" -ge 2 ] && break; sleep 0.1; done
port=$(sed -n 1p "$demo/port")
console_port=$(sed -n 2p "$demo/port")
echo "   listening on 127.0.0.1:$port"
echo "   web console on http://127.0.0.1:$console_port/ (admin token: $(cat "$demo/console-token"))"

# A sensor writes one JSON alert per line.
alert() { # file level description
  printf '{"timestamp":"%s","rule":{"level":%d,"description":"%s","id":"5710"},"agent":{"name":"demo"},"data":{"srcip":"203.0.113.7"}}\n' \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$2" "$3" >>"$1"
}
alert "$demo/sensor/wazuh/alerts.json" 3 "login ok"
alert "$demo/sensor/wazuh/alerts.json" 12 "brute force <ssh> & co"
alert "$demo/sensor/wazuh/alerts.json" 7 "new user"
# (A file shorter than 256 bytes counts as replaced when it grows, and is sent
# again from its start; these lines make the file longer than that at once.)
printf '{"engine":"rustinel","severity":"high","rule":"proc-injection","pid":4321,"image":"C:\\\\Users\\\\Public\\\\invoice.exe","parent":"explorer.exe"}\n' >>"$demo/sensor/rustinel/events.log"
printf '{"engine":"rustinel","severity":"low","rule":"dns-query","domain":"example.com","process":"C:\\\\Windows\\\\System32\\\\svchost.exe","answers":["93.184.216.34"]}\n' >>"$demo/sensor/rustinel/events.log"

cat >"$demo/config.json" <<JSON
{"server":"http://127.0.0.1:$port","interval":1,"state":"$demo/state",
 "sources":[
  {"vendor":"rustinel","path":"$demo/sensor/rustinel/*.log","token":"$token"},
  {"vendor":"wazuh","path":"$demo/sensor/wazuh/alerts*.json","token":"$token","start":"begin",
   "match":{"field":"rule.level","regex":"^1[0-5]$"}}]}
JSON

# An analyst approves one command of each action for every agent; without
# --enforce the agent only simulates them.
cat >"$demo/queue/approved.json" <<JSON
[{"agent_id":"*","action":"kill_process","params":{"pid":4321}},
 {"agent_id":"*","action":"isolate_host"},
 {"agent_id":"*","action":"unisolate_host"},
 {"agent_id":"*","action":"block_hash","params":{"sha256":"$(printf 'demo' | sha256sum | cut -c1-64)"}},
 {"agent_id":"*","action":"quarantine_file","params":{"path":"C:/Users/Public/invoice.exe"}},
 {"agent_id":"*","action":"remediate","params":{"shell":"cmd","command":"ipconfig /flushdns"}}]
JSON

echo "== running the agent (wazuh source filtered on rule.level 10-15)"
build/diriver-edivu --config "$demo/config.json" >"$demo/agent.log" 2>&1 &
pids+=($!)
sleep 3
echo "== the sensor writes more alerts while the agent runs"
alert "$demo/sensor/wazuh/alerts.json" 15 "malware detected"
alert "$demo/sensor/wazuh/alerts.json" 2 "noise"
printf '{"engine":"rustinel","severity":"critical","rule":"ransomware-canary"}\n' >>"$demo/sensor/rustinel/events.log"
sleep 3
kill "${pids[1]}" 2>/dev/null || true

echo "== agent log"
cat "$demo/agent.log"
echo
echo "== what the central server stored (sqlite3 $demo/central.db)"
sqlite3 -header -column "$demo/central.db" \
  "SELECT vendor, count(*) AS alerts FROM alerts GROUP BY vendor;"
echo
sqlite3 "$demo/central.db" "SELECT vendor || '  ' || substr(line, 1, 110) FROM alerts ORDER BY id LIMIT 8;"
echo
sqlite3 -header -column "$demo/central.db" \
  "SELECT command_id, ok, substr(result, 1, 100) AS result FROM reports ORDER BY command_id;"

echo
echo "== web console: http://127.0.0.1:$console_port/ (admin token: $(cat "$demo/console-token"))"
if [ -t 0 ]; then
  read -r -p "   press Enter to stop the server and end the demo " _ || true
fi
