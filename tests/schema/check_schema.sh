#!/usr/bin/env bash
# Checks schema/ against a live MariaDB:
#  - every file loads, and loading all of them a second time changes nothing;
#  - the tables that start-up creates or completes come out exactly as start-up
#    would build them (tests/schema/startup_compat.sql), and the finance indexes exist;
#  - every table is InnoDB with utf8mb4_unicode_ci;
#  - the unique keys that once-only rules depend on refuse a second row with error 1062.
# Needs the local services (scripts/services start). Uses two scratch databases of its own
# and drops them on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
eval "$(scripts/services env)"

mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT"
  -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
db_schema="orv_schema_check_$$"
db_compat="orv_schema_compat_$$"
failures=0

cleanup() {
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$db_schema\`; DROP DATABASE IF EXISTS \`$db_compat\`" || true
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

sql() { "${mysql_cmd[@]}" -N -B "$1" -e "$2"; }

load_schema() {
  local f
  for f in schema/*.sql; do
    "${mysql_cmd[@]}" "$db_schema" < "$f" || { fail "loading $f"; return 1; }
  done
}

# SHOW CREATE TABLE of every table named, one line each (the client's batch output escapes the
# definition's line ends): the table, a tab, its definition without the AUTO_INCREMENT counter.
# One client for all of them: a client per table was most of this check's processor time.
show_tables() {
  local db=$1; shift
  local t query=
  for t in "$@"; do query+="SHOW CREATE TABLE \`$t\`;"; done
  [ -z "$query" ] || sql "$db" "$query" | sed -E 's/ AUTO_INCREMENT=[0-9]+//'
}

# The definitions alone.
dump_tables() { show_tables "$@" | cut -f2-; }

for db in "$db_schema" "$db_compat"; do
  "${mysql_cmd[@]}" -e "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
done

# 1. Load twice; the second load must not change any table.
load_schema
mapfile -t tables < <(sql "$db_schema" "SELECT table_name FROM information_schema.TABLES WHERE table_schema = DATABASE() ORDER BY table_name")
first=$(dump_tables "$db_schema" "${tables[@]}")
load_schema
mapfile -t tables_again < <(sql "$db_schema" "SELECT table_name FROM information_schema.TABLES WHERE table_schema = DATABASE() ORDER BY table_name")
second=$(dump_tables "$db_schema" "${tables_again[@]}")
[ "${tables[*]}" = "${tables_again[*]}" ] || fail "second load changed the table list"
[ "$first" = "$second" ] || fail "second load changed a table definition"
echo "tables: ${#tables[@]}"

# 2. The start-up tables match what start-up builds on an empty database.
"${mysql_cmd[@]}" "$db_compat" < tests/schema/startup_compat.sql
startup_tables=(notifications announcements announcement_reads activities activity_products user_oauth_connections
  stored_files stored_file_chunks)
declare -A schema_shape=() compat_shape=()
while IFS=$'\t' read -r t definition; do schema_shape[$t]=$definition; done \
  < <(show_tables "$db_schema" "${startup_tables[@]}")
while IFS=$'\t' read -r t definition; do compat_shape[$t]=$definition; done \
  < <(show_tables "$db_compat" "${startup_tables[@]}")
for t in "${startup_tables[@]}"; do
  a=${schema_shape[$t]:-}
  b=${compat_shape[$t]:-}
  if [ -z "$a" ] || [ "$a" != "$b" ]; then
    fail "table $t differs from the start-up shape"
    diff <(echo "$b") <(echo "$a") >&2 || true
  fi
done

# Finance indexes that start-up adds by name: present with the expected columns.
declare -A index_columns=()
while IFS=$'\t' read -r table index columns; do index_columns[$table.$index]=$columns; done \
  < <(sql "$db_schema" "SELECT table_name, index_name, GROUP_CONCAT(column_name ORDER BY seq_in_index)
        FROM information_schema.STATISTICS WHERE table_schema = DATABASE() GROUP BY table_name, index_name")
while read -r table index columns; do
  got=${index_columns[$table.$index]:-}
  [ "$got" = "$columns" ] || fail "index $table.$index is '$got', want '$columns'"
done <<'EOF'
recharge_orders idx_recharge_orders_status_id status,id
recharge_orders idx_recharge_orders_channel_id channel,id
recharge_orders idx_recharge_orders_status_channel_id status,channel,id
recharge_orders idx_recharge_orders_updated_status updated_at,status
balance_logs idx_balance_logs_user_id_id user_id,id
balance_logs idx_balance_logs_change_type_id change_type,id
EOF

# 3. Engine and collation of every table.
bad=$(sql "$db_schema" "SELECT table_name FROM information_schema.TABLES WHERE table_schema = DATABASE()
      AND (engine <> 'InnoDB' OR table_collation <> 'utf8mb4_unicode_ci')")
[ -z "$bad" ] || fail "tables not InnoDB/utf8mb4_unicode_ci: $bad"

# 4. Once-only rules: the first statement succeeds, repeating the second fails with 1062.
# Cases are separated by lines of "---"; within a case the first line is a name, the next
# line the setup, the last line the statement that must be refused. All cases' statements go to
# one client, one statement a line, which goes on past an error and names the line of each
# ("ERROR 1062 (23000) at line 4: ...").
case_names=() case_statements=()
add_case() { case_names+=("$1"); case_statements+=("$2;" "$3;"); }
cases=$(cat <<'EOF'
users email (case-insensitive)
INSERT INTO users (username, email) VALUES ('u1', 'a@example.com')
INSERT INTO users (username, email) VALUES ('u2', 'A@example.com')
---
users username
INSERT INTO users (username) VALUES ('dupname')
INSERT INTO users (username) VALUES ('dupname')
---
users phone
INSERT INTO users (username, phone) VALUES ('p1', '13800000000')
INSERT INTO users (username, phone) VALUES ('p2', '13800000000')
---
point_tasks daily check-in per user and day
INSERT INTO point_tasks (user_id, task_type, checkin_date) VALUES (1, 'daily_checkin', '2024-05-01')
INSERT INTO point_tasks (user_id, task_type, checkin_date) VALUES (1, 'daily_checkin', '2024-05-01')
---
downstream_sync_nonces per instance and rand_str
INSERT INTO downstream_sync_nonces (instance_id, rand_str_sha256) VALUES (1, REPEAT('a', 64))
INSERT INTO downstream_sync_nonces (instance_id, rand_str_sha256) VALUES (1, REPEAT('a', 64))
---
auto_renewal_events event_key
INSERT INTO auto_renewal_events (event_key, user_id, instance_id, old_expires_at) VALUES ('7:2024-05-01T00:00:00Z:1', 1, 7, '2024-05-01')
INSERT INTO auto_renewal_events (event_key, user_id, instance_id, old_expires_at) VALUES ('7:2024-05-01T00:00:00Z:1', 1, 7, '2024-05-01')
---
announcement_reads per announcement and user
INSERT INTO announcement_reads (announcement_id, user_id, read_at) VALUES (1, 1, NOW())
INSERT INTO announcement_reads (announcement_id, user_id, read_at) VALUES (1, 1, NOW())
---
activity_products per activity and product
INSERT INTO activity_products (activity_id, product_id) VALUES (1, 1)
INSERT INTO activity_products (activity_id, product_id) VALUES (1, 1)
---
user_oauth_connections per plugin and provider account
INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid) VALUES (1, 'github', 'x1')
INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid) VALUES (2, 'github', 'x1')
---
user_spend_events event_key
INSERT INTO user_spend_events (user_id, event_type, event_key) VALUES (1, 'server_purchase', 'O1:server_purchase')
INSERT INTO user_spend_events (user_id, event_type, event_key) VALUES (1, 'server_purchase', 'O1:server_purchase')
---
point_rewards per order, instance and source
INSERT INTO point_rewards (user_id, order_id, instance_id, source_type) VALUES (1, 1, 1, 'server_purchase')
INSERT INTO point_rewards (user_id, order_id, instance_id, source_type) VALUES (1, 1, 1, 'server_purchase')
---
agent_settlements one member commission per order
INSERT INTO agent_settlements (order_id, order_no, settlement_type, user_id) VALUES (1, 'O1', 'member_commission', 2)
INSERT INTO agent_settlements (order_id, order_no, settlement_type, user_id) VALUES (1, 'O1', 'member_commission', 3)
---
user_memberships one row per user
INSERT INTO user_memberships (user_id) VALUES (1)
INSERT INTO user_memberships (user_id) VALUES (1)
---
promo_codes code ignoring case
INSERT INTO promo_codes (code) VALUES ('SAVE10')
INSERT INTO promo_codes (code) VALUES ('save10')
---
system_settings one row per key
INSERT INTO system_settings (`key`, value) VALUES ('platform.site_name', '"shop"')
INSERT INTO system_settings (`key`, value) VALUES ('platform.site_name', '"other"')
EOF
)
name="" ; setup="" ; dup="" ; n=0
while IFS= read -r line; do
  if [ "$line" = "---" ]; then add_case "$name" "$setup" "$dup"; n=0; continue; fi
  case $n in 0) name=$line ;; 1) setup=$line ;; 2) dup=$line ;; esac
  n=$((n + 1))
done <<< "$cases"
add_case "$name" "$setup" "$dup"
declare -A line_error=()
while IFS= read -r line; do
  [[ $line =~ ^ERROR\ [0-9]+.*\ at\ line\ ([0-9]+): ]] && line_error[${BASH_REMATCH[1]}]=$line
done < <(printf '%s\n' "${case_statements[@]}" | "${mysql_cmd[@]}" --force -N -B "$db_schema" 2>&1 >/dev/null)
for i in "${!case_names[@]}"; do
  name=${case_names[$i]}
  setup_error=${line_error[$((2 * i + 1))]:-}
  dup_error=${line_error[$((2 * i + 2))]:-}
  if [ -n "$setup_error" ]; then
    fail "$name: setup failed: $setup_error"
  elif [ -z "$dup_error" ]; then
    fail "$name: duplicate accepted"
  elif [[ "$dup_error" != "ERROR 1062"* ]]; then
    fail "$name: wrong error: $dup_error"
  fi
done

# One-time point tasks carry no date and are not limited by the check-in key.
sql "$db_schema" "INSERT INTO point_tasks (user_id, task_type) VALUES (5, 'qq_community'), (5, 'qq_community')" \
  || fail "point_tasks without a date refused a second row"
# A check-in date given with a time of day still counts as that day.
sql "$db_schema" "INSERT INTO point_tasks (user_id, task_type, checkin_date) VALUES (6, 'daily_checkin', '2024-05-02')"
if sql "$db_schema" "INSERT INTO point_tasks (user_id, task_type, checkin_date) VALUES (6, 'daily_checkin', '2024-05-02 00:00:00')" 2>/dev/null; then
  fail "point_tasks accepted a second check-in written as a date-time"
fi
# Legacy provider settings may be stored as bare text.
sql "$db_schema" "INSERT INTO system_settings (\`key\`, value) VALUES ('notification.email.provider', 'mode.email.smtp_mail.default')" \
  || fail "system_settings refused a bare-text value"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "schema checks passed"
