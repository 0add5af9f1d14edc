// sftp_write_file through tools/call with a scripted operator: the diff question, every outcome
// of the approval with its audit row, the write over the approved bytes only, and the masking of
// what the audit log keeps.
#include "quarrin/mcp/tools.hpp"
#include "support.hpp"

namespace quarrin::mcp {
namespace {

using namespace test;
using nlohmann::json;
using protocol::PolicyDecision;
using protocol::RiskLevel;

// Follows sftp_write_file from the policy check through the operator's diff question to the write
// and its audit row. A test scripts the operator with answer_diff, or a failing SSH step with
// sessions->failures, and then makes the call. It compares what each side got: the client's result
// or error, the question the broker recorded, the last audit row, and the files and
// write_expectations of the fake sessions. The secret s3cret runs through the tests to show where
// text is masked and where it must stay whole.
protocol::SftpDiffApprovalResponse diff_answer(bool approved, std::optional<std::string> reason = std::nullopt,
                                               bool confirmation_verified = false) {
  protocol::SftpDiffApprovalResponse r;
  r.request_id = "r";
  r.approved = approved;
  r.reason = std::move(reason);
  r.confirmation_verified = confirmation_verified;
  return r;
}

class WriteTool : public GatewayTest {
 protected:
  // Sessions 1, 2 and 3 stand for an ordinary host, a production host and a read-only one; the
  // tests choose a policy by session id.
  WriteTool() {
    save_host("web");
    save_host("db", protocol::HostEnv::Prod);
    save_host("ro", protocol::HostEnv::Dev, protocol::McpPolicyOverride::ReadonlyOnly);
    sessions->add(1, "web");
    sessions->add(2, "db");
    sessions->add(3, "ro");
    sessions->files["/app.conf"] = "old";
  }
};

TEST(DiffPreview, CapsAtTheLimitWithTheMarker) {
  const std::string marker = "\n... [diff preview truncated]\n";
  EXPECT_EQ(marker.size(), 30u);
  const std::string whole(1048576, 'd');
  // Exactly at the limit nothing is cut. Comparing inside EXPECT_TRUE keeps a failure from
  // printing megabytes of text.
  EXPECT_TRUE(cap_diff_preview(whole, 1048576) == whole);
  // The marker counts towards the limit: 1048576 - 30 leaves 1048546 bytes of text, and the result
  // is again exactly 1048576 long.
  EXPECT_TRUE(cap_diff_preview(whole + "d", 1048576) == std::string(1048546, 'd') + marker);
  // A character that does not fit whole is left out.
  const std::string accented = std::string(1048545, 'd') + "\xc3\xa9" + std::string(100, 't');
  // The two-byte character starts at offset 1048545, so a cut at 1048546 would split it. The cut
  // moves back one byte and the result ends up one byte under the limit.
  EXPECT_TRUE(cap_diff_preview(accented, 1048576) == std::string(1048545, 'd') + marker);
  // A limit smaller than the marker keeps no text but still returns the whole marker, so the
  // result is 30 bytes long, not 5.
  EXPECT_EQ(cap_diff_preview("0123456789", 5), marker);
}

TEST_F(WriteTool, ApprovedWriteGoesOverTheApprovedBytes) {
  broker->answer_diff(diff_answer(true));
  const json r = tool("sftp_write_file", {{"session_id", 1}, {"path", "/app.conf"}, {"content", "new s3cret"}});
  // The client gets the diff masked and the path as the session resolved it, while the question
  // and the audit row below name the path as it was asked for.
  EXPECT_EQ(r, json::parse(R"({"backup_path":"/home/qtest/app.conf.quarrin.bak.1","bytes_written":10,
      "diff":"--- a/app.conf\n+++ b/app.conf\n-old\n+new [REDACTED:TEST]\n","path":"/home/qtest/app.conf"})"));
  EXPECT_EQ(sessions->files["/app.conf"], "new s3cret");  // the file gets the content unchanged
  ASSERT_EQ(sessions->write_expectations.size(), 1u);
  // The write is handed the fingerprint of the content the diff was made from, so that a file
  // changed since the approval can be refused instead of overwritten.
  EXPECT_EQ(sessions->write_expectations[0], FakeSessions::fingerprint("old"));

  const auto question = broker->diff_questions().at(0);
  EXPECT_EQ(question.remote_path, "/app.conf");
  EXPECT_EQ(question.unified_diff, "--- a/app.conf\n+++ b/app.conf\n-old\n+new s3cret\n");  // the operator sees all
  // The --- and +++ header lines are not counted as changes.
  EXPECT_EQ(question.added_lines, 1u);
  EXPECT_EQ(question.removed_lines, 1u);
  EXPECT_FALSE(question.is_new_file);
  EXPECT_TRUE(question.creates_backup);
  EXPECT_FALSE(question.requires_confirmation);
  EXPECT_EQ(question.timeout_sec, 60u);
  EXPECT_EQ(question.client_name, "claude");

  auto row = last_row();
  EXPECT_EQ(row.tool_name, "sftp_write_file");
  // The row keeps the size of the content, never the content itself; the text shows up only in the
  // masked diff.
  EXPECT_EQ(row.raw_input, "sftp_write_file /app.conf bytes=10 backup=true");
  EXPECT_EQ(row.output_preview, "--- a/app.conf\n+++ b/app.conf\n-old\n+new [REDACTED:TEST]\n");
  EXPECT_EQ(row.redacted_count, 1);
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L2, PolicyDecision::UserApproved));
  // One entry opens the activity with its command and a second one closes it.
  ASSERT_EQ(sessions->activity.size(), 2u);
  EXPECT_EQ(sessions->activity[0].command, "write /app.conf");
  EXPECT_FALSE(sessions->activity[1].active);
}

