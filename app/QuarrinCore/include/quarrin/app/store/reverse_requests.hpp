#pragma once
// The daemon's questions to the application: a saved secret from the Keychain
// ("keychain.fetch"), the operator's word on an unknown or changed server host key
// ("host_key.confirm"), and AI approvals (handed to Approvals). Everything fails closed: a
// missing answer, a failure or a lost link gives an error or a refusal, never a secret or a yes.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/rpc.hpp"

namespace quarrin::app {

class AppStore;

class ReverseRequests {
 public:
  static constexpr std::string_view kHostKeyConfirm = "host_key.confirm";
  static constexpr std::string_view kBrisleDefaultRef = "brisle-p2p:default";

  explicit ReverseRequests(AppStore& store);

  // Main thread. Answers every request (-32601 for a method it does not know).
  boost::asio::awaitable<RpcResponse> handle_reverse_rpc_request(RpcRequest request);
  boost::asio::awaitable<RpcResponse> handle_keychain_fetch(RpcRequest request);
  boost::asio::awaitable<RpcResponse> handle_host_key_confirm(RpcRequest request);

  // The answer when the store is gone before it could answer.
  static RpcResponse deallocated(const RpcRequest& request);

 private:
  AppStore& store_;
};

}  // namespace quarrin::app
