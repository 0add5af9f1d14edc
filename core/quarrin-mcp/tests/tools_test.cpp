// The tool catalogue and the argument readers and result envelope the tools share.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "quarrin/mcp/catalogue.hpp"
#include "quarrin/mcp/error.hpp"
#include "quarrin/mcp/tools.hpp"
#include "support.hpp"

namespace quarrin::mcp {
namespace {

using nlohmann::json;

// The order is part of what is checked, and the checks below the loop pick tools by position:
// index 4 is exec_command and 10 is sftp_write_file. A tool inserted in the middle shifts those
// indexes too.
TEST(Catalogue, ElevenToolsInOrderWithTheirSchemas) {
  const json tools = tool_definitions();
  const std::vector<std::string> names{"list_hosts",   "list_sessions",  "open_session",   "close_session",
                                       "exec_command", "send_input",     "send_signal",    "read_terminal",
                                       "sftp_list",    "sftp_read_file", "sftp_write_file"};
  // Stops the test on a mismatch, since the loop indexes `tools` by the positions in `names`.
  ASSERT_EQ(tools.size(), names.size());
  const json session_id =
      json::parse(R"({"description":"Active Quarrin session ID (numeric session_id or session_uuid string).",
      "oneOf":[{"minimum":1,"type":"integer"},{"minLength":1,"type":"string"}]})");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json& t = tools[i];
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // Tools that take a session must share one identical schema for it and list it first among
    // their required arguments.
    if (t["inputSchema"]["properties"].contains("session_id")) {
      EXPECT_EQ(t["inputSchema"]["properties"]["session_id"], session_id) << names[i];
      EXPECT_EQ(t["inputSchema"]["required"][0], "session_id");
    }
  }
  // A tool without arguments still has an empty `properties` object, and no `required` key at all.
  EXPECT_EQ(tools[1]["inputSchema"], json::parse(R"({"additionalProperties":false,"properties":{},"type":"object"})"));
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"].size(), 3u);
  EXPECT_EQ(tools[4]["inputSchema"]["required"], json::parse(R"(["session_id","command"])"));
  EXPECT_EQ(tools[10]["inputSchema"]["required"], json::parse(R"(["session_id","path","content"])"));
  EXPECT_EQ(
      tools[9]["inputSchema"]["properties"]["offset"],
      json::parse(R"({"default":0,"description":"Byte offset to start reading from.","minimum":0,"type":"integer"})"));
  // The description holds a backslash and the letter r, not a carriage return.
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["press_enter"]["description"],
            "Whether to append a carriage return (\\r) after text.");
  // Written out, every object's keys are in ascending byte order.
  const std::string text = json::array({tools[4]}).dump();
  // "description" sorts before "inputSchema" and "name", so it opens the tool's object.
  EXPECT_NE(text.find(R"([{"description":"Execute a shell command)"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("properties":{"command":{"description":"POSIX/Bash shell command to evaluate and execute.","minLength":1,"type":"string"},"max_bytes":{"default":32768,"description":"Maximum captured output bytes before head/tail truncation.","maximum":1048576,"minimum":1024,"type":"integer"},"mode":{"default":"exec","description")"),
      std::string::npos)
      << text;
}

TEST(Catalogue, SchemasPassAnIndependentValidator) {
  test::TempDir dir;
  const auto file = dir / "tools.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(file) << tool_definitions().dump();
  // QUARRIN_MCP_TEST_DIR has to be a string literal, as it is joined to its neighbours at compile
  // time. Stderr is merged into the output, so a Python traceback shows up in the failure message.
  const std::string cmd = "/usr/bin/python3 " QUARRIN_MCP_TEST_DIR "/check_schemas.py " + file.string() + " 2>&1";
  std::string output;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  // Reads to the end of the pipe before pclose, so the script can't block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  // Exit code 3 is taken as the validator package being absent: a skip on a developer's machine,
  // but a failure where CI is "true", so the check can't silently drop out there. WEXITSTATUS
  // means something only after a normal exit.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "python3-jsonschema is missing";
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

// Runs a reader and returns its message, or "" when it doesn't throw, so a reader that wrongly
// succeeds fails the caller's comparison. Other exception types pass through and fail the test.
std::string reader_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const McpError& e) {
    EXPECT_EQ(e.error_code(), protocol::TovanErrorCode::InvalidParams);
    return e.what();
  }
  return "";
}

