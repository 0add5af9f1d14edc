// Remote terminal, remote file, tunnel and clipboard messages.
#include <gtest/gtest.h>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/services.hpp"
#include "samples.hpp"
#include "reading.hpp"

namespace quarrin::peer {
namespace {

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kUuid = *Uuid::parse(kId);

using message_reads::read;

template <class T>
void expect_refused(const std::string& text, std::string_view fault) {
  auto r = from_json<T>(text);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Serialization);
  EXPECT_NE(r.error().message().find(fault), std::string::npos) << text << "\n  got: " << r.error().message();
}

template <class T>
void expect_round_trips(const std::vector<T>& messages) {
  for (const auto& m : messages) {
    auto text = to_json(m);
    EXPECT_EQ(read<T>(text), m) << text;
  }
}

TEST(PeerPty, WritesEachVariantsFieldsInOrder) {
  EXPECT_EQ(to_json(PtyMsg{PtyMsg::Input{kUuid, {0x6C, 0x73}}}),
            R"({"kind":"input","term_id":")" + kId + R"(","data":[108,115]})");
  EXPECT_EQ(to_json(PtyMsg{PtyMsg::Close{kUuid, std::nullopt, std::nullopt}}),
            R"({"kind":"close","term_id":")" + kId + R"(","exit_code":null})");
  EXPECT_EQ(to_json(PtyMsg{PtyMsg::Open{kUuid, 80, 24, std::nullopt}}),
            R"({"kind":"open","term_id":")" + kId + R"(","cols":80,"rows":24,"shell":null})");
  EXPECT_EQ(to_json(PtyMsg{PtyMsg::Opened{kUuid, "bash", OsKind::Linux}}),
            R"({"kind":"opened","term_id":")" + kId + R"(","shell_name":"bash","os":"linux"})");
  expect_round_trips(samples::pty_messages());
}

TEST(PeerPty, ReadsByTheFamilyRules) {
  EXPECT_EQ(read<PtyMsg>(R"({"kind":"close","term_id":")" + kId + R"("})"),
            (PtyMsg{PtyMsg::Close{kUuid, std::nullopt, std::nullopt}}));
  EXPECT_EQ(read<PtyMsg>(R"({"kind":"open","term_id":")" + kId + R"(","cols":0,"rows":1})"),
            (PtyMsg{PtyMsg::Open{kUuid, 0, 1, std::nullopt}}));
  EXPECT_EQ(read<PtyMsg>(R"({"term_id":")" + kId + R"(","data":[],"kind":"output"})"),
            (PtyMsg{PtyMsg::Output{kUuid, {}}}));
  EXPECT_EQ(read<PtyMsg>(R"({"kind":"input","seq":[1],"term_id":")" + kId + R"(","data":[1]})"),
            (PtyMsg{PtyMsg::Input{kUuid, {1}}}));
  EXPECT_EQ(read<PtyMsg>(R"({"kind":"close","term_id":")" + kId + R"(","exit_code":-1,"reason":null})"),
            (PtyMsg{PtyMsg::Close{kUuid, -1, std::nullopt}}));
  for (const char* form : {"67E5504410B1426F9247BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto m = read<PtyMsg>(R"({"kind":"resize","term_id":")" + std::string(form) + R"(","cols":1,"rows":2})");
    EXPECT_EQ(to_json(m), R"({"kind":"resize","term_id":")" + kId + R"(","cols":1,"rows":2})");
  }
  EXPECT_EQ(read<PtyMsg>(R"(["resize",")" + kId + R"(",120,40])"), (PtyMsg{PtyMsg::Resize{kUuid, 120, 40}}));
  EXPECT_EQ(read<PtyMsg>(R"(["close",")" + kId + R"(",null,null])"),
            (PtyMsg{PtyMsg::Close{kUuid, std::nullopt, std::nullopt}}));

  const std::string id = R"("term_id":")" + kId + "\"";
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"kind":"output","kind":"output",)" + id + R"(,"data":[]})", "duplicate field `kind`"},
      {R"({"kind":"Output",)" + id + R"(,"data":[]})",
       "unknown variant `Output`, expected one of `open`, `opened`, `input`, `output`, `resize`, `close`"},
      {"{" + id + R"(,"data":[]})", "missing field `kind`"},
      {R"({"kind":"resize",)" + id + R"(,"cols":65536,"rows":1})",
       "invalid value: integer `65536`, expected u16 at `cols`"},
      {R"({"kind":"resize",)" + id + R"(,"cols":-1,"rows":1})", "expected u16"},
      {R"({"kind":"resize",)" + id + R"(,"cols":80.0,"rows":1})", "expected u16"},
      {R"({"kind":"resize",)" + id + R"(,"cols":"80","rows":1})", "expected u16"},
      {R"({"kind":"close",)" + id + R"(,"exit_code":2147483648})", "expected i32"},
      {R"({"kind":"input",)" + id + R"(,"data":[256]})", "expected u8 at `data[0]`"},
      {R"({"kind":"input",)" + id + R"(,"data":"ls"})", "invalid type: string, expected a sequence"},
      {R"({"kind":"input",)" + id + R"(,"data":[1,-1]})", "expected u8 at `data[1]`"},
      {R"({"kind":"opened",)" + id + R"(,"shell_name":"sh"})", "missing field `os`"},
      {R"({"kind":"opened",)" + id + R"(,"shell_name":"sh","os":"plan9"})", "unknown variant `plan9`"},
      {R"({"kind":"input","term_id":"not-a-uuid","data":[]})", "UUID parsing failed"},
      {R"({"kind":"input","term_id":7,"data":[]})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"kind":"input",)" + id + R"(,"term_id":")" + kId + R"(","data":[]})", "duplicate field `term_id`"},
      {R"(["close",")" + kId + R"("])", "invalid length 1, expected variant PtyMsg::Close with 3 elements"},
      {R"(["close",")" + kId + R"(",null,null,null])", "invalid length 4"},
      {"7", "invalid type: integer `7`, expected internally tagged enum PtyMsg"},
  };
  for (const auto& c : cases) expect_refused<PtyMsg>(c.text, c.fault);

  // A peer's odd tag is shown escaped and cut short: the fault stays one line.
  auto odd = from_json<PtyMsg>(R"({"kind":"x\n)" + std::string(100, 'y') + R"(","term_id":")" + kId + R"("})");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message().find('\n'), std::string::npos) << odd.error().message();
  EXPECT_NE(odd.error().message().find("unknown variant `x\\nyyy"), std::string::npos) << odd.error().message();
  EXPECT_NE(odd.error().message().find("` (cut), expected one of"), std::string::npos) << odd.error().message();
}

