#!/bin/sh
# A message-channel plugin (sms.send / email.send) for tests. Keeps the JSON-RPC request it was
# sent in request.json, and answers with the result object in result.<method>.json when there is
# one, else in result.json (default: ok). When a file named fail exists it exits 1 without
# answering.
request=$(cat)
printf '%s' "$request" > request.json
if [ -f fail ]; then
  echo "channel plugin failed on purpose" >&2
  exit 1
fi
method=$(printf '%s' "$request" | grep -o '"method": *"[^"]*"' | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/')
if [ -n "$method" ] && [ -f "result.$method.json" ]; then
  result=$(cat "result.$method.json")
elif [ -f result.json ]; then
  result=$(cat result.json)
else
  result='{"ok":true,"provider":"test","message":"sent"}'
fi
printf '{"jsonrpc":"2.0","id":"test","result":%s}' "$result"