TEST(ArgumentReaders, ValuesAndExactErrors) {
  // "big" is 2^64 - 1, the largest unsigned 64-bit value; "huge" is one more, which the parser can
  // hold only as a floating-point number.
  const json args = json::parse(R"({"path": null, "blank": "   ", "spaced": "  a ", "empty": "", "flag": "true",
      "neg": -5, "frac": 2.5, "exp": 1e3, "big": 18446744073709551615, "huge": 18446744073709551616, "text": "120",
      "zero": 0, "no": false, "content": {"password": "hunter2"}})");
  EXPECT_EQ(reader_error([&] { required_str(args, "path"); }), "invalid params: parameter 'path' must be a string");
  EXPECT_EQ(reader_error([&] { required_str(args, "missing"); }),
            "invalid params: missing required parameter 'missing'");
  EXPECT_EQ(reader_error([&] { required_str(args, "blank"); }), "invalid params: parameter 'blank' cannot be empty");
  // Whitespace alone counts as empty, but an accepted value keeps its surrounding spaces.
  EXPECT_EQ(required_str(args, "spaced"), "  a ");
  EXPECT_EQ(required_str_allow_empty(args, "empty"), "");
  EXPECT_EQ(reader_error([&] { required_str_allow_empty(args, "path"); }),
            "invalid params: parameter 'path' must be a string");
  // For optional readers an explicit null equals a missing key, while an empty string is still a
  // value.
  EXPECT_EQ(optional_str(args, "path"), std::nullopt);
  EXPECT_EQ(optional_str(args, "missing"), std::nullopt);
  EXPECT_EQ(optional_str(args, "empty"), "");
  EXPECT_EQ(reader_error([&] { optional_str(args, "zero"); }), "invalid params: parameter 'zero' must be a string");
  EXPECT_EQ(reader_error([&] { optional_bool(args, "flag"); }), "invalid params: parameter 'flag' must be a boolean");
  EXPECT_EQ(optional_bool(args, "path"), std::nullopt);
  EXPECT_EQ(optional_bool(args, "no"), false);
  // The number's form matters, not only its value: 1e3 equals 1000 but is parsed as floating
  // point, so it is refused like 2.5.
  for (const char* key : {"neg", "frac", "exp", "huge"}) {
    EXPECT_EQ(reader_error([&] { optional_usize(args, key); }),
              std::string("invalid params: parameter '") + key + "' must be a non-negative integer");
  }
  // Digits in a string are not converted.
  EXPECT_EQ(reader_error([&] { optional_u64(args, "text"); }), "invalid params: parameter 'text' must be an integer");
  EXPECT_EQ(optional_u64(args, "big"), 18446744073709551615ull);
  EXPECT_EQ(optional_usize(args, "zero"), 0u);
  EXPECT_EQ(optional_u64(args, "path"), std::nullopt);
  // A secret-bearing argument of the wrong type is named, never shown.
  const std::string secret = reader_error([&] { required_str_allow_empty(args, "content"); });
  // Exact equality also shows that "hunter2" didn't reach the message.
  EXPECT_EQ(secret, "invalid params: parameter 'content' must be a string");
  // Readers of a value that is not an object find nothing.
  EXPECT_EQ(reader_error([&] { required_str(json::array(), "path"); }),
            "invalid params: missing required parameter 'path'");
}

TEST(ToolResult, EnvelopeAndUtf8Cut) {
  const json value = json::parse(R"({"b": 1, "a": [true, null]})");
  const json envelope = format_tool_result(value);
  // The result appears twice, as serialized text and as structured JSON. The text has "a" first
  // although the input had "b" first, because object keys are sorted.
  EXPECT_EQ(envelope, json::parse(R"({"content":[{"text":"{\"a\":[true,null],\"b\":1}","type":"text"}],
                                      "isError":false,"structuredContent":{"a":[true,null],"b":1}})"));
  // JSON equality ignores key order, so the written bytes are checked separately.
  EXPECT_EQ(envelope.dump().substr(0, 20), R"({"content":[{"text":)");

  const std::string word = "h\xc3\xa9llo";  // 6 bytes, the second letter two of them
  // The limit counts bytes: 2 would split the two-byte letter at bytes 1 and 2, so the cut moves
  // back to 1. A limit of 3 keeps the letter whole.
  EXPECT_EQ(truncate_utf8_bytes(word, 2), "h");
  EXPECT_EQ(truncate_utf8_bytes(word, 3), "h\xc3\xa9");
  EXPECT_EQ(truncate_utf8_bytes(word, 6), word);
  EXPECT_EQ(truncate_utf8_bytes(word, 60), word);
  EXPECT_EQ(truncate_utf8_bytes(word, 0), "");
  // Two three-byte characters: a limit of 5 leaves the second incomplete, so only the first 3
  // bytes remain.
  EXPECT_EQ(truncate_utf8_bytes("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
}

}  // namespace
}  // namespace quarrin::mcp