TEST(PeerFiles, WritesAndReadsListingsTransfersAndErrors) {
  using FT = FileTransferMsg;
  EXPECT_EQ(to_json(FT{FT::Error{7, std::nullopt, "x"}}),
            R"({"kind":"error","req_id":7,"transfer_id":null,"message":"x"})");
  EXPECT_EQ(read<FT>(R"({"kind":"error","message":"x"})"), (FT{FT::Error{std::nullopt, std::nullopt, "x"}}));
  EXPECT_EQ(to_json(FT{FT::Chunk{kUuid, 5, true, {1}}}),
            R"({"kind":"chunk","transfer_id":")" + kId + R"(","offset":5,"compressed":true,"data":[1]})");
  EXPECT_EQ(to_json(FT{FT::StartUpload{kUuid, "/r", 9, 0, "ab", true}}),
            R"({"kind":"start_upload","transfer_id":")" + kId +
                R"(","remote_path":"/r","total_bytes":9,"resume_offset":0,"blake3_hex":"ab","compressed_zstd":true})");
  EXPECT_EQ(to_json(FT{FT::DirListing{1, "/", {}}}), R"({"kind":"dir_listing","req_id":1,"path":"/","entries":[]})");
  EXPECT_EQ(read<FT>(R"(["list_dir",3,"/tmp"])"), (FT{FT::ListDir{3, "/tmp"}}));
  auto listing = read<FT>(
      R"({"kind":"dir_listing","req_id":18446744073709551615,"path":"/","entries":[)"
      R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified_unix":-5,"mode":"0644"},["b","/b",true,0,0]]})");
  const auto& entries = std::get<FT::DirListing>(listing.value).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].modified_unix, -5);
  EXPECT_TRUE(entries[1].is_dir);
  for (const char* form : {"67E5504410B1426F9247BB680E5FE0C8", "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto m = read<FT>(std::string(R"({"kind":"complete","transfer_id":")") + form +
                      R"(","verified_blake3":"","bytes_transferred":0})");
    EXPECT_EQ(std::get<FT::Complete>(m.value).transfer_id, kUuid);
  }
  expect_round_trips(samples::file_messages());

  const std::string id = R"("transfer_id":")" + kId + "\"";
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"kind":"dir_listing","req_id":1,"path":"/","entries":[{"name":"a","path":"/a","is_dir":false,"size":1}]})",
       "missing field `modified_unix` at `entries[0]`"},
      {R"({"kind":"list_dir","req_id":-1,"path":"/"})", "expected u64"},
      {R"({"kind":"list_dir","req_id":1.0,"path":"/"})", "expected u64"},
      {R"({"kind":"list_dir","req_id":"1","path":"/"})", "expected u64"},
      {R"({"kind":"dir_listing","req_id":1,"path":"/","entries":[["a","/a",false,-5,0]]})",
       "expected u64 at `entries[0].size`"},
      {R"({"kind":"chunk",)" + id + R"(,"offset":0,"compressed":1,"data":[]})", "expected a boolean"},
      {R"({"kind":"start_upload",)" + id +
           R"(,"remote_path":"/r","total_bytes":1,"resume_offset":0,"blake3_hex":"","compressed_zstd":"true"})",
       "expected a boolean"},
      {R"({"kind":"start_upload",)" + id + R"(,"remote_path":"/r","total_bytes":1,"resume_offset":0,"blake3_hex":""})",
       "missing field `compressed_zstd`"},
      {R"({"kind":"start_upload",)" + id +
           R"(,"remote_path":"/r","total_bytes":1,"blake3_hex":"","compressed_zstd":true})",
       "missing field `resume_offset`"},
      {R"({"kind":"chunk","transfer_id":null,"offset":0,"compressed":false,"data":[]})", "invalid type: null"},
      {R"({"kind":"error"})", "missing field `message`"},
      {R"(["list_dir",3])", "invalid length 1"},
      {R"({"kind":"List_dir","req_id":1,"path":"/"})", "unknown variant `List_dir`"},
      {R"({"kind":"listdir","req_id":1,"path":"/"})", "unknown variant `listdir`"},
  };
  for (const auto& c : cases) expect_refused<FT>(c.text, c.fault);
  EXPECT_TRUE(from_json<FT>(R"({"kind":"error","transfer_id":null,"req_id":null,"message":""})"));
}

