#!/bin/bash
# Renders the launcher page's pictures from their sources in art/ to the files the page loads.
# The rendered files are committed, so building the launcher needs none of this; run it after
# changing a picture (art/slide.py first, when the slide changed).
#
# Needs the Debian packages librsvg2-bin (rsvg-convert), imagemagick (convert) and optipng.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
art=$top/art
out=$top/resources/launcher_page/images
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for tool in rsvg-convert convert optipng; do
  command -v "$tool" >/dev/null || { echo "draw_art: $tool is missing" >&2; exit 1; }
done

mkdir -p "$out/news" "$out/slides"

# svg, png path below images/, expected width x height
png() {
  rsvg-convert "$art/$1" -o "$tmp/out.png"
  local size
  size=$(identify -format '%wx%h' "$tmp/out.png")
  [ "$size" = "$3" ] || { echo "draw_art: $1 rendered at $size, not $3" >&2; exit 1; }
  optipng -quiet -o7 -strip all "$tmp/out.png"
  mv "$tmp/out.png" "$out/$2"
}

png logo.svg       logo.png        168x40
png bg_loader.svg  bg_loader.png   16x10
png bg_loader2.svg bg_loader2.png  16x10
png icons.svg      icons.png       384x24
png news_icon.svg  news/pic3.png   64x64

rsvg-convert "$art/slide.svg" -o "$tmp/slide.png"
convert "$tmp/slide.png" -strip -sampling-factor 4:2:0 -interlace JPEG -quality 85 \
  "$out/slides/img_01.jpg"

ls -l "$out"/*.png "$out"/news/pic3.png "$out"/slides/img_01.jpg
