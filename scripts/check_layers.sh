#!/usr/bin/env bash
# Checks that every unit of host/ includes only from its own folder or from the folders
# below it:  app  <-  transport, turn, desktop  <-  media  <-  session  <-  update  <-  broker  <-  service  <-  host/main.cpp.
# In update/, the update library (hostupdate, keys) uses only app and itself; the updater
# beside it builds on it and the session.
# Prints each include that reaches upwards or sideways and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/../host"
declare -A allowed=(
  [app]="app"
  [transport]="app transport"
  [turn]="app turn"
  [desktop]="app desktop"
  [media]="app transport desktop media"
  [session]="app transport desktop media session"
  [update]="app transport desktop media session update updatelib"
  [broker]="app transport desktop media session update broker turn updatelib"
  [updatelib]="app updatelib"
  [service]="app transport desktop media session update broker service turn updatelib"
)
bad=0
while IFS= read -r file; do
  folder=${file%%/*}  # the first path component
  case "$file" in update/hostupdate.* | update/keys.*) folder=updatelib ;; esac
  [ "$folder" = "$file" ] && continue  # the entry point may include anything
  [ -n "${allowed[$folder]+x}" ] || { echo "$file: folder $folder has no place in the layering"; bad=1; continue; }
  while IFS= read -r inc; do
    top=${inc%%/*}
    case "$inc" in update/hostupdate.h | update/keys.h) top=updatelib ;; esac
    case " ${allowed[$folder]} " in
      *" $top "*) ;;
      *) echo "$file includes \"$inc\", which $folder may not use"; bad=1 ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
exit $bad
