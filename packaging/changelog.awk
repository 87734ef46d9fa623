# Writes the Debian changelog of a native package from the history a person
# keeps in NEWS:
#   awk -v package=jetdb -v version=1.0 -v maintainer='Name <mail>' \
#       -v output=changelog -f changelog.awk NEWS
# NEWS opens with a paragraph of its own; then each version is a line
# "VERSION, YYYY-MM-DD", newest first, with its points below it, each
# beginning "  - " and continued on lines indented by four spaces.
# The newest version must be the package's, and each date newer than the
# one below it, as dpkg and lintian expect. Nothing is written when NEWS
# breaks a rule: the message names its line.

function fail(message) {
  printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}

function leap(y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0
}

# Days since 1970-01-01 of a valid date.
function day_number(y, m, d,    n, i) {
  n = (y - 1970) * 365 + int((y - 1969) / 4) - int((y - 1901) / 100) + int((y - 1601) / 400)
  for (i = 1; i < m; i++) n += month_days[i] + (i == 2 && leap(y))
  return n + d - 1
}

BEGIN {
  split("31 28 31 30 31 30 31 31 30 31 30 31", month_days, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", month_names, " ")
  # 1970-01-01 was a Thursday.
  split("Thu Fri Sat Sun Mon Tue Wed", weekdays, " ")
  if (package == "" || version == "" || maintainer == "" || output == "") {
    print "changelog.awk: package, version, maintainer and output must be set" > "/dev/stderr"
    failed = 1
    exit 1
  }
  if (maintainer !~ /^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$/) {
    print "changelog.awk: the maintainer must read \"Name <address>\": " maintainer > "/dev/stderr"
    failed = 1
    exit 1
  }
  versions = 0
  in_intro = 1
}

{ sub(/\r$/, "") }

in_intro {
  if ($0 == "") in_intro = 0
  next
}

/^$/ { next }

/^[^ ]/ {
  if (!match($0, /^[0-9][0-9A-Za-z.+~]*, [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/))
    fail("a version line reads \"VERSION, YYYY-MM-DD\": " $0)
  if (versions > 0 && points[versions] == 0) fail("version " heading[versions] " has no points")
  comma = index($0, ", ")
  name = substr($0, 1, comma - 1)
  y = substr($0, comma + 2, 4) + 0
  m = substr($0, comma + 7, 2) + 0
  d = substr($0, comma + 10, 2) + 0
  if (m < 1 || m > 12 || d < 1 || d > month_days[m] + (m == 2 && leap(y)) || y < 1970)
    fail("no such date: " substr($0, comma + 2))
  if (versions == 0 && name != version)
    fail("the newest version is " name ", but the package is version " version "; add " version " at the top")
  for (i = 1; i <= versions; i++)
    if (heading[i] == name) fail("version " name " is there twice")
  days = day_number(y, m, d)
  if (versions > 0 && days >= day[versions])
    fail("version " name " is dated on or after the version above it")
  versions++
  heading[versions] = name
  day[versions] = days
  stamp[versions] = sprintf("%s, %02d %s %d 12:00:00 +0000", weekdays[days % 7 + 1], d, month_names[m], y)
  points[versions] = 0
  next
}

# Changelog lines longer than 80 columns are a lintian warning.
length($0) > 76 { fail("longer than 76 columns") }

/^  - [^ ]/ {
  if (versions == 0) fail("a point before the first version line")
  lines[versions, ++points[versions]] = "  * " substr($0, 5)
  next
}

/^    [^ ]/ {
  if (versions == 0 || points[versions] == 0) fail("a continued line with no point above it")
  lines[versions, ++points[versions]] = $0
  next
}

{ fail("a point begins \"  - \" and continues indented by four spaces: " $0) }

END {
  if (failed) exit 1
  if (versions == 0) {
    printf "%s: no version line\n", FILENAME > "/dev/stderr"
    exit 1
  }
  if (points[versions] == 0) {
    printf "%s: version %s has no points\n", FILENAME, heading[versions] > "/dev/stderr"
    exit 1
  }
  for (v = 1; v <= versions; v++) {
    if (v > 1) printf "\n" > output
    printf "%s (%s) unstable; urgency=medium\n\n", package, heading[v] > output
    for (i = 1; i <= points[v]; i++) print lines[v, i] > output
    printf "\n -- %s  %s\n", maintainer, stamp[v] > output
  }
  close(output)
}
