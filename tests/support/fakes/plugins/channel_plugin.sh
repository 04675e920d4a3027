#!/bin/sh
# A plugin for tests (message channels, payment). Keeps the JSON-RPC request it was sent in
# request.json and appends it, one line per call, to calls.log. Answers with the result object
# in result.<method>.json when that exists (result.payment.notify.json), else result.json, else
# ok. When a file named fail exists it exits 1 without answering. When a file named hold exists
# each call waits for a file named release before it answers; while it waits its pid is a file in
# running/, and on arrival it appends how many calls were running, itself included, to seen.log.
# The host writes the request as one line; the shell reads it itself, without a process for it.
IFS= read -r request || [ -n "$request" ]
printf '%s\n' "$request" > request.json
printf '%s\n' "$request" >> calls.log
# The request's own "method" comes before its params (which may hold a "method" of their own);
# shell expansions only, so that many calls at once stay cheap.
method=""
case "$request" in
  *'"method":"'*)
    rest=${request#*\"method\":\"}
    method=${rest%%\"*}
    ;;
esac
if [ -f hold ]; then
  mkdir -p running
  : > "running/$$"
  set -- running/*
  echo $# >> seen.log
  while [ ! -f release ]; do sleep 0.01; done
  rm -f "running/$$"
fi
if [ -f fail ]; then
  echo "channel plugin failed on purpose" >&2
  exit 1
fi
if [ -n "$method" ] && [ -f "result.$method.json" ]; then
  result=$(cat "result.$method.json")
elif [ -f result.json ]; then
  result=$(cat result.json)
else
  result='{"ok":true,"provider":"test","message":"sent"}'
fi
printf '{"jsonrpc":"2.0","id":"test","result":%s}' "$result"
