#!/usr/bin/env bash
# Every relative link in ROOT/README.md and ROOT/docs/*.md leads to a file or
# folder that exists, and every #anchor to a heading of the file it names (as
# the repository's web view makes anchors of headings). Links in code are no
# links. First the check itself, on a small tree with one link of each kind
# broken: it must name exactly those.
# usage: check_links.sh ROOT
set -euo pipefail
root=$1

# Prints "heading FILE SLUG" for each heading and "link FILE TARGET" for each
# link of the Markdown files given.
scan() {
  awk '
    FNR == 1 { fenced = 0; delete seen }
    /^```/ { fenced = !fenced; next }
    fenced { next }
    /^#+ / {
      slug = tolower($0)
      sub(/^#+ /, "", slug)
      gsub(/[^a-z0-9 _-]/, "", slug)
      gsub(/ /, "-", slug)
      print "heading", FILENAME, (slug in seen) ? slug "-" seen[slug] : slug
      seen[slug]++
    }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        print "link", FILENAME, substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$@"
}

# Prints one line for each link of the files given that leads nowhere.
broken_links() {
  local scanned kind file target path anchor
  scanned=$(mktemp)
  scan "$@" >"$scanned"
  while read -r kind file target; do
    [ "$kind" = link ] || continue
    case "$target" in *://* | mailto:*) continue ;; esac
    path=${target%%#*}
    anchor=""
    [[ $target == *"#"* ]] && anchor=${target#*#}
    if [ -z "$path" ]; then
      path=$file
    else
      path=$(dirname "$file")/$path
    fi
    if [ ! -e "$path" ]; then
      echo "$file: $target: no such file"
    elif [ -n "$anchor" ] && ! scan "$path" | grep -qxF "heading $path $anchor"; then
      echo "$file: $target: no heading with the anchor #$anchor"
    fi
  done <"$scanned"
  rm -f "$scanned"
}

# The check itself: a link of each kind, good and broken.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir "$fixture/docs"
cat >"$fixture/README.md" <<'TEXT'
# Top

See [the guide](docs/guide.md), [its part](docs/guide.md#a-part-of-it-code-too), [this](#top),
[the web](https://example.com/x#y), `[code](missing.md)` and [gone](docs/gone.md).
```
[in a fence](missing-too.md)
```
TEXT
cat >"$fixture/docs/guide.md" <<'TEXT'
# The guide
## A part of it: `Code`, too
## A part of it: `Code`, too
Back [home](../README.md#top), [twice](#a-part-of-it-code-too-1), [wrong](../README.md#bottom)
and [another](#nowhere).
TEXT
expected="$fixture/README.md: docs/gone.md: no such file
$fixture/docs/guide.md: ../README.md#bottom: no heading with the anchor #bottom
$fixture/docs/guide.md: #nowhere: no heading with the anchor #nowhere"
got=$(broken_links "$fixture/README.md" "$fixture/docs/guide.md")
if [ "$got" != "$expected" ]; then
  printf 'check_links.sh: the check itself is wrong; on its fixture it found:\n%s\nnot:\n%s\n' \
    "$got" "$expected" >&2
  exit 1
fi

cd "$root"
got=$(broken_links README.md docs/*.md)
if [ -n "$got" ]; then
  printf 'broken links:\n%s\n' "$got" >&2
  exit 1
fi
echo "every relative link of README.md and docs/ leads to its file and heading"
