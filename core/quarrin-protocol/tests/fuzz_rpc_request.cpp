// Any payload gets exactly one verdict; answers and readable requests survive a write/read trip.
#include <cstdlib>

#include "quarrin/protocol/rpc.hpp"

using namespace quarrin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto verdict = check_request(std::span(data, size));
  if (verdict.request && verdict.immediate) std::abort();
  std::string out;
  if (verdict.immediate) {
    write_response(*verdict.immediate, out);
    auto back = read_response(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    if (!back.error || back.id != verdict.immediate->id) std::abort();
  }
  if (verdict.request) {
    write_request(*verdict.request, out);
    auto back = read_request(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    if (back.method != verdict.request->method || back.id != verdict.request->id) std::abort();
  }
  return 0;
}
