#pragma once
// The program-wide privacy filter. Every diagnostic text that is stored or
// exported (a room's last error, event-log messages and details, the
// diagnostics document, the previous run's panic log) passes it first.

#include <string>
#include <string_view>

namespace plumacast::os {

// Hides, in this order:
//  1. links of any scheme (http, rtmp, tcp, udp, srt, file, …, any case) up
//     to the next white space, angle bracket or quote: "[链接已隐藏]";
//  2. then, if what is left names a credential or another sensitive pair
//     (cookie, authorization, webhook, secret, password, sessionid, 密钥,
//     access/auth token, or key/token/sign/signature starting a word and
//     followed by ":" or "="), the whole text: "[敏感信息已隐藏]";
//  3. otherwise local paths up to the next white space or full-width colon:
//     drive paths (C:\…, c:/…, the letter not following a letter, digit or
//     scheme character), network paths (\\server\…) and absolute POSIX
//     paths of two or more components: "[本机路径已隐藏]".
// Case folding, \s and word boundaries follow Unicode, so Chinese characters
// count as word characters. Bytes that are not UTF-8 pass through untouched.
// Never fails; safe to call from any thread.
std::string redact_text(std::string_view text);

// For what leaves the machine (the diagnostics file), after redact_text:
// every file name the program makes is hidden as "[文件名已隐藏]", up to white
// space, a quote, an angle bracket or a colon. A recording's name carries
// the room's name, and for a pasted stream its address with "://" made
// "___", which the link rule cannot see. Hidden: a word holding the
// recordings' time stamp ("_2024-05-01_20-00-00"), and a word ending in an
// extension of the files the program writes (.mp4, .flv, .ts, .mkv, .mp3,
// .m4a, .csv, .xlsx, .srt, .txt, .json, .part, .tmp).
std::string redact_file_names(std::string_view text);

}  // namespace plumacast::os
