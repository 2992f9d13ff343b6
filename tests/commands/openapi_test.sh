#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GET /api/v1/openapi.json from the running service: an OpenAPI 3.1 document that a real
# validator accepts and that names every command's arguments, job route, event and kind the
# service lists. Loopback only; skips (77) without node or the page tests' npm packages.
set -u
. "$VELMORA_SOURCE_DIR/tests/serve/serve_lib.sh"
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }
[ -d "$VELMORA_SOURCE_DIR/tests/page/node_modules/@seriousme/openapi-schema-validator" ] ||
  { echo "SKIP: the page tests' npm packages are not installed (make build runs npm ci)"; exit 77; }

addr=$(private_address)
start_serve --http "$addr:9870" --osc off || exit 1
token=$(cat "$work/config/com.velmora.console/serve-token")
get() { curl -sS -f -H "Authorization: Bearer $token" "http://$addr:9870/api/v1/$1" -o "$work/$2"; }
get openapi.json openapi.json; check "GET openapi.json" $?
get commands commands.json; check "GET commands" $?
get event-types events.json; check "GET event-types" $?
node "$(dirname "$0")/openapi_check.mjs" "$work/openapi.json" "$work/commands.json" "$work/events.json"
check "the document is valid and complete" $?
finish
