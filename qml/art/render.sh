#!/bin/sh
# Renders the fixed-colour pictures of the interface from their drawings here.
# Needs rsvg-convert (Debian package librsvg2-bin); run it after changing a drawing.
set -e
cd "$(dirname "$0")"
out=../Orbisk
for tile in social-website social-reddit social-facebook social-twitter; do
    rsvg-convert -w 16 -h 16 -o "$out/svg/$tile.png" "$tile.svg"
    rsvg-convert -w 32 -h 32 -o "$out/svg/$tile@2x.png" "$tile.svg"
done
rsvg-convert -w 256 -h 256 -o "$out/icons/about_logo.png" about_logo.svg
