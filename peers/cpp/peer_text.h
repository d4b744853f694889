// Small helpers the peer starters share: the interpreter that runs the Python
// peers, their failure exception, and the text handling of their answers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "peer.h"

namespace vxpeers::detail {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("vxpeers: " + what);
}

inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

inline std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The file name of a server certificate in the test certificate folder.
inline const char* CertName(Cert cert) {
  switch (cert) {
    case Cert::kLocalhost: return "localhost";
    case Cert::kWrongName: return "wrongname";
    case Cert::kExpired: return "expired";
    case Cert::kSelfSigned: return "selfsigned";
  }
  return "localhost";
}

}  // namespace vxpeers::detail
