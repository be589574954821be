#!/usr/bin/env bash
# What a user could write instead of the tool: the same export as a shell script
# of curl and jq, the same requests and pauses, one file per page. One curl
# process per request, as such a script does.
#
#   curl-jq-export.sh BASEURL TOKENID TOKENSECRET EXPORTDIR
set -euo pipefail
base=$1 auth="Authorization: Token $2:$3" out=$4
get() { curl -sSf -H "$auth" "$base/api/$1"; }

# Prints "id<TAB>json" for every record of one catalogue.
collect() {
  local offset=0 batch n
  while :; do
    sleep 0.5
    batch=$(get "$1?count=200&offset=$offset")
    n=$(jq '.data | length' <<<"$batch")
    jq -c '.data[] | [.id, .] | "\(.[0])\t\(.[1] | tojson)"' -r <<<"$batch"
    [ "$n" -lt 200 ] && return
    offset=$((offset + 200))
  done
}

declare -A book chapter
while IFS=$'\t' read -r id rec; do book[$id]=$(jq -r .slug <<<"$rec"); done < <(collect books)
while IFS=$'\t' read -r id rec; do chapter[$id]=$(jq -r .slug <<<"$rec"); done < <(collect chapters)
mapfile -t ids < <(collect pages | cut -f1 | sort -n)
for id in "${ids[@]}"; do
  page=$(get "pages/$id")
  IFS=$'\t' read -r bid cid slug md < <(jq -r '[.book_id, .chapter_id, .slug, (.markdown != "")] | @tsv' <<<"$page")
  dir=$out/${book[$bid]}
  [ -n "${chapter[$cid]+x}" ] && dir=$dir/${chapter[$cid]}
  mkdir -p "$dir"
  if [ "$md" = true ]; then
    jq -j .markdown <<<"$page" >"$dir/$slug.md"
  else
    jq -j .html <<<"$page" >"$dir/$slug.html"
  fi
  sleep 0.1666667
done