TEST(PeerTunnels, WritesAndReadsTunnelMessages) {
  using PF = PortForwardMsg;
  EXPECT_EQ(to_json(PF{PF::TunnelOpened{kUuid, true, std::nullopt, std::nullopt}}),
            R"({"kind":"tunnel_opened","tunnel_id":")" + kId + R"(","ok":true,"error":null})");
  EXPECT_EQ(read<PF>(R"({"kind":"tunnel_opened","tunnel_id":")" + kId + R"(","ok":true})"),
            (PF{PF::TunnelOpened{kUuid, true, std::nullopt, std::nullopt}}));
  EXPECT_EQ(to_json(PF{PF::OpenTunnel{kUuid, ForwardProto::Tcp, "h", 22}}),
            R"({"kind":"open_tunnel","tunnel_id":")" + kId + R"(","proto":"tcp","target_host":"h","target_port":22})");
  auto refused = read<PF>(R"({"ok":false,"error_code":"session_mode_forbidden","tunnel_id":")" + kId +
                          R"(","kind":"tunnel_opened","error":"no"})");
  EXPECT_EQ(refused, (PF{PF::TunnelOpened{kUuid, false, "no", TunnelErrorCode::SessionModeForbidden}}));
  EXPECT_EQ(read<PF>(R"(["tunnel_opened",")" + kId + R"(",false,"why"])"),
            (PF{PF::TunnelOpened{kUuid, false, "why", std::nullopt}}));
  EXPECT_EQ(read<PF>(R"({"kind":"data","tunnel_id":")" + kId + R"(","payload":[0,255]})"),
            (PF{PF::Data{kUuid, {0, 255}}}));
  EXPECT_EQ(read<PF>(R"({"kind":"open_tunnel","x":1,"tunnel_id":")" + kId +
                     R"(","proto":"udp","target_host":"h","target_port":65535})"),
            (PF{PF::OpenTunnel{kUuid, ForwardProto::Udp, "h", 65535}}));
  expect_round_trips(samples::port_forward_messages());

  const std::string id = R"("tunnel_id":")" + kId + "\"";
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"kind":"tunnel_opened",)" + id + R"(,"ok":false,"error_code":"SESSION_MODE_FORBIDDEN"})", "unknown variant"},
      {R"({"kind":"tunnel_opened",)" + id + R"(,"error":null})", "missing field `ok`"},
      {R"({"kind":"open_tunnel",)" + id + R"(,"proto":"tcp","target_host":"h","target_port":65536})", "expected u16"},
      {R"({"kind":"open_tunnel",)" + id + R"(,"proto":"tcp","target_host":"h","target_port":-1})", "expected u16"},
      {R"({"kind":"open_tunnel",)" + id + R"(,"proto":"tcp","target_host":"h","target_port":22.0})", "expected u16"},
      {R"({"kind":"open_tunnel",)" + id + R"(,"target_host":"h","target_port":22})", "missing field `proto`"},
      {R"({"kind":"data",)" + id + R"(,"payload":[256]})", "expected u8"},
      {R"({"kind":"data",)" + id + R"(,"payload":["a"]})", "invalid type: string, expected u8"},
      {R"({"kind":"data",)" + id + R"(,"payload":"AAE="})", "expected a sequence"},
      {R"({"kind":"Close",)" + id + "}", "expected one of `open_tunnel`, `tunnel_opened`, `data`, `close`"},
      {R"({"kind":"close","kind":"close",)" + id + "}", "duplicate field `kind`"},
      {R"(["tunnel_opened",")" + kId + R"(",false])",
       "invalid length 2, expected variant PortForwardMsg::TunnelOpened with 3 to 4 elements"},
  };
  for (const auto& c : cases) expect_refused<PF>(c.text, c.fault);
}

