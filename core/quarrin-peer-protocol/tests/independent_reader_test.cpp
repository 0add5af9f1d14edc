// What the writers produce is read the same by an independent JSON reader: Python's json module
// reads one sample of every variant (refusing repeated keys and NaN), writes it back, and the
// text it wrote reads here to the value that was written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/testing/files.hpp"
#include "quarrin/testing/outside.hpp"
#include "samples.hpp"
#include "reading.hpp"

namespace quarrin::peer {
namespace {

using message_reads::compact;

template <class T>
void expect_same(const std::string& text, const T& original) {
  auto back = from_json<T>(text);
  ASSERT_TRUE(back) << text << "\n" << back.error().message();
  EXPECT_EQ(back.value(), original) << text;
}

TEST(PeerIndependentReader, PythonReadsEveryVariantToTheSameValue) {
  QUARRIN_NEED(std::system("python3 -c pass >/dev/null 2>&1") == 0, "python3 is not installed");
  testing::TempDir dir;
  const auto in = dir / "written.txt";
  const auto out = dir / "echoed.txt";

  const auto wire = samples::wire_messages();
  const auto signaling = samples::signaling_messages();
  const auto bundle = samples::bundle();
  {
    std::ofstream f(in);
    auto put = [&](const char* tag, const std::string& text) {
      EXPECT_TRUE(compact(text)) << text;
      f << tag << '\t' << text << '\n';
    };
    for (const auto& m : wire) put("wire", to_json(m));
    for (const auto& m : signaling) put("signaling", to_json(m));
    put("bundle", to_json(bundle));
  }
  const std::string script = std::string(QUARRIN_TEST_DATA_DIR) + "/json_echo.py";
  const std::string command = "python3 '" + script + "' '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream f(out);
  std::string line;
  std::size_t w = 0, s = 0, b = 0;
  while (std::getline(f, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string tag = line.substr(0, tab), text = line.substr(tab + 1);
    if (tag == "wire") {
      ASSERT_LT(w, wire.size());
      expect_same(text, wire[w++]);
    } else if (tag == "signaling") {
      ASSERT_LT(s, signaling.size());
      expect_same(text, signaling[s++]);
    } else {
      expect_same(text, bundle);
      ++b;
    }
  }
  EXPECT_EQ(w, wire.size());
  EXPECT_EQ(s, signaling.size());
  EXPECT_EQ(b, 1u);
}

}  // namespace
}  // namespace quarrin::peer
