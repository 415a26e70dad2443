#!/usr/bin/env bash
# check.sh DB ACCEPTED RUN: looks up every line the fleet simulator had
# accepted (ACCEPTED: "agent<TAB>lines accepted" per agent; an agent's lines
# are accepted in order, so that count names them all) in the server's
# database, among the lines that carry the run mark RUN. Prints one line:
# accepted, found, missing, duplicates; exits 1 when any is missing.
set -euo pipefail
db=$1 accepted=$2 run=$3
read -r want found dups < <(sqlite3 -separator ' ' "$db" <<SQL
CREATE TEMP TABLE want(a INTEGER PRIMARY KEY, n INTEGER);
.mode tabs
.import $accepted want
.mode list
.separator ' '
CREATE TEMP TABLE got AS
  SELECT json_extract(line, '\$.a') AS a, json_extract(line, '\$.s') AS s, count(*) AS c
  FROM alerts WHERE json_extract(line, '\$.fleet') = '$run' GROUP BY 1, 2;
SELECT COALESCE((SELECT sum(n) FROM want), 0),
       (SELECT count(*) FROM got JOIN want USING(a) WHERE got.s < want.n),
       COALESCE((SELECT sum(c) - count(*) FROM got), 0);
SQL
)
missing=$((want - found))
echo "# lines accepted $want, found in the database $found, missing $missing, stored twice $dups"
[ "$missing" = 0 ]
