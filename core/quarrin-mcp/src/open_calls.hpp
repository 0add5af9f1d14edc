#pragma once
// The tool calls under way, so that a call that fails before it wrote an audit row of its own
// (a task ended at shutdown, a policy error, a session gone) still leaves one. A row is matched to
// its call by client, transport and tool; when two such calls run at once the match is unsure,
// and neither is marked: a second row is better than none.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::mcp::detail {

class OpenToolCalls {
 public:
  struct Call {
    bool audited = false;  // under the owner's mutex
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // client, transport, tool

  // Registers a call; it stays open until close().
  std::shared_ptr<Call> open(Key key) {
    auto call = std::make_shared<Call>();
    std::lock_guard lock(mu_);
    open_[std::move(key)].push_back(call);
    return call;
  }
  // Whether a row was written for the call; forgets it.
  bool close(const Key& key, const std::shared_ptr<Call>& call) {
    std::lock_guard lock(mu_);
    auto it = open_.find(key);
    if (it != open_.end()) {
      std::erase(it->second, call);
      if (it->second.empty()) open_.erase(it);
    }
    return call->audited;
  }
  // A row is being written: the call it belongs to, when only one fits, is audited.
  void note(const protocol::NewAuditLogEntry& row) {
    std::lock_guard lock(mu_);
    auto it = open_.find(Key{row.client_name, row.transport, row.tool_name});
    if (it != open_.end() && it->second.size() == 1) it->second.front()->audited = true;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::vector<std::shared_ptr<Call>>> open_;
};

}  // namespace quarrin::mcp::detail