TEST(PeerClipboard, WritesAndReadsClipboardMessages) {
  using CB = ClipboardMsg;
  EXPECT_EQ(to_json(CB{CB::Text{1, ""}}), R"({"kind":"text","seq":1,"utf8":""})");
  // Only the quotation mark, the reverse solidus and control characters are escaped.
  EXPECT_EQ(to_json(CB{CB::Text{2, "\"\\\t\xf0\x9f\x98\x80\xe4\xbd\xa0/"}}),
            "{\"kind\":\"text\",\"seq\":2,\"utf8\":\"\\\"\\\\\\t\xf0\x9f\x98\x80\xe4\xbd\xa0/\"}");
  EXPECT_EQ(read<CB>(R"({"kind":"image_pull","seq":3,"mime":"image/png"})"), (CB{CB::ImagePull{3}}));
  EXPECT_EQ(read<CB>(R"({"kind":"image_chunk","seq":18446744073709551615,"offset":0,"total_len":0,"data":[]})"),
            (CB{CB::ImageChunk{18446744073709551615u, 0, 0, {}}}));
  expect_round_trips(samples::clipboard_messages());
  expect_refused<CB>(R"({"kind":"text","seq":1})", "missing field `utf8`");
  expect_refused<CB>(R"({"kind":"text","seq":1.0,"utf8":""})", "expected u64");
  expect_refused<CB>(R"({"kind":"image_pull","seq":-1})", "expected u64");
  expect_refused<CB>(R"({"kind":"image_chunk","seq":1,"offset":0,"total_len":0,"data":[256]})", "expected u8");
  expect_refused<CB>(R"(["image_offer",1,"m",2])", "invalid length 3");
}

}  // namespace
}  // namespace quarrin::peer
