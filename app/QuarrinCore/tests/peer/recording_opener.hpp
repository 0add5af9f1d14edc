#pragma once
// A URL opener that records what it was asked to open and answers as told.
#include <string>
#include <vector>

#include "quarrin/app/peer/peer_links.hpp"

namespace quarrin::app::testing {

class RecordingOpener final : public UrlOpener {
 public:
  bool open_url(const std::string& url) override {
    urls.push_back(url);
    return accept;
  }
  std::vector<std::string> urls;
  bool accept = true;
};

}  // namespace quarrin::app::testing
