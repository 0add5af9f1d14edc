/*
 * Takes settings that would open the window to others out of the environment and the arguments,
 * and words the notices about it. refuse_outside_input has to run before the Qt application object
 * is built, because Qt reads both at that point. What was refused is kept for later display. A
 * second part compares the data folder of this start with the one recorded at the last, so that a
 * silent change can be reported.
 */
#include "quarrin/app/workspace/start_inputs.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quarrin/app/support/language.hpp"

namespace quarrin::app {

namespace {

// Written by refuse_outside_input and read later through the getter. There is no lock, so the
// write has to come before other threads read.
std::vector<std::string>& refused_list() {
  static std::vector<std::string> refused;
  return refused;
}

// Changes ASCII letters only and ignores the locale, so platform names compare the same
// everywhere.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Qt's own spelling: "-name" or "--name".
bool is_option(const char* arg, std::string_view name) {
  if (!arg || arg[0] != '-') return false;
  // The rest must equal the name in full: -plugin and --plugin match, ---plugin and -plugins do
  // not.
  const char* rest = arg[1] == '-' ? arg + 2 : arg + 1;
  return name == rest;
}

// The entries of a platform list ("wayland;xcb", each "name[:options]") that draw here, and those
// that do not.
void split_platforms(std::string_view list, std::string& kept, std::vector<std::string>& refused) {
  // Example: "wayland;vnc:port=1;;xcb" leaves "wayland;xcb" in kept and "vnc:port=1" in refused.
  // Options stay with their entry, and empty entries are dropped without being reported.
  while (!list.empty()) {
    const auto semi = list.find(';');
    const std::string_view entry = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    if (entry.empty()) continue;
    if (is_local_platform(entry.substr(0, entry.find(':')))) {
      kept += (kept.empty() ? "" : ";") + std::string(entry);
    } else {
      refused.emplace_back(entry);
    }
  }
}

}  // namespace

// A list of what is accepted: a name missing from it, a new Qt platform included, counts as not
// local. Case is ignored, but the whole name must match.
bool is_local_platform(std::string_view name) {
  static constexpr std::string_view kLocal[] = {
      "xcb",
      "wayland",
      "wayland-egl",
      "wayland-xcomposite-egl",
      "wayland-xcomposite-glx",
      "eglfs",
      "linuxfb",
      "vkkhrdisplay",
      "offscreen",
      "minimal",
      "minimalegl",
  };
  const std::string wanted = lower(name);
  return std::find(std::begin(kLocal), std::end(kLocal), wanted) != std::end(kLocal);
}

// Compacts argv in place. out never runs ahead of i, so kept arguments only move down over slots
// already read; the program name in slot 0 is not examined.
std::vector<std::string> refuse_outside_input(int& argc, char** argv) {
  std::vector<std::string> refused;
  if (const char* plugins = std::getenv("QT_QPA_GENERIC_PLUGINS"); plugins && *plugins) {
    // The text is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid.
    refused.push_back(std::string("QT_QPA_GENERIC_PLUGINS=") + plugins);
    ::unsetenv("QT_QPA_GENERIC_PLUGINS");
  }
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) {
    std::string kept;
    std::vector<std::string> others;
    split_platforms(platform, kept, others);
    // The variable is rewritten only if an entry was refused; otherwise its text stays exactly as
    // given.
    if (!others.empty()) {
      refused.push_back(std::string("QT_QPA_PLATFORM=") + platform);
      if (kept.empty()) {
        ::unsetenv("QT_QPA_PLATFORM");
      } else {
        ::setenv("QT_QPA_PLATFORM", kept.c_str(), 1);
      }
    }
  }
  int out = argc > 0 ? 1 : 0;
  for (int i = out; i < argc; ++i) {
    const char* arg = argv[i];
    const bool plugin = is_option(arg, "plugin"), path = is_option(arg, "platformpluginpath");
    const bool platform = is_option(arg, "platform");
    // An option in last place has no value to judge and is passed on as it is.
    if ((plugin || path || platform) && i + 1 < argc) {
      const std::string value = argv[i + 1];
      std::string kept;
      std::vector<std::string> others;
      // Only -platform can be kept in part or whole; the other two options are refused with any
      // value.
      if (platform) split_platforms(value, kept, others);
      if (platform && others.empty()) {
        argv[out++] = argv[i];
        argv[out++] = argv[i + 1];
      } else {
        refused.push_back(std::string(arg) + " " + value);
        // A list with a local platform in it keeps that.
        if (platform && !kept.empty()) {
          argv[out++] = argv[i];
          // argv must stay valid while Qt uses it and kept ends with this block, so the copy is
          // left allocated for the life of the process. "-platform vnc;xcb" becomes "-platform
          // xcb".
          argv[i + 1] = ::strdup(kept.c_str());
          argv[out++] = argv[i + 1];
        }
      }
      // Steps over the value, which was dealt with together with its option.
      ++i;
      continue;
    }
    argv[out++] = argv[i];
  }
  // Keeps argv[argc] null after arguments were removed; with none removed it is null already.
  if (out < argc) argv[out] = nullptr;
  argc = out;
  refused_list() = refused;
  return refused;
}

