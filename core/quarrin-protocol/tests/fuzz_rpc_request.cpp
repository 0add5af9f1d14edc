// Any payload gets exactly one verdict; answers and readable requests survive a write/read trip.
// The params of a request are also read as the records that arrive as params: a read either
// fails with an error or gives a record that survives its own write/read trip.
#include <cstdlib>

#include "quarrin/protocol/models.hpp"
#include "quarrin/protocol/rpc.hpp"

using namespace quarrin::protocol;

namespace {

template <class R>
void read_params(const Value& params) {
  R record;
  try {
    record = decode<R>(params);
  } catch (const quarrin::json::Error&) {
    return;
  }
  if constexpr (requires { encode(record); }) {
    auto text = quarrin::json::dump(encode(record));
    if (!(decode<R>(quarrin::json::parse_strict(text)) == record)) std::abort();
  }
}

}  // namespace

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
    if (const auto& params = verdict.request->params) {
      read_params<UpsertHostInput>(*params);
      read_params<SyncSnapshot>(*params);
      read_params<OpenEphemeralSessionParams>(*params);
      read_params<BrisleQuickConnectParams>(*params);
      read_params<ExecCommandRequest>(*params);
      read_params<AuditQuery>(*params);
      read_params<SorvaneSetModeParams>(*params);
    }
  }
  return 0;
}