TEST_F(WriteTool, TheQuestionSaysWhetherABackupWillBeMade) {
  // An explicit false turns the backup off, null counts as not given and so means yes, and a new
  // file has nothing to back up whatever the default.
  struct Case {
    json arguments;
    bool backup;
    bool new_file;
  } cases[] = {
      {{{"path", "/app.conf"}, {"backup", false}}, false, false},
      {{{"path", "/app.conf"}, {"backup", nullptr}}, true, false},
      {{{"path", "/fresh.conf"}}, false, true},
  };
  for (auto c : cases) {
    // A refusal is enough, since the question comes before the write, and it leaves /app.conf as
    // it was for the next case.
    broker->answer_diff(diff_answer(false));
    c.arguments["session_id"] = 1;
    c.arguments["content"] = "x";
    (void)tool("sftp_write_file", c.arguments);
    const auto question = broker->diff_questions().back();
    EXPECT_EQ(question.creates_backup, c.backup) << c.arguments.dump();
    EXPECT_EQ(question.is_new_file, c.new_file) << c.arguments.dump();
  }
  EXPECT_EQ(sessions->files["/app.conf"], "old");
}

// A file shells or tools read when they start is named on the question: its write changes what
// later commands run.
TEST_F(WriteTool, TheQuestionNamesAStartUpFile) {
  for (const auto& [path, startup] : std::vector<std::pair<std::string, bool>>{
           {"~/.bashrc", true}, {"/home/qtest/.ssh/config", true}, {"/app.conf", false}}) {
    broker->answer_diff(diff_answer(false));
    (void)tool("sftp_write_file", {{"session_id", 1}, {"path", path}, {"content", "x"}});
    // The field repeats the path as the client wrote it, in the ~ form or the absolute one, and is
    // empty for an ordinary file.
    EXPECT_EQ(broker->diff_questions().back().startup_file, startup ? std::optional(path) : std::nullopt) << path;
  }
}

TEST_F(WriteTool, RefusalsOfTheOperatorAndTheirRows) {
  auto impatient = gateway_with_timeout(1);
  // The secret sits in the path, so every refusal below also checks that the recorded command is
  // masked.
  const std::string secret_path = "/keys/s3cret.pem";
  // The error is what the client reads and the preview is what the row keeps. They differ: a
  // refusal with a reason reads "approval denied: too risky" to the client and just "too risky" in
  // the row, while a denial raised by the broker keeps its prefix in both.
  struct Case {
    FakeBroker::DiffAnswer answer;
    std::uint32_t session;
    std::string error;
    PolicyDecision decision;
    std::string preview;
  } cases[] = {
      {diff_answer(false), 1, "approval denied: SFTP file write denied by operator", PolicyDecision::UserDenied,
       "SFTP file write denied by operator"},
      {diff_answer(false, "too risky"), 1, "approval denied: too risky", PolicyDecision::UserDenied, "too risky"},
      // Production asks for the operator's confirmation: an approval without it is a refusal.
      {diff_answer(true, std::nullopt, false), 2, "approval denied: SFTP file write denied by operator",
       PolicyDecision::UserDenied, "SFTP file write denied by operator"},
      {protocol::ApprovalError::denied("operator GUI disconnected before SFTP diff approval decision (fail-closed)"), 1,
       "approval denied: operator GUI disconnected before SFTP diff approval decision (fail-closed)",
       PolicyDecision::UserDenied,
       "approval denied: operator GUI disconnected before SFTP diff approval decision (fail-closed)"},
      {protocol::ApprovalError::timed_out(62), 1, "approval timed out after 62s", PolicyDecision::Timeout,
       "SFTP diff approval timed out after 62s"},
  };
  for (const auto& c : cases) {
    broker->answer_diff(c.answer);
    const json r = tool("sftp_write_file", {{"session_id", c.session}, {"path", secret_path}, {"content", "k"}});
    EXPECT_EQ(r["error"], c.error);
    auto row = last_row();
    EXPECT_EQ(row.decision, c.decision) << c.error;
    EXPECT_EQ(row.output_preview, c.preview);
    EXPECT_EQ(row.risk_level, RiskLevel::L2);
    EXPECT_EQ(row.raw_input, "sftp_write_file /keys/[REDACTED:TEST].pem bytes=1 backup=true");
  }
  // Index 2 is the third case, the one on the production session.
  EXPECT_TRUE(broker->diff_questions()[2].requires_confirmation);
  // The operator who never answers: the gateway's own limit.
  const json late =
      tool("sftp_write_file", {{"session_id", 1}, {"path", "/app.conf"}, {"content", "k"}}, impatient.get());
  // The 1s is the limit given to this gateway; the 62s above was simply the number carried by the
  // broker's own error.
  EXPECT_EQ(late["error"], "approval timed out after 1s");
  EXPECT_EQ(last_row().output_preview, "SFTP diff approval timed out after 1s");
  EXPECT_EQ(last_row().decision, PolicyDecision::Timeout);
  EXPECT_EQ(sessions->files["/app.conf"], "old");
  // No refusal or timeout got as far as attempting a write.
  EXPECT_TRUE(sessions->write_expectations.empty());
}

