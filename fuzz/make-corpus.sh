#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus/ from small images made here with ImageMagick,
# cwebp, heif-enc, avifenc, cjpeg/jpegtran and exiftool. The seeds are committed; run this only
# to change them. Each seed stays well under 16 KiB.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 16x12 gradient:red-blue -depth 8 "$tmp/rgb.png"
convert -size 16x12 gradient:black-white -colorspace Gray -depth 8 "$tmp/grey.png"
convert -size 16x12 xc:none -fill '#30c08080' -draw 'circle 8,6 8,1' "$tmp/alpha.png"
convert "$tmp/rgb.png" -colors 8 "PNG8:$tmp/palette.png"
convert "$tmp/rgb.png" -quality 80 "$tmp/base.jpg"
convert "$tmp/grey.png" -quality 80 "$tmp/grey.jpg"
jpegtran -progressive -optimize "$tmp/base.jpg" > "$tmp/prog.jpg"
cp "$tmp/base.jpg" "$tmp/meta.jpg"
exiftool -q -overwrite_original -Comment=seed -Make=Seed -Model=One -Orientation#=6 -GPSLatitude=1 \
    -GPSLatitudeRef=N -DateTimeOriginal='2020:01:02 03:04:05' -XMP-dc:Title=Seed -IPTC:By-line=Ann "$tmp/meta.jpg"
cp "$tmp/rgb.png" "$tmp/text.png"
exiftool -q -overwrite_original -PNG:Comment=seed -XMP-dc:Title=Seed "$tmp/text.png"
convert "$tmp/grey.png" -profile /dev/null "$tmp/grey-plain.png" 2>/dev/null || cp "$tmp/grey.png" "$tmp/grey-plain.png"
cwebp -quiet -q 70 "$tmp/rgb.png" -o "$tmp/lossy.webp"
cwebp -quiet -lossless "$tmp/alpha.png" -o "$tmp/alpha.webp"
cp "$tmp/lossy.webp" "$tmp/meta.webp"
exiftool -q -overwrite_original -Make=Seed -XMP-dc:Title=Seed "$tmp/meta.webp"
heif-enc -q 40 -o "$tmp/plain.heic" "$tmp/rgb.png" >/dev/null
avifenc -s 8 "$tmp/rgb.png" "$tmp/plain.avif" >/dev/null
convert "$tmp/rgb.png" "$tmp/seed.gif"
convert "$tmp/rgb.png" "$tmp/seed.bmp"
convert "$tmp/rgb.png" -compress none "$tmp/seed.tiff"

