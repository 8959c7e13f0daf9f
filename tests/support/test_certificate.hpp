#pragma once
// A self-signed certificate for the tests' loopback TLS servers, made for
// this run and trusted only by the test that asks for it. The key is an
// elliptic-curve one: making an RSA key took the openssl command a fifth of
// a second of processor time or more, and several hundred cases make one.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace plumacast::test_support {

// Writes cert.pem and key.pem into dir, valid for every name of hosts.
// False when openssl failed.
inline bool make_test_certificate(const std::filesystem::path& dir,
                                  const std::vector<std::string>& hosts) {
  std::string san = "subjectAltName=";
  for (const auto& h : hosts) san += std::string(san.back() == '=' ? "" : ",") + "DNS:" + h;
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=plumacast-test -addext '" +
      san + "' -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
      "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace plumacast::test_support
