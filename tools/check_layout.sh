#!/bin/sh
# Checks the include order of the source folders: a folder includes only
# from itself and the folders before it in the order of the README's
# layout; the window (ui/) includes nothing from the filesystem scan
# (fsscan/) or the program entry (app/), also not through the headers it
# includes, and opens no medium reader; the workflow's files (app/ but the
# program entry and the start-up check of Tk), media/ and ui/workflow.h
# include nothing of Tk, also not through the headers they include. Prints
# each breach and exits 1 when there is one.
#
# Usage: check_layout.sh [SOURCE_DIR]
set -u
root=${1:-.}
order="media carving system fsscan imaging ui app"
bad=0

# The folder's own includes of project headers: "file:line: folder/name".
includes() {
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$root/$1" \
    --include='*.h' --include='*.cpp' 2>/dev/null |
    sed -E "s|^$root/||; s|^([^:]+:[0-9]+):.*#[[:space:]]*include[[:space:]]+\"([^\"]+)\".*|\1: \2|"
}

# The position of a folder in the order (0: not a source folder).
position() {
  i=0
  for f in $order; do
    i=$((i + 1))
    [ "$f" = "$1" ] && { echo "$i"; return; }
  done
  echo 0
}

for dir in $order; do
  [ -d "$root/$dir" ] || { echo "missing source folder: $dir"; bad=1; continue; }
  own=$(position "$dir")
  includes "$dir" > "${TMPDIR:-/tmp}/check_layout.$$"
  while IFS= read -r line; do
    header=${line##*: }
    target=${header%%/*}
    at=$(position "$target")
    if [ "$at" -gt "$own" ]; then
      echo "$line: $dir/ includes from $target/, which comes after it"
      bad=1
    fi
  done < "${TMPDIR:-/tmp}/check_layout.$$"
  rm -f "${TMPDIR:-/tmp}/check_layout.$$"
done

# The headers ui/ reaches, through every header it includes (the project's
# headers only), none from fsscan/ or app/.
seen=" "
todo=$(includes ui | sed 's/.*: //' | sort -u)
while [ -n "$todo" ]; do
  next=""
  for h in $todo; do
    case "$seen" in *" $h "*) continue ;; esac
    seen="$seen$h "
    case "$h" in
      fsscan/* | app/*)
        echo "ui/ reaches $h"
        bad=1
        ;;
    esac
    [ -f "$root/$h" ] || continue
    more=$(grep -hE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$root/$h" |
      sed -E 's|.*"([^"]+)".*|\1|')
    next="$next $more"
  done
  todo=$next
done

# ui/ opens no reader: no medium reader is named outside comments.
if sed -E 's|//.*||' "$root"/ui/*.h "$root"/ui/*.cpp |
  grep -nE '\b(RawReader|MediumReader|open_medium|tsk_img_open)\b' > /dev/null; then
  for f in "$root"/ui/*.h "$root"/ui/*.cpp; do
    sed -E 's|//.*||' "$f" | grep -nE '\b(RawReader|MediumReader|open_medium|tsk_img_open)\b' |
      sed "s|^|${f#"$root"/}:|; s|\$| (ui/ opens no reader)|"
  done
  bad=1
fi

# Nothing of Tk: Tcl's and Tk's own headers, and the window's Tk layer.
# Prints each file among FILES... (paths under the root), and each project
# header they reach, that includes one, as "file: header (from start)".
tk_reached() {
  for start in "$@"; do
    seen=" "
    todo=$start
    while [ -n "$todo" ]; do
      next=""
      for h in $todo; do
        case "$seen" in *" $h "*) continue ;; esac
        seen="$seen$h "
        [ -f "$root/$h" ] || continue
        grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*(<(tcl|tk)[A-Za-z]*\.h>|"ui/tk\.h")' "$root/$h" |
          sed -E "s|^([0-9]+):.*include[[:space:]]*[<\"]([^>\"]+)[>\"].*|$h:\1: \2 (reached from $start)|"
        more=$(grep -hE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$root/$h" |
          sed -E 's|.*"([^"]+)".*|\1|')
        next="$next $more"
      done
      todo=$next
    done
  done
}
workflow_files=$(cd "$root" && ls app/*.h app/*.cpp 2>/dev/null |
  grep -vE '^app/(main\.cpp|entry\.(h|cpp)|startup\.(h|cpp))$')
media_files=$(cd "$root" && ls media/*.h media/*.cpp 2>/dev/null)
breaches=$(tk_reached $workflow_files $media_files ui/workflow.h | sort -u | awk '!seen[$1]++')
if [ -n "$breaches" ]; then
  printf '%s\n' "$breaches" | sed 's|$| (the workflow, media/ and ui/workflow.h include nothing of Tk)|'
  bad=1
fi

[ "$bad" -eq 0 ] && echo "layout: every folder includes only from itself and the folders before it; the workflow, media/ and ui/workflow.h include nothing of Tk"
exit "$bad"
