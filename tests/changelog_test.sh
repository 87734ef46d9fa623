#!/usr/bin/env bash
# The package's changelog made from NEWS as a person writes it: what comes
# out for a good history, and a clear refusal, with nothing written, for
# each way a history can be wrong.
#   tests/changelog_test.sh packaging/changelog.awk
set -uo pipefail
script=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
intro=$'What changed, newest first.\n'

# Runs the script on NEWS text for package version 2.0; sets status, out
# (the changelog, empty when none was written) and err.
make_changelog() {
  rm -f "$scratch/changelog"
  printf '%s' "$1" >"$scratch/NEWS"
  awk -v package=jetdb -v version="${2:-2.0}" -v "maintainer=${3:-A Person <a.person@example.org>}" \
    -v output="$scratch/changelog" -f "$script" "$scratch/NEWS" 2>"$scratch/err"
  status=$?
  out=$(cat "$scratch/changelog" 2>/dev/null)
  err=$(cat "$scratch/err")
}

problem() {
  echo "FAIL $1: $2" >&2
  failures=$((failures + 1))
}

# --- A good history ----------------------------------------------------------
two_versions="$intro
2.0, 2027-03-01
  - Rows are stored when the window closes.
  - A longer point that goes on
    to a second line.

1.0, 2026-12-24
  - The first release.
"
expected='jetdb (2.0) unstable; urgency=medium

  * Rows are stored when the window closes.
  * A longer point that goes on
    to a second line.

 -- A Person <a.person@example.org>  Mon, 01 Mar 2027 12:00:00 +0000

jetdb (1.0) unstable; urgency=medium

  * The first release.

 -- A Person <a.person@example.org>  Thu, 24 Dec 2026 12:00:00 +0000'
make_changelog "$two_versions"
((status == 0)) || problem TwoVersionsNewestFirst "refused: $err"
[[ $out == "$expected" ]] || problem TwoVersionsNewestFirst $'wrote:\n'"$out"

# Written on another system, with CRLF line ends: the same changelog.
make_changelog "${two_versions//$'\n'/$'\r\n'}"
[[ $status == 0 && $out == "$expected" ]] || problem CrlfLineEnds "status $status, $err"$'\n'"$out"

# The weekday of each date, as the date tool has it: leap days, month and
# century edges.
for date in 1970-01-01 1999-12-31 2000-02-29 2024-02-29 2024-03-01 2026-12-24 2100-02-28 2100-03-01; do
  make_changelog "$intro
2.0, $date
  - A point.
"
  want=$(LC_ALL=C date -u -d "$date 12:00:00" '+%a, %d %b %Y %H:%M:%S +0000')
  [[ $status == 0 && $out == *" -- A Person <a.person@example.org>  $want" ]] ||
    problem "Weekday $date" "want $want, status $status: $err"$'\n'"$out"
done

# --- Histories the build refuses ---------------------------------------------
# name | NEWS after the introduction | what the message must say
while IFS='|' read -r name news message; do
  [[ -z $name ]] && continue
  make_changelog "$intro"$'\n'"$(printf '%b' "$news")"
  ((status != 0)) || problem "$name" "accepted"
  [[ -z $out && ! -e $scratch/changelog ]] || problem "$name" "a changelog was written anyway"
  [[ $err == *"$message"* ]] || problem "$name" "message \"$err\" lacks \"$message\""
done <<'CASES'
NewestIsNotTheProjectVersion|1.0, 2026-12-24\n  - The first release.\n|the package is version 2.0; add 2.0 at the top
OlderVersionAboveNewer|1.0, 2026-12-24\n  - One.\n\n2.0, 2027-03-01\n  - Two.\n|the package is version 2.0
DatesGoingForward|2.0, 2026-01-01\n  - Two.\n\n1.0, 2026-12-24\n  - One.\n|version 1.0 is dated on or after the version above it
SameDateTwice|2.0, 2026-12-24\n  - Two.\n\n1.0, 2026-12-24\n  - One.\n|version 1.0 is dated on or after
VersionTwice|2.0, 2027-03-01\n  - Two.\n\n2.0, 2026-12-24\n  - Again.\n|version 2.0 is there twice
NoLeapDay|2.0, 2026-02-29\n  - Two.\n|no such date: 2026-02-29
NoLeapDayInCentury|2.0, 2100-02-29\n  - Two.\n|no such date: 2100-02-29
MonthThirteen|2.0, 2026-13-01\n  - Two.\n|no such date: 2026-13-01
DateWrittenOtherwise|2.0, 24.12.2026\n  - Two.\n|a version line reads "VERSION, YYYY-MM-DD"
VersionWithoutDate|2.0\n  - Two.\n|a version line reads "VERSION, YYYY-MM-DD"
VersionWithoutPoints|2.0, 2027-03-01\n\n1.0, 2026-12-24\n  - One.\n|version 2.0 has no points
LastVersionWithoutPoints|2.0, 2027-03-01\n  - Two.\n\n1.0, 2026-12-24\n|version 1.0 has no points
PointBeforeAnyVersion|  - Loose.\n2.0, 2027-03-01\n  - Two.\n|a point before the first version line
ContinuedLineWithoutPoint|2.0, 2027-03-01\n    continued\n|a continued line with no point above it
PointWithAsterisk|2.0, 2027-03-01\n  * Two.\n|a point begins "  - "
PointIndentedByTab|2.0, 2027-03-01\n\t- Two.\n|a version line reads
LineOver76Columns|2.0, 2027-03-01\n  - This point runs on and on past the seventy-sixth column of the NEWS file.\n|NEWS:4: longer than 76 columns
NoVersionAtAll||no version line
CASES

# The maintainer goes into every entry's trailer as dpkg reads it.
make_changelog "$two_versions" 2.0 "nobody"
[[ $status != 0 && -z $out && $err == *'"Name <address>"'* ]] || problem MaintainerWithoutAddress "status $status: $err"

if ((failures)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all changelog cases passed"
