#!/usr/bin/env bash
# The plain-text rule of scripts/check-hub-qml over small views: every bad_*.qml is refused at the element that
# shows text in the default format (its line named in the bad file's report), good.qml passes.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../../scripts/check-hub-qml"
status=0
declare -A line=([bad_inline_text.qml]=5 [bad_inline_text_edit.qml]=5 [bad_content_item.qml]=7 [bad_text_edit.qml]=5)
for file in "$here"/plain_text_rule/bad_*.qml; do
  name="$(basename "$file")"
  if report="$("$check" --plain-text "$file" 2>&1)"; then
    echo "FAIL: $name passed the plain-text rule"
    status=1
  elif ! grep -q "$name:${line[$name]}: " <<<"$report"; then
    echo "FAIL: $name refused elsewhere than line ${line[$name]}: $report"
    status=1
  fi
done
if ! report="$("$check" --plain-text "$here/plain_text_rule/good.qml" 2>&1)"; then
  echo "FAIL: good.qml refused: $report"
  status=1
fi
[ $status -eq 0 ] && echo "plain-text rule: refuses every bad view, passes the good one"
exit $status
