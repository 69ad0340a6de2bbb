#!/usr/bin/env bash
# Checks that every unit of host/ includes only from its own folder or from the folders
# below it:  app  <-  transport, turn, desktop  <-  media  <-  session  <-  update  <-  broker  <-  service  <-  host/main.cpp.
# Folders under internal/ (internal/hostupdate) count as the one folder "internal", the
# lowest library of the updater: it may use app and itself. The updater (update) reports
# through the session and uses internal.
# Prints each include that reaches upwards or sideways and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/../host"
declare -A allowed=(
  [app]="app"
  [internal]="app internal"
  [transport]="app transport"
  [turn]="app turn"
  [desktop]="app desktop"
  [media]="app transport desktop media"
  [session]="app transport desktop media session"
  [update]="app internal transport desktop media session update"
  [broker]="app internal transport desktop media session update broker turn"
  [service]="app internal transport desktop media session update broker service turn"
)
bad=0
while IFS= read -r file; do
  folder=${file%%/*}  # the first path component: internal/hostupdate/x.cpp is in "internal"
  [ "$folder" = "$file" ] && continue  # the entry point may include anything
  [ -n "${allowed[$folder]+x}" ] || { echo "$file: folder $folder has no place in the layering"; bad=1; continue; }
  while IFS= read -r inc; do
    top=${inc%%/*}
    case " ${allowed[$folder]} " in
      *" $top "*) ;;
      *) echo "$file includes \"$inc\", which $folder may not use"; bad=1 ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
exit $bad
