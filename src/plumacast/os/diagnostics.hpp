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

}  // namespace plumacast::os