# Decode and ImageInfo/Metadata seeds start with the byte that picks the file suffix.
prefixed() { # dir index file name
    mkdir -p "$out/$1"
    { printf "\\x$(printf %02x "$2")"; cat "$3"; } > "$out/$1/$4"
}
rm -rf "$out"/{Decode,ImageInfo,Metadata,Png,JpegLossless,HeifBoxes,WebpContainer,CompressionCache,InstanceChannel,Zopfli}
# Decode: jpg png webp heic avif gif bmp tiff ico bin
prefixed Decode 0 "$tmp/base.jpg" base.jpg
prefixed Decode 0 "$tmp/prog.jpg" prog.jpg
prefixed Decode 0 "$tmp/grey.jpg" grey.jpg
prefixed Decode 1 "$tmp/palette.png" palette.png
prefixed Decode 1 "$tmp/alpha.png" alpha.png
prefixed Decode 2 "$tmp/lossy.webp" lossy.webp
prefixed Decode 2 "$tmp/alpha.webp" alpha.webp
prefixed Decode 3 "$tmp/plain.heic" plain.heic
prefixed Decode 4 "$tmp/plain.avif" plain.avif
prefixed Decode 5 "$tmp/seed.gif" seed.gif
prefixed Decode 6 "$tmp/seed.bmp" seed.bmp
prefixed Decode 9 "$tmp/plain.heic" sniffed.heic
# ImageInfo: jpg png webp heic avif tiff
prefixed ImageInfo 0 "$tmp/meta.jpg" meta.jpg
prefixed ImageInfo 1 "$tmp/text.png" text.png
prefixed ImageInfo 2 "$tmp/meta.webp" meta.webp
prefixed ImageInfo 3 "$tmp/plain.heic" plain.heic
prefixed ImageInfo 4 "$tmp/plain.avif" plain.avif
prefixed ImageInfo 5 "$tmp/seed.tiff" seed.tiff
# Metadata: jpg png webp heic tiff; the high bits of the first byte are the keep flags
prefixed Metadata $((0x00)) "$tmp/meta.jpg" meta-dropall.jpg
prefixed Metadata $((0xF0)) "$tmp/meta.jpg" meta-keepall.jpg
prefixed Metadata $((0xB1)) "$tmp/text.png" text.png
prefixed Metadata $((0x72)) "$tmp/meta.webp" meta.webp
prefixed Metadata $((0xF3)) "$tmp/plain.heic" plain.heic
mkdir -p "$out/Png" "$out/JpegLossless" "$out/HeifBoxes" "$out/WebpContainer" "$out/CompressionCache"
cp "$tmp/rgb.png" "$tmp/grey.png" "$tmp/alpha.png" "$tmp/palette.png" "$tmp/text.png" "$out/Png/"
cp "$tmp/base.jpg" "$tmp/prog.jpg" "$tmp/grey.jpg" "$tmp/meta.jpg" "$out/JpegLossless/"
cp "$tmp/plain.heic" "$tmp/plain.avif" "$out/HeifBoxes/"
# Zopfli: the first byte picks a PNG as it is (0), a byte run (1) or a PNG made from the bytes
# (2); the second sizes and lays them out.
prefixed Zopfli 0 "$tmp/rgb.png" png-rgb.png
for seed in rgb:11 palette:3c alpha:92; do
    { printf "\x02\x${seed#*:}"; cat "$tmp/${seed%:*}.png"; } > "$out/Zopfli/made-${seed%:*}.bin"
done
{ printf '\x01\x03'; cat "$tmp/text.png"; } > "$out/Zopfli/run-text.bin"
{ printf '\x01\x00'; head -c 256 /dev/urandom; } > "$out/Zopfli/run-noise.bin"
cp "$tmp/lossy.webp" "$tmp/alpha.webp" "$tmp/meta.webp" "$out/WebpContainer/"
printf '[]' > "$out/CompressionCache/empty.json"
printf '[{"key":"0#1","outputPath":"/nonexistent/a.jpg","compressedSize":10,"originalSize":20,"timestamp":"2024-01-02T03:04:05"}]' \
    > "$out/CompressionCache/one.json"
printf '[{"key":"x","outputPath":5},{"key":"y"},7,null,{"key":"0#1","compressedSize":-1,"originalSize":"a","timestamp":1}]' \
    > "$out/CompressionCache/odd.json"

# InstanceChannel: the first byte sets the piece size; then frames of a 64-bit big-endian length
# and a body, the first body an init message (QDataStream string, type, instance, CRC-16).
mkdir -p "$out/InstanceChannel"
python3 - "$out/InstanceChannel" <<'PY'
import struct, sys
d = sys.argv[1]
def qstring(s):
    b = s.encode('utf-16-be')
    return struct.pack('>I', len(b)) + b
def crc16(data):  # ISO 3309 (X.25)
    crc = 0xffff
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xffff
def frame(body):
    return struct.pack('>q', len(body)) + body
init = qstring('tindrel-fuzz') + bytes([3]) + struct.pack('>I', 1)
init += struct.pack('>H', crc16(init))
announce = qstring('tindrel-fuzz') + bytes([2]) + struct.pack('>I', 2) + struct.pack('>H', 0)
open(d + '/message', 'wb').write(bytes([15]) + frame(init) + frame(b'/home/user/a.jpg\n/home/user/b.png'))
open(d + '/announce', 'wb').write(bytes([255]) + frame(announce))
open(d + '/huge-length', 'wb').write(bytes([7]) + struct.pack('>q', 1 << 40))
PY
