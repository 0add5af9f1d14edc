#pragma once
// Keys of three kinds, three of each that differ only in their secret bytes (the same length and
// comment), made by ssh-keygen and openssl in a folder of their own: an OpenSSH key, a PKCS #8 EC
// key and one encrypted with a passphrase. What a tool prints of one key and not of the others is
// what it shows of the secret; after redaction none of it may be left.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/policy/redactor.hpp"

namespace quarrin::policy::test {

class KeyVariantSet {
 public:
  static constexpr std::array<std::string_view, 3> kKinds{"ed25519", "ec", "encrypted"};

  // Empty `error()` when every key was made.
  KeyVariantSet() {
    char dir[] = "/tmp/quarrin-key-variants-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error_ = "no folder for the keys";
      return;
    }
    dir_ = dir;
    const std::pair<std::string_view, std::string_view> makers[] = {
        {"ed25519", "ssh-keygen -q -N '' -C k -t ed25519 -f %s"},
        {"ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out %s 2>/dev/null"},
        {"encrypted",
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-128-cbc -pass pass:pw -out %s "
         "2>/dev/null"}};
    for (const auto& [kind, maker] : makers) {
      for (int i = 0; i < 3; ++i) {
        char command[512];
        std::snprintf(command, sizeof command, std::string(maker).c_str(), path(kind, i).c_str());
        if (std::system(command) != 0) error_ = std::string("could not run: ") + command;
      }
    }
  }
  ~KeyVariantSet() {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  KeyVariantSet(const KeyVariantSet&) = delete;
  KeyVariantSet& operator=(const KeyVariantSet&) = delete;

  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view kind, int i) const { return dir_ + "/" + std::string(kind) + std::to_string(i); }
  std::string bytes(std::string_view kind, int i) const {
    std::ifstream in(path(kind, i));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // What three outputs of one command, one for each key of a kind, show of the key after
  // redaction: the characters of the first that differ from the others at the same place
  // (`depends`), and how many of them are left between the tags of its redaction, the text kept
  // there found back in order (`survived`; all of them when it cannot be).
  struct Survival {
    std::size_t depends = 0, survived = 0;
    std::string shown;  // the first output redacted
    std::string kept;   // the characters that survived (line ends, which show nothing, aside)
  };
  static Survival survival(const std::array<std::string, 3>& outs, const SecretRedactor& redactor) {
    Survival s;
    const std::string& o = outs[0];
    std::vector<bool> secret(o.size());
    for (std::size_t j = 0; j < o.size(); ++j) {
      for (int i = 1; i < 3; ++i) secret[j] = secret[j] || outs[i].size() != o.size() || outs[i][j] != o[j];
      s.depends += secret[j];
    }
    const std::string r = redactor.redact(o).text;
    s.shown = r;
    std::size_t pos = 0, from = 0;
    bool first = true;
    while (from <= r.size()) {
      const std::size_t tag = r.find("[REDACTED:", from);
      const std::string kept = r.substr(from, tag == std::string::npos ? std::string::npos : tag - from);
      const std::size_t at =
          tag == std::string::npos && !first ? o.size() - kept.size() : o.find(kept, first ? 0 : pos + 1);
      if (at == std::string::npos) {
        s.survived = s.depends;
        s.kept = o;
        return s;
      }
      for (std::size_t j = at; j < at + kept.size(); ++j) {
        if (!secret[j] || o[j] == '\n') continue;
        ++s.survived;
        s.kept.push_back(o[j]);
      }
      pos = at + kept.size();
      first = false;
      if (tag == std::string::npos) break;
      from = r.find(']', tag) + 1;
    }
    return s;
  }

 private:
  std::string dir_, error_;
};

}  // namespace quarrin::policy::test
