#!/usr/bin/env bash
# The build's check of the layers, on a copy of the tree: it passes the tree
# as it is, and fails, naming the file and the header, for each kind of
# include that crosses the layers.
#   tests/layers_test.sh <source folder>
set -uo pipefail
root=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
cp -r "$root/db" "$root/ui" "$root/app" "$root/cmake" "$scratch/"

check() {
  cmake -DROOT="$scratch" -P "$scratch/cmake/Layers.cmake" >"$scratch/out" 2>&1
}

check || { echo "FAIL: the tree as it is was refused: $(cat "$scratch/out")" >&2; failures=$((failures + 1)); }

# Each line: the file that gets the include, the header it includes.
while read -r file header; do
  cp "$scratch/$file" "$scratch/saved"
  printf '#include "%s"\n' "$header" >>"$scratch/$file"
  if check; then
    echo "FAIL: $file including $header was let through" >&2
    failures=$((failures + 1))
  elif ! grep -qF "$file" "$scratch/out" || ! grep -qF "$header" "$scratch/out"; then
    echo "FAIL: the refusal of $file including $header does not name them: $(cat "$scratch/out")" >&2
    failures=$((failures + 1))
  fi
  cp "$scratch/saved" "$scratch/$file"
done <<'CASES'
db/postgres/Server.cpp db/sqlcipher/Engine.h
db/sqlcipher/FileLink.cpp db/postgres/Server.h
db/sqlcipher/Keys.cpp db/ADODB.h
db/postgres/Table.h db/ADOX_TLB.h
db/Seam.h db/ADODB.h
db/Dataset.cpp db/sqlcipher/Engine.h
db/Engines.cpp db/postgres/ServerLink.h
ui/GridFind.cpp db/sqlcipher/RowFind.h
app/Unit1.cpp db/sqlcipher/DerivedKeys.h
db/ADODB.cpp ui/TDBGrid.h
CASES

((failures == 0)) && echo "layers: every crossing refused"
exit $((failures > 0))
