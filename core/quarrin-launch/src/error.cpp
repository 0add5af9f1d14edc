#include "quarrin/launch/error.hpp"

#include "quarrin/base/person_text.hpp"

namespace quarrin::launch {

LaunchParseError::LaunchParseError(Kind kind, std::string_view payload, std::string_view reason, std::size_t bytes)
    : kind_(kind), payload_(payload), reason_(reason), bytes_(bytes) {
  const auto quoted = [&](std::string_view lead, std::string_view tail) {
    return std::string(lead) + payload_ + std::string(tail);
  };
  using text::pt;
  switch (kind) {
    case Kind::EmptyInput: display_ = pt("empty launch input", "启动输入为空"); break;
    case Kind::InputTooLarge:
      display_ = pt("launch input exceeds maximum permitted size (", "启动输入超过允许的最大长度（") +
                 std::to_string(bytes) + pt(" bytes)", " 字节）");
      break;
    case Kind::UnsafeHost: display_ = quoted(pt("unsafe or malformed host '", "主机名不安全或格式错误：'"), "'"); break;
    case Kind::UnsafeUsername:
      display_ = quoted(pt("unsafe or malformed username '", "用户名不安全或格式错误：'"), "'");
      break;
    case Kind::UnsafePathArgument:
      display_ = quoted(pt("unsafe or malformed path argument '", "路径参数不安全或格式错误：'"), "'");
      break;
    case Kind::InvalidPort:
      // A value that is not a number may be anything, a password typed where a port goes
      // (plink -P, mstsc /v:host:...) included: only numbers are quoted.
      if (payload_.size() <= 24 && payload_.find_first_not_of("0123456789+- \t") == std::string::npos) {
        display_ = quoted(pt("invalid port '", "端口无效：'"), pt("' (expected 1..=65535)", "'（应为 1 至 65535）"));
      } else {
        display_ = pt("invalid port: not a number (expected 1..=65535)", "端口无效：不是数字（应为 1 至 65535）");
      }
      break;
    case Kind::UnsupportedScheme:
      display_ = quoted(pt("unsupported URL scheme or protocol '", "不支持的 URL 协议或连接协议：'"), "'");
      break;
    case Kind::MalformedPayload: display_ = quoted(pt("malformed launch payload: ", "启动内容格式错误："), ""); break;
    case Kind::FileReadFailed:
      display_ = quoted(pt("failed reading launch file '", "读取启动文件失败：'"), pt("': ", "'：")) + reason_;
      break;
  }
}

}  // namespace quarrin::launch
