/*
 * Lets theme tests run the real store without touching the user's files. One fixture owns a
 * temporary directory and passes the same settings and clock to each store it makes, so calling
 * make() again acts as a restart. A file prepared by hand must be written before make() for the
 * new store to load it.
 */
#pragma once
// A theme store over a private directory, the in-memory preferences and a clock the test sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"

namespace quarrin::app::testing {

struct ThemeFixture {
  std::filesystem::path dir;
  std::shared_ptr<InMemorySettings> defaults = std::make_shared<InMemorySettings>();
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(1'700'000'000'000);

  ThemeFixture() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarrin-themes-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~ThemeFixture() {
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path file() const { return dir / "data" / "terminal_themes.json"; }

  std::unique_ptr<TerminalThemeStore> make() {
    TerminalThemeStore::Options o;
    o.file = file();
    o.defaults = defaults;
    // The pointer is captured, not the time, so a test's later change to the clock reaches a store
    // already made.
    o.now_ms = [c = clock] { return *c; };
    return std::make_unique<TerminalThemeStore>(std::move(o));
  }

  void write_file(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

inline TerminalTheme sample_theme(std::string id, std::string name) {
  TerminalTheme t = theme_catalog::default_theme();
  t.id = std::move(id);
  t.name = std::move(name);
  t.is_built_in = false;
  t.category = "Custom";
  t.background_hex = "#112233";
  return t;
}

}  // namespace quarrin::app::testing
