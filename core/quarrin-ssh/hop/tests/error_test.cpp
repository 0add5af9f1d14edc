/*
 * Pins what callers can observe of an SshError: its display text in English and Chinese, its
 * numeric code, its wire name and the finer code a session records. Most tests walk a table of
 * literal expectations, so a change of wording or number in the library shows up here as a failed
 * row. Without a language scope the display text is expected in English; a PersonLanguageScope
 * held by a test turns it to Chinese for the rest of that test.
 */
#include <gtest/gtest.h>

#include "quarrin/base/person_text.hpp"
#include "quarrin/ssh/error.hpp"

using namespace quarrin::ssh;
using quarrin::protocol::TovanErrorCode;

namespace {

// One row of the table below. The views point at string literals, which outlive the loop that
// reads them.
struct Case {
  SshError error;
  std::string_view display;
  std::int32_t code;
  std::string_view name;
};

// The code alone does not identify a variant: -32022 is shared by connect_failed,
// host_key_rejected, disconnected and the key exchange protocol error, and -32603 by cancelled, io
// and internal. The display text is what tells them apart.
TEST(SshError, EveryVariantHasItsTextAndWireCode) {
  const Case cases[] = {
      {SshError::session_not_found(7), "session 7 not found", -32004, "session_not_found"},
      {SshError::session_busy("a command is running"), "session is busy: a command is running", -32005, "session_busy"},
      {SshError::session_forbidden("owned by a human"), "session action forbidden: owned by a human", -32006,
       "session_forbidden"},
      {SshError::auth_failed("denied"), "SSH authentication failed: denied", -32020, "auth_failed"},
      {SshError::keychain_unavailable("no app"), "keyring credential unavailable: no app", -32021,
       "keychain_unavailable"},
      {SshError::connect_failed("refused"), "SSH connection failed: refused", -32022, "ssh_connect_failed"},
      {SshError::host_key_rejected("changed"), "SSH host key verification failed: changed", -32022,
       "ssh_connect_failed"},
      {SshError::proxy_failed("x"), "proxy connection failed: x", -32049, "proxy_failed"},
      {SshError::rdp_port_refused("x"), "remote RDP port refused connection: x", -32051, "rdp_port_refused"},
      {SshError::brisle_tunnel_denied("x"), "Brisle tunnel denied by remote policy: x", -32052, "brisle_tunnel_denied"},
      {SshError::sftp("x"), "SFTP error: x", -32030, "sftp_error"},
      {SshError::timeout("handshake timed out"), "operation timed out: handshake timed out", -32070, "timeout"},
      {SshError::cancelled("SSH connection cancelled"), "operation cancelled: SSH connection cancelled", -32603,
       "internal_error"},
      {SshError::disconnected("closed"), "session disconnected: closed", -32022, "ssh_connect_failed"},
      {SshError::invalid_config("proxy address is empty"), "invalid SSH configuration: proxy address is empty", -32602,
       "invalid_params"},
      {SshError::io(std::make_error_code(std::errc::connection_refused)), "I/O error: Connection refused", -32603,
       "internal_error"},
      {SshError::protocol(ProtocolErrorKind::KeyExchange, "no matching cipher"),
       "SSH protocol error: no matching cipher", -32022, "ssh_connect_failed"},
      {SshError::internal("session map left unusable by an update that failed midway"),
       "internal SSH engine error: session map left unusable by an update that failed midway", -32603,
       "internal_error"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the EXPECT checks carry on, so one run reports every row
    // that differs.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    // Formatting through fmt must give the same text as to_string, so log lines and messages
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.rpc_code(), c.code);
    EXPECT_EQ(c.error.wire_name(), c.name);
  }
}

// For a person who reads Chinese (the application named it): every prefix in Chinese, the common
// system reasons too; the codes stay what they are.
TEST(SshError, APersonWhoReadsChineseGetsTheTextInChinese) {
  // Must stay alive while the loop reads the errors, since to_string picks its language when it is
  // called.
  quarrin::text::PersonLanguageScope chinese(quarrin::text::PersonLanguage::SimplifiedChinese);
  const std::pair<SshError, std::string_view> cases[] = {
      {SshError::session_not_found(7), "会话 7 不存在"},
      {SshError::auth_failed("x"), "SSH 认证失败：x"},
      {SshError::connect_failed("x"), "SSH 连接失败：x"},
      {SshError::host_key_rejected("x"), "SSH 主机密钥验证失败：x"},
      {SshError::timeout("x"), "操作超时：x"},
      {SshError::io(std::make_error_code(std::errc::connection_refused)), "I/O 错误：连接被拒绝"},
      {SshError::io(std::make_error_code(std::errc::network_unreachable)), "I/O 错误：网络不可达"},
      // A reason the system words only: its own words.
      {SshError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "I/O 错误：No such file or directory"},
  };
  // Only the prefix and its colon change with the language: a detail given as a plain string, such
  // as "x", comes through as it was written.
  for (const auto& [error, shown] : cases) {
    EXPECT_EQ(error.to_string(), shown);
    EXPECT_NE(error.rpc_code(), 0);
  }
  // Still under the Chinese scope: the wire name is an identifier for programs and is never
  // translated.
  EXPECT_EQ(SshError::auth_failed("x").wire_name(), "auth_failed");
}

// An error keeps both forms of what it says: the window in Chinese reads Chinese, while an agent
// reading in English on the same thread, at the same moment, reads English, however the error's
// text was put together.
TEST(SshError, EachReaderReadsItsOwnLanguageWhateverTheWindowsIs) {
  using quarrin::text::both;
  quarrin::text::PersonLanguageScope window(quarrin::text::PersonLanguage::SimplifiedChinese);
  // Each piece carries an English and a Chinese form, and joining them joins each language
  // separately. Flattening any piece to a plain string here would leave one language with the
  // other's words.
  const SshError refused =
      SshError::connect_failed(both("TCP connect to h:22 failed: ", "TCP 连接 h:22 失败：") +
                               person_io_reason(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(refused.to_string(), "SSH 连接失败：TCP 连接 h:22 失败：连接被拒绝");
  // The same object, built and first read under the Chinese scope, now reads English. This holds
  // only if the error keeps both forms and does not settle its text at construction.
  EXPECT_EQ(quarrin::text::in_english([&] { return refused.to_string(); }),
            "SSH connection failed: TCP connect to h:22 failed: Connection refused");
  // Both forms can be taken out at once, whatever language the thread is set to.
  const quarrin::text::PersonText kept = refused.person_text();
  EXPECT_EQ(kept.english(), "SSH connection failed: TCP connect to h:22 failed: Connection refused");
  EXPECT_EQ(kept.chinese(), "SSH 连接失败：TCP 连接 h:22 失败：连接被拒绝");
  // A variant without a text payload gives its whole display text as its reason.
  EXPECT_EQ(SshError::session_not_found(3).reason().english(), "session 3 not found");
  // A payload given as a plain string has the same words in both forms, and the reason leaves out
  // the variant's prefix.
  EXPECT_EQ(SshError::auth_failed("denied").reason().chinese(), "denied");
}

// libssh's words for a socket's or channel's end, as a person reads them in either language; what
// the table does not know stays as libssh wrote it.
TEST(SshError, TheLibrarysCommonReasonsReadInBothLanguages) {
  // Columns are what libssh said, then the expected English and Chinese. The prefix and the tail
  // are looked up separately: "Interrupted system call" stays English behind a translated "Socket
  // error", while the kex line matches nothing and stays whole.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Socket error: disconnected", "Socket error: disconnected", "套接字错误：连接已断开"},
      {"Socket error: Connection reset by peer", "Socket error: Connection reset by peer",
       "套接字错误：连接被对方重置"},
      {"Socket error: Interrupted system call", "Socket error: Interrupted system call",
       "套接字错误：Interrupted system call"},
      {"Remote channel is closed", "Remote channel is closed", "远端通道已关闭"},
      {"kex error : no match for method mac", "kex error : no match for method mac",
       "kex error : no match for method mac"},
  };
  for (const auto& [said, english, chinese] : cases) {
    const quarrin::text::PersonText reason = library_reason(said);
    EXPECT_EQ(reason.english(), english);
    EXPECT_EQ(reason.chinese(), chinese);
  }
}

// Missing authentication maps to AuthFailed and the four kinds of expiry to Timeout; the remaining
// kinds listed here all count as a failed connection.
TEST(SshError, ProtocolErrorsMapByTheLibraryErrorKind) {
  const std::pair<ProtocolErrorKind, TovanErrorCode> cases[] = {
      {ProtocolErrorKind::NotAuthenticated, TovanErrorCode::AuthFailed},
      {ProtocolErrorKind::NoAuthMethodsLeft, TovanErrorCode::AuthFailed},
      {ProtocolErrorKind::ConnectionTimeout, TovanErrorCode::Timeout},
      {ProtocolErrorKind::KeepaliveTimeout, TovanErrorCode::Timeout},
      {ProtocolErrorKind::InactivityTimeout, TovanErrorCode::Timeout},
      {ProtocolErrorKind::Elapsed, TovanErrorCode::Timeout},
      {ProtocolErrorKind::UnknownServerKey, TovanErrorCode::SshConnectFailed},
      {ProtocolErrorKind::WrongMac, TovanErrorCode::SshConnectFailed},
      {ProtocolErrorKind::StrictKex, TovanErrorCode::SshConnectFailed},
      {ProtocolErrorKind::DisconnectedByPeer, TovanErrorCode::SshConnectFailed},
      {ProtocolErrorKind::Other, TovanErrorCode::SshConnectFailed},
  };
  for (auto [kind, code] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(SshError::protocol(kind, "m").wire_code(), code);
  }
  // The loop compares enumerators, so it would not notice a changed number. These two tie the
  // mapping to the values the first test expects for timeout and auth_failed.
  EXPECT_EQ(SshError::protocol(ProtocolErrorKind::KeepaliveTimeout, "m").rpc_code(), -32070);
  EXPECT_EQ(SshError::protocol(ProtocolErrorKind::NoAuthMethodsLeft, "m").rpc_code(), -32020);
}

// The session's own code is finer than the wire name. A rejected host key is recorded as such but
// travels as ssh_connect_failed, and a cancelled connection travels as internal_error. Code that
// must tell these cases apart has to read session_error_code.
TEST(SshError, SessionRecordsCancelledButReportsInternalError) {
  auto c = SshError::cancelled("SSH connection cancelled");
  EXPECT_EQ(c.session_error_code(), "cancelled");
  EXPECT_EQ(c.wire_name(), "internal_error");
  EXPECT_EQ(SshError::timeout("x").session_error_code(), "timeout");
  EXPECT_EQ(SshError::host_key_rejected("x").session_error_code(), "host_key_rejected");
  EXPECT_EQ(SshError::host_key_rejected("x").wire_name(), "ssh_connect_failed");
  EXPECT_EQ(SshError::protocol(ProtocolErrorKind::KeyExchange, "kex error").session_error_code(),
            "key_exchange_failed");
}

TEST(SshError, ExceptionCarriesTheError) {
  try {
    throw SshException(SshError::auth_failed("no methods"));
  } catch (const SshException& e) {
    // what() is a C string, so the contents are compared and not the pointers. It holds the full
    // display text with its prefix, while text() below gives the bare payload.
    EXPECT_STREQ(e.what(), "SSH authentication failed: no methods");
    EXPECT_EQ(e.error().kind(), SshError::Kind::AuthFailed);
    EXPECT_EQ(e.error().text().english(), "no methods");
  }
}

}  // namespace
