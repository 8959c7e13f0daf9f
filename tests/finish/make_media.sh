#!/usr/bin/env bash
# Makes the media the finishing tests read, with the same ffmpeg the program
# runs: nothing of it is committed. Usage: make_media.sh OUTPUT_DIR
set -euo pipefail
out=$1
ff=(ffmpeg -nostdin -hide_banner -v error -y)
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

src=(-f lavfi -i testsrc2=d=10:s=320x180:r=25 -f lavfi -i sine=d=10.3:r=48000)
"${ff[@]}" "${src[@]}" -c:v libx264 -preset veryfast -c:a aac av.mp4
"${ff[@]}" -i av.mp4 -c copy -movflags +faststart av_faststart.mp4
"${ff[@]}" -i av.mp4 -c copy av_copy.mp4
"${ff[@]}" -i av.mp4 -c copy -an av_noaudio.mp4
"${ff[@]}" -i av.mp4 -map 0:v -map 0:a -map 0:a -c copy av_two_audio.mp4
"${ff[@]}" -f lavfi -i testsrc2=d=10:s=320x180:r=25 -itsoffset 0.4 -f lavfi -i sine=d=10:r=48000 \
  -c:v libx264 -preset veryfast -c:a aac av_offset.mp4
"${ff[@]}" -i av.mp4 -c copy av.ts
"${ff[@]}" -i av.mp4 -c copy av.flv
"${ff[@]}" -i av.mp4 -c copy av.mkv

# Codecs and profiles that call for a compatibility copy.
short=(-f lavfi -i testsrc2=d=3:s=320x180:r=25 -f lavfi -i sine=d=3:r=48000)
"${ff[@]}" "${short[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 \
  -c:a aac hevc.mp4
"${ff[@]}" -i hevc.mp4 -c copy hevc.mkv
"${ff[@]}" "${short[@]}" -c:v libx264 -preset veryfast -pix_fmt yuv420p10le -c:a aac hi10.mp4
"${ff[@]}" "${short[@]}" -c:v libx264 -preset veryfast -pix_fmt yuv444p -c:a aac hi444.mp4

# The recorder's fragmented layout: stopped normally, and cut before its
# fragment index as a killed recording is.
"${ff[@]}" -f lavfi -i testsrc2=d=12:s=320x180:r=25 -f lavfi -i sine=d=12:r=48000 \
  -c:v libx264 -preset veryfast -g 50 -c:a aac -movflags +frag_keyframe -frag_duration 2000000 \
  frag_stopped.mp4
mfra=$(tail -c 4 frag_stopped.mp4 | od -An -tu1 | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
head -c $(($(stat -c %s frag_stopped.mp4) - mfra)) frag_stopped.mp4 >frag_killed.mp4

# A recording cut short inside its last media box, as a kill or a power loss
# during a write leaves it: the box index says more than the file holds.
# Prints the offset and size of the last top-level box of at least 8 KiB
# (a fragmented file ends on a small flush fragment a killed one never got).
last_big_box() {
  local file=$1 size pos=0 box found=""
  size=$(stat -c %s "$file")
  while [ "$pos" -lt "$size" ]; do
    box=$(od -An -tu1 -j "$pos" -N 4 "$file" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
    [ "$box" -ge 8192 ] && found="$pos $box"
    pos=$((pos + box))
  done
  echo "$found"
}
cut_inside_last_box() {
  local at len
  read -r at len < <(last_big_box "$1")
  head -c $((at + len * 6 / 10)) "$1" >"$2"
}
cut_inside_last_box frag_killed.mp4 frag_cut.mp4
cut_inside_last_box av_faststart.mp4 faststart_cut.mp4

# 4000 fixed pseudo-random bytes in the middle of a transport stream.
cp av.ts damaged.ts
head -c 4000 < <(openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff -iv 0 \
  -in /dev/zero 2>/dev/null) | dd of=damaged.ts bs=4000 seek=25 conv=notrunc status=none

# 60 s of MP3 whose last two thirds are zeros: it reads through, but no
# audio decodes from 30 s on.
"${ff[@]}" -f lavfi -i sine=d=60:r=44100 -c:a libmp3lame -b:a 64k z60.mp3
size=$(stat -c %s z60.mp3)
head -c $((size / 3)) z60.mp3 >z60.tmp
head -c $((size - size / 3)) /dev/zero >>z60.tmp
mv z60.tmp z60.mp3

cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