TEST_F(WriteTool, RefusedBeforeTheOperatorIsAsked) {
  const json readonly = tool("sftp_write_file", {{"session_id", 3}, {"path", "/s3cret"}, {"content", "x"}});
  EXPECT_EQ(readonly["error"],
            "policy hard denied: host policy is readonly_only; remote SFTP file writes are hard-denied");
  // A denial by policy asks nothing but still alerts the operator, with the command masked as in
  // the audit log.
  ASSERT_EQ(broker->alerts().size(), 1u);
  EXPECT_EQ(broker->alerts()[0].command, "sftp_write_file /[REDACTED:TEST] bytes=1 backup=true");
  auto row = last_row();
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L3, PolicyDecision::HardDenied));

  // Counted after the policy denial, so the four below are the pause, the missing content, the
  // mistyped backup and the failed preparation.
  const std::size_t rows = audit_rows().size();
  sessions->sessions[1].ai_paused = true;
  EXPECT_EQ(tool("sftp_write_file", {{"session_id", 1}, {"path", "/a"}, {"content", "x"}})["error"],
            "session forbidden: AI execution is paused by the operator on this session");
  // Lifted again so that the next calls are refused for their own reasons.
  sessions->sessions[1].ai_paused = false;
  EXPECT_EQ(tool("sftp_write_file", {{"session_id", 1}, {"path", "/a"}})["error"],
            "invalid params: missing required parameter 'content'");
  // The number 1 is not taken for true, although null is accepted as "not given".
  EXPECT_EQ(tool("sftp_write_file", {{"session_id", 1}, {"path", "/a"}, {"content", "x"}, {"backup", 1}})["error"],
            "invalid params: parameter 'backup' must be a boolean");
  // Preparing the write comes before the question, so a path that cannot be written never reaches
  // the operator.
  sessions->failures.emplace("prepare", ssh::SshError::sftp("remote path '/etc/' refers to a directory, not a file"));
  EXPECT_EQ(tool("sftp_write_file", {{"session_id", 1}, {"path", "/etc/"}, {"content", "x"}})["error"],
            "SSH error: SFTP error: remote path '/etc/' refers to a directory, not a file");
  EXPECT_EQ(audit_rows().size(), rows + 4) << "each refused call leaves its row";
  EXPECT_TRUE(broker->diff_questions().empty());
}

TEST_F(WriteTool, FailedWriteIsRecordedMasked) {
  broker->answer_diff(diff_answer(true));
  // Fails the write step itself, after the operator has approved.
  sessions->failures.emplace(
      "write", ssh::SshError::sftp("remote file '/s3cret' changed since its diff was approved; nothing was written"));
  const json r = tool("sftp_write_file", {{"session_id", 1}, {"path", "/s3cret"}, {"content", "x"}});
  // The client gets its own path back unmasked; only the audit row below hides it.
  EXPECT_EQ(r["error"],
            "SSH error: SFTP error: remote file '/s3cret' changed since its diff was approved; nothing was written");
  auto row = last_row();
  EXPECT_EQ(row.output_preview,
            "[sftp_write error] SFTP error: remote file '/[REDACTED:TEST]' changed since its diff "
            "was approved; nothing was written");
  EXPECT_EQ(row.redacted_count, 1);
  // The decision records what the operator answered, not how the write ended.
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L2, PolicyDecision::UserApproved));
  // No exit code at all, where a successful write records 0.
  EXPECT_FALSE(row.exit_code);
  // The activity is closed after a failure too; otherwise the session would go on showing a write
  // in progress.
  EXPECT_FALSE(sessions->activity.back().active);
}

}  // namespace
}  // namespace quarrin::mcp
