#pragma once
// What a paste of the remote desktop's files left out, said in the interface language: the part
// of a long list one paste does not carry ("Pasted 4,096 of 50,000 files ..."), and each entry
// not fetched with its reason, the helper's English reasons worded anew (a file larger than the
// room of the folder it is staged in names both sizes). Entry names come from the remote side and
// are shown as the views show outside text. Qt-free.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app::remote_paste {

struct Outcome {
  std::uint64_t listed = 0;   // the server's descriptors; 0: all of them are in the offer
  std::uint64_t offered = 0;  // those the offer holds
  struct Failed {
    std::string name;   // the top-level entry
    std::string error;  // the helper's or the session manager's reason
  };
  std::vector<Failed> failed;
};

// None when nothing was left out.
std::optional<std::string> notice(const Outcome& outcome);
// A reason of the helper or the session manager in the interface language; one it does not know
// is given as it came.
std::string reason(std::string_view error);

}  // namespace quarrin::app::remote_paste
