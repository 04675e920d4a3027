#!/usr/bin/env bash
# Every JSON text the server reads goes through src/http/json_body.h, whose cost follows the size
# of the text, whatever its source (a request, a peer, a file, a stored column): no other place
# parses JSON text with nlohmann's own readers. Lists each place that does.
#   one_json_reader_test.sh <source dir>
set -euo pipefail
src="${1:?source dir}/src"
reader='src/http/json_body.h'
found=$(cd "$src/.." && grep -rnE \
  -e '\b[A-Za-z_:]*([Jj]son|JSON)[A-Za-z_]*(<[^>]*>)?::(parse|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)[[:space:]]*\(' \
  -e '"[[:space:]]*_json\b' \
  -e '>>[[:space:]]*[A-Za-z_]*([Jj]son|JSON|doc|body)\b[^(]*;' \
  --include='*.h' --include='*.cpp' src | grep -v "^$reader:" || true)
if [ -n "$found" ]; then
  echo "JSON read outside $reader (use http::ParseJSON, ParseLeadingJSON or ParseJSONOrDiscarded):"
  echo "$found"
  exit 1
fi
echo "one JSON reader"
