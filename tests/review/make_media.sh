#!/usr/bin/env bash
# Makes the recordings the transcript tests read, in the folder given:
# Chinese speech padded with silence to 95 s, with a small test picture, as
# MP4 (with the recorder's fragment flags), MKV, FLV and TS; a file without
# audio; one whose audio ends 5 s before its picture; and a 65 s MP4 that
# speaks again at 35 s, so that the second chunk is not skipped as silence;
# a 48 kHz stereo tone whose timestamps jump 1.37 s ahead at 10 s and one
# at 44.1 kHz that steps 0.3 s back at 7 s, as a stream reconnect leaves them.
# The marker's name changes whenever a recording is added.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -f done-3 ] && exit 0
espeak-ng -v cmn -s 150 -w speech.wav "欢迎来到直播间，今天我们介绍新的产品，请大家多多关注。"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
video=(-f lavfi -i "testsrc=size=96x64:rate=5")
ff "${video[@]}" -i speech.wav -filter_complex "[1:a]aresample=16000,apad[a]" -map 0:v -map "[a]" \
  -t 95 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 32k \
  -movflags +frag_keyframe -frag_duration 2000000 rec95.mp4
ff -i rec95.mp4 -c copy rec95.mkv
ff -i rec95.mp4 -c copy rec95.flv
ff -i rec95.mp4 -c copy rec95.ts
ff "${video[@]}" -t 20 -c:v libx264 -preset ultrafast -g 10 video_only.mp4
ff "${video[@]}" -f lavfi -i "sine=frequency=300:sample_rate=16000" -filter_complex "[1:a]atrim=0:15[a]" \
  -map 0:v -map "[a]" -t 20 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 32k short_audio.mkv
ff "${video[@]}" -i speech.wav -i speech.wav -filter_complex \
  "[1:a]aresample=16000,apad=whole_dur=35[a0];[2:a]aresample=16000,apad[a1];[a0][a1]concat=n=2:v=0:a=1[a]" \
  -map 0:v -map "[a]" -t 65 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 32k \
  -movflags +frag_keyframe -frag_duration 2000000 rec65_twice.mp4
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" \
  -af "asetpts='PTS+if(gte(T,10),1.37/TB,0)'" -c:a aac -ac 2 gap_ahead.mkv
ff -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=20" \
  -af "asetpts='PTS-if(gte(T,7),0.3/TB,0)'" -c:a aac -ac 2 -f flv gap_back.flv
touch done-3
