#!/usr/bin/env bash
# Checks the Debian package that ./jetdb.sh package made, on this machine:
#  - the desktop entry, the AppStream metadata and the man pages it ships are
#    valid, and it asks for the libraries and files the program needs;
#  - its copyright file, in Debian's machine-readable format, covers every
#    file with LICENSE's terms; its changelog is NEWS for this version;
#    lintian finds no error and no warning that an override does not explain;
#  - it installs with apt-get; the installed program, started once from a
#    shell in a temporary folder and once through its desktop entry with a
#    temporary home, shows its window, creates its database on a press and
#    exits when the window is closed;
#  - removing and purging it leaves none of its files behind.
#   packaging/check-package.sh [build directory, default build-package]
# Installing needs root or sudo. A jetdb already installed is left alone: the
# check refuses to run rather than replace it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

sudo=()
((EUID == 0)) || sudo=(sudo)
apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q)

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# ./jetdb.sh package installs what the check runs.
for tool in lintian dpkg-parsechangelog desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || fail "$tool is missing: ./jetdb.sh package installs it"
done
/usr/bin/python3 -c 'import debian.copyright' 2>/dev/null || fail "python3-debian is missing: ./jetdb.sh package installs it"

debs=("$build"/jetdb_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one jetdb_*.deb in $build, found: ${debs[*]}"
deb=$(realpath "${debs[0]}")
echo "Checking $deb"

scratch=$(mktemp -d)
installed_by_us=0
cleanup() {
  if ((installed_by_us)) && known; then "${apt_get[@]}" purge jetdb >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- What the package ships ------------------------------------------------
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"

# desktop-file-validate prints hints too; any message fails the check.
report=$(desktop-file-validate "$tree/usr/share/applications/jetdb.desktop" 2>&1) ||
  fail "desktop-file-validate failed: $report"
[[ -z $report ]] || fail "desktop-file-validate: $report"

metainfos=("$tree"/usr/share/metainfo/*.metainfo.xml)
((${#metainfos[@]} == 1)) && [[ -f ${metainfos[0]} ]] || fail "expected one metainfo file, found: ${metainfos[*]}"
# Warnings fail too. With a screenshot URL the image is fetched, so an
# address that does not serve it fails.
appstreamcli validate --explain "${metainfos[0]}" || fail "appstreamcli validate failed"
# The metainfo against the desktop entry and the icons beside it.
appstreamcli validate-tree --explain "$tree" || fail "appstreamcli validate-tree failed"
# The screenshot part of the template, which the package leaves out when no
# URL is configured: its structure, with an address of the reserved
# example.org that is never shipped, and therefore not fetched.
cmake -Dtemplate=resources/jetdb.metainfo.xml.in -Doutput="$scratch/screenshot.metainfo.xml" \
  -Dapp_id="$(basename "${metainfos[0]}" .metainfo.xml)" -Dscreenshot=docs/screenshot.png \
  -Dscreenshot_url=https://example.org/jetdb/screenshot.png -P packaging/metainfo.cmake
grep -q '<screenshot type="default">' "$scratch/screenshot.metainfo.xml" || fail "the template has no screenshot"
appstreamcli validate --no-net --explain "$scratch/screenshot.metainfo.xml" ||
  fail "appstreamcli validate failed on the metainfo with a screenshot"

for page in "$tree"/usr/share/man/man1/jetdb.1.gz "$tree"/usr/share/man/ja/man1/jetdb.1.gz; do
  [[ -f $page ]] || fail "missing man page ${page#"$tree"}"
  # What lintian runs: any troff warning fails.
  report=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
    fail "man cannot format ${page#"$tree"}: $report"
  [[ -z $report ]] || fail "man page ${page#"$tree"}: $report"
done

# --- Licence, history and lintian --------------------------------------------
doc=$tree/usr/share/doc/jetdb
[[ -f $doc/copyright ]] || fail "missing /usr/share/doc/jetdb/copyright"
# Debian's own parser of the machine-readable format, strict: every file of
# the checkout falls under a Files paragraph whose licence text is there,
# and the program's own is the text of LICENSE.
git ls-files -z >"$scratch/files" || fail "git ls-files failed: the check runs in a checkout"
/usr/bin/python3 - "$doc/copyright" LICENSE "$scratch/files" <<'PYTHON' || fail "the copyright file is wrong (above)"
import re, sys
from debian import copyright as dep5

def words(text):
    return " ".join(line for line in text.split("\n") if line.strip() != ".").split()

with open(sys.argv[1], encoding="utf-8") as f:
    parsed = dep5.Copyright(f, strict=True)
# The parser only warns about a Format it does not know.
if parsed.header.format != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
    sys.exit(f"Format is not the machine-readable format 1.0: {parsed.header.format}")
if parsed.header.upstream_name != "jetdb":
    sys.exit("Upstream-Name is not jetdb")
texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
own = open(sys.argv[2], encoding="utf-8").read()
notice = re.match(r"MIT License\n\nCopyright \(c\) (.+)\n\n", own)
if not notice:
    sys.exit("LICENSE does not begin with its title and copyright line")
problems = []
for name in open(sys.argv[3], "rb").read().decode().split("\0"):
    if not name:
        continue
    paragraph = parsed.find_files_paragraph(name)
    if paragraph is None:
        problems.append(f"{name}: under no Files paragraph")
        continue
    synopsis = paragraph.license.synopsis
    if not (paragraph.license.text or texts.get(synopsis)):
        problems.append(f"{name}: licence {synopsis} has no text")
program = parsed.find_files_paragraph("app/main.cpp")
if program is None or program.license.synopsis != "Expat":
    problems.append("the program's files are not under the MIT (Expat) licence")
elif words(program.license.text or texts["Expat"]) != words(own[notice.end():]):
    problems.append("the Expat text is not the text of LICENSE")
elif notice.group(1) not in program.copyright:
    problems.append(f"the program's Copyright field lacks \"{notice.group(1)}\"")
if problems:
    more = f"\n... and {len(problems) - 10} more" if len(problems) > 10 else ""
    sys.exit("\n".join(problems[:10]) + more)
PYTHON

# The changelog: dpkg reads it without a word, its newest entry is this
# version, and its points were written for people, not copied from commits.
[[ -f $doc/changelog.gz ]] || fail "missing /usr/share/doc/jetdb/changelog.gz"
gzip -cd "$doc/changelog.gz" >"$scratch/changelog" || fail "changelog.gz is not gzip"
report=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || fail "dpkg-parsechangelog: $report"
[[ $report == "$(dpkg-deb -f "$deb" Version)" ]] || fail "the changelog's newest version is not the package's: $report"
copied=$(git log --format=%s | awk -v changelog="$scratch/changelog" '
  BEGIN { while ((getline line < changelog) > 0) if (sub(/^  \* /, "", line)) points[line] = 1 }
  { for (p in points) if (index($0, p) == 1) print p }' | sort -u)
[[ -z $copied ]] || fail "changelog points that are commit subjects: $copied"

# Any error or warning fails, unless the package's overrides file silences
# it; each override says why on the comment above it (one comment may serve
# the group of lines below it), and one that silences nothing fails too.
overrides=$tree/usr/share/lintian/overrides/jetdb
if [[ -f $overrides ]]; then
  bare=$(awk '/^[[:space:]]*$/ { reason = 0; next } /^#/ { reason = 1; next } !reason { print FNR ": " $0 }' "$overrides")
  [[ -z $bare ]] || fail "lintian overrides without a reason on the comment above:"$'\n'"$bare"
fi
# Lintian says it should not run as root; it reads the package only.
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1 |
  grep -v '^running with root privileges is not recommended!$'; exit "${PIPESTATUS[0]}") ||
  fail "lintian found errors or warnings:"$'\n'"$report"
[[ -z $report ]] || echo "$report"
! grep -q 'unused-override' <<<"$report" || fail "lintian overrides that silence nothing: remove them"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/')
for wanted in libsqlcipher1 libkeyutils1 libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 fonts-ipafont-gothic qt6-translations-l10n; do
  grep -qxF "$wanted" <<<"$depends_names" || fail "Depends lacks $wanted"
done

# --- Install ---------------------------------------------------------------
# Whether dpkg has jetdb in any state but "not installed".
known() {
  dpkg-query -W -f='${db:Status-Abbrev}' jetdb 2>/dev/null | grep -q '^.[^n]'
}
known && fail "jetdb is installed on this machine; remove it first (the check installs and removes it)"
# Directories the package would create, so their removal can be checked.
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$')
new_dirs=()
for path in "${paths[@]}"; do
  [[ -d $tree$path && ! -e $path ]] && new_dirs+=("$path")
done

# apt fetches a local file as its own unprivileged user: the copy sits where
# that user can read it.
mkdir "$scratch/apt" && chmod 755 "$scratch" "$scratch/apt"
cp "$deb" "$scratch/apt/" && chmod 644 "$scratch/apt/${deb##*/}"
installed_by_us=1
"${apt_get[@]}" install --no-install-recommends "$scratch/apt/${deb##*/}"
for file in /usr/bin/jetdb /usr/share/applications/jetdb.desktop "${metainfos[0]#"$tree"}" \
  /usr/share/doc/jetdb/copyright /usr/share/doc/jetdb/changelog.gz; do
  [[ -f $file ]] || fail "$file is not installed"
done

# --- Smoke runs --------------------------------------------------------------
cmake --build "$build" --target jetdb_smoke_driver
plugins=$(realpath "$build/packaging/smoke-plugins")
expected=$'shown: JETデータベースの作成\npress: 作成またはテーブル表示\ncolumns: ID 氏名 住所\nclosed'

# A home, a settings file as a person writes it, and the environment that
# loads the driver. Sets run_dir and run_env.
prepare_run() {
  run_dir=$scratch/$1
  mkdir -p "$run_dir/home/.config/jetdb" "$run_dir/runtime"
  chmod 700 "$run_dir/runtime"
  printf '[General]\nDatabasePassword=smoke run\n' >"$run_dir/home/.config/jetdb/jetdb.ini"
  chmod 600 "$run_dir/home/.config/jetdb/jetdb.ini"
  run_env=(HOME="$run_dir/home" XDG_CONFIG_HOME="$run_dir/home/.config" XDG_RUNTIME_DIR="$run_dir/runtime"
    QT_QPA_PLATFORM=offscreen
    QT_PLUGIN_PATH="$plugins" QT_QPA_GENERIC_PLUGINS="jetdbsmoke:$run_dir/report")
}

# The report without its pid line must be what a person would have seen, and
# the database must be where the program keeps it, encrypted.
check_run() {
  local how=$1 database=$2
  [[ -f $run_dir/report ]] || fail "$how: the driver never loaded (no report)"
  local seen
  seen=$(grep -v '^pid: ' "$run_dir/report")
  [[ $seen == "$expected" ]] || fail "$how: the run went otherwise:"$'\n'"$seen"$'\n'"expected:"$'\n'"$expected"
  [[ -s $database ]] || fail "$how: no database at $database"
  ! head -c 16 "$database" | cmp -s - <(printf 'SQLite format 3\0') || fail "$how: $database is not encrypted"
  echo "$how: window shown, database created, window closed"
}

# From a shell, in a temporary working folder: the database lands in its parent.
prepare_run shell
mkdir "$run_dir/work"
status=0
(cd "$run_dir/work" && exec env "${run_env[@]}" timeout 120 /usr/bin/jetdb) || status=$?
((status == 0)) || fail "the installed jetdb exited with status $status"
check_run "from a shell" "$run_dir/TEST.mdb"

# Through the desktop entry, as a menu starts it: gio hands the program off
# and returns, so the report's pid tells when it has gone. Whoever inherits
# it may not reap it at once: a zombie has gone too.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1 || true)
  [[ -n $state && $state != Z ]]
}
prepare_run desktop
env "${run_env[@]}" gio launch /usr/share/applications/jetdb.desktop
pid=
for _ in $(seq 600); do  # a bound for a hang, not a time limit on the run
  pid=$(sed -n 's/^pid: //p' "$run_dir/report" 2>/dev/null || true)
  [[ -n $pid ]] && ! running "$pid" && break
  sleep 0.2
done
if [[ -z $pid ]] || running "$pid"; then
  [[ -n $pid ]] && { kill "$pid" || true; }
  fail "the program started from the desktop entry did not end"
fi
check_run "from the desktop entry" "$run_dir/home/jetdb/TEST.mdb"

# --- Remove and purge --------------------------------------------------------
"${apt_get[@]}" remove jetdb
# Without conffiles, removing already makes dpkg forget the package; what it
# still holds, purge removes.
if known; then "${apt_get[@]}" purge jetdb; fi
installed_by_us=0
! known || fail "dpkg still knows jetdb: $(dpkg-query -W -f='${Status}' jetdb)"
left=()
for path in "${paths[@]}"; do
  [[ -d $tree$path ]] && continue
  [[ -e $path || -L $path ]] && left+=("$path")
done
for path in "${new_dirs[@]}"; do
  [[ -e $path ]] && left+=("$path/")
done
compgen -G '/var/lib/dpkg/info/jetdb.*' >/dev/null && left+=(/var/lib/dpkg/info/jetdb.*)
((${#left[@]} == 0)) || fail "left behind after purge: ${left[*]}"
echo "check-package: all checks passed"