const std::vector<std::string>& refused_outside_input() { return refused_list(); }

namespace {
std::optional<MovedDataFolder>& moved_folder() {
  static std::optional<MovedDataFolder> moved;
  return moved;
}
}  // namespace

void note_moved_data_folder(std::optional<MovedDataFolder> moved) { moved_folder() = std::move(moved); }
const std::optional<MovedDataFolder>& moved_data_folder() { return moved_folder(); }

// Returns the earlier folder if it differs from this start's. The current one is recorded along
// the way, so a move is reported at one start and the next finds the new folder on record.
std::optional<std::filesystem::path> data_folder_moved_from(SettingsStore& settings,
                                                            const std::filesystem::path& data_folder,
                                                            const std::filesystem::path& usual) {
  if (data_folder.empty()) return std::nullopt;
  const std::filesystem::path now = data_folder.lexically_normal();
  const std::optional<std::string> last = settings.string(kLastDataFolderKey);
  if (!last || *last != now.string()) settings.set_string(kLastDataFolderKey, now.string());
  if (last) {
    // The recorded text is normalized as well, so /a/./b and /a/b count as the same folder. The
    // comparison is on text only; symbolic links are not followed.
    if (std::filesystem::path(*last).lexically_normal() == now) return std::nullopt;
    return std::filesystem::path(*last);
  }
  // Nothing recorded yet: the usual folder takes the place of the last one.
  if (usual.empty() || usual.lexically_normal() == now) return std::nullopt;
  return usual.lexically_normal();
}

std::string refused_input_notice(const std::vector<std::string>& refused, const LanguageStore& l) {
  if (refused.empty()) return {};
  std::string list;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // Two entries read "a and b", three "a, b and c".
    if (i > 0) list += i + 1 == refused.size() ? l.t(" and ", " 和 ") : l.t(", ", "、");
    list += refused[i];
  }
  // What Qt would have read is left out: the window takes no input but the person's.
  const bool one = refused.size() == 1;
  return l.t("Quarrin was started with " + list +
                 ", which would let other users or machines send this window input or see it (an input plugin that "
                 "listens on the network, a display served to others): Quarrin left " +
                 (one ? "it out. Find where it is set" : "them out. Find where they are set") +
                 " (a shell start-up file, the desktop entry) and remove " + (one ? "it." : "them."),
             "Quarrin 启动时带有 " + list +
                 "，它会让其他用户或机器向此窗口发送输入或看到它（在网络上监听的输入插件、提供给他人的显示）：Quarrin "
                 "已将其排除。请找到设置它的地方（shell 启动文件、桌面项）并删除它。");
}

std::string data_folder_notice(const std::filesystem::path& now, const std::filesystem::path& before,
                               const LanguageStore& l) {
  return l.t("Quarrin runs on the data folder " + now.string() + ", not on " + before.string() +
                 ", where it ran before: its hosts, rules and audit log are the ones in this folder. Unless you moved "
                 "it yourself (XDG_DATA_HOME), quit Quarrin and look at where XDG_DATA_HOME is set.",
             "Quarrin 正在使用数据文件夹 " + now.string() + "，而不是它之前使用的 " + before.string() +
                 "：它的主机、规则和审计日志都是这个文件夹里的。除非是你自己移动的（XDG_DATA_HOME），请退出 Quarrin "
                 "并检查 XDG_DATA_HOME 在哪里被设置。");
}

}  // namespace quarrin::app
