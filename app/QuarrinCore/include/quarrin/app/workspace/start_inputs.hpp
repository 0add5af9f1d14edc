#pragma once
// What the window was started with that lets others than the person reach it, refused before Qt
// reads it, and what else of its start the person should know: the window takes no input but the
// person's.
//
// Qt reads input plugins from QT_QPA_GENERIC_PLUGINS and `-plugin` (tuiotouch listens on UDP port
// 3333 of every address, the evdev and libinput ones read input devices beside the display's) and
// the platform from QT_QPA_PLATFORM and `-platform`, some of which serve the window to other users
// and machines (vnc: an unauthenticated VNC server on port 5900), and platform plugins from a
// folder `-platformpluginpath` names. A start-up file or a desktop entry's Exec line may set any of
// them. So every generic plugin is left out, and a platform other than one that draws on this
// machine's own display, and each is named in the window's notice of what it started with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/settings_file/settings_store.hpp"

namespace quarrin::app {

class LanguageStore;

// The platforms the window draws with: this machine's display servers, its own console, or none.
bool is_local_platform(std::string_view name);

// Takes what lets others reach the window out of the environment and `argv` (kept in order, `argc`
// lowered); each as it was given ("QT_QPA_GENERIC_PLUGINS=tuiotouch", "-plugin tuiotouch",
// "QT_QPA_PLATFORM=vnc"). A platform list keeps its local platforms. Call before QApplication.
std::vector<std::string> refuse_outside_input(int& argc, char** argv);
// What the last call refused, for the notice.
const std::vector<std::string>& refused_outside_input();

// The data folder of this run against the one the window last ran on (kept in `settings`), which it
// notes as this one: the one before when they differ, or, where none was noted (a settings file
// moved too, a first start), the usual folder under $HOME when this one is not it. None when this
// is the folder it last ran on.
std::optional<std::filesystem::path> data_folder_moved_from(SettingsStore& settings,
                                                            const std::filesystem::path& data_folder,
                                                            const std::filesystem::path& usual);
inline constexpr std::string_view kLastDataFolderKey = "Workspace/last_data_folder";
// The folder this run's start found other than the last one (now, before), for the notice.
struct MovedDataFolder {
  std::filesystem::path now;
  std::filesystem::path before;
};
void note_moved_data_folder(std::optional<MovedDataFolder> moved);
const std::optional<MovedDataFolder>& moved_data_folder();

// The notice's sentences for what was refused and for a data folder other than the last one;
// empty when there is neither.
std::string refused_input_notice(const std::vector<std::string>& refused, const LanguageStore& l);
std::string data_folder_notice(const std::filesystem::path& now, const std::filesystem::path& before,
                               const LanguageStore& l);

}  // namespace quarrin::app
