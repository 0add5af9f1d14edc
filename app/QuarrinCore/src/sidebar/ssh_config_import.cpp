/*
 * Loads an SSH config from a file or from typed text, keeps a preview of its entries, and hands
 * the import to the store. Files are read by a background job, and a generation number decides
 * which load may show its result. The members change together and changed.notify() tells the
 * listeners. Loads belong to loads_ and end with this object, while an import runs under the
 * store's guard and can outlive it.
 */
#include "quarrin/app/sidebar/ssh_config_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/launch/textkit.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::app::import {

namespace {

std::runtime_error system_error(int error) { return std::runtime_error(std::strerror(error)); }

}  // namespace

// Returns the whole content with its entries or throws; there is no partial result. A file of
// exactly limit bytes is accepted.
ConfigFile read_config_file(const std::string& path, std::size_t limit, const std::string& login_name) {
  // Opened without waiting (a FIFO would otherwise block until a writer comes), then checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw system_error(errno);
  // Declared right after the open, so each throw below closes the descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer concerns the very file that is
  // read.
  if (::fstat(fd, &st) != 0) throw system_error(errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  const auto too_large = [&] { return std::runtime_error("larger than " + std::to_string(limit) + " bytes"); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
  ConfigFile out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<std::size_t>(n));
    if (out.content.size() > limit) throw too_large();  // it grew while read
  }
  // Checked before parsing, so the parser and the text shown later get valid UTF-8.
  if (auto fault = textkit::find_utf8_fault(out.content)) throw std::runtime_error(textkit::describe(*fault));
  out.entries = parse_preview(out.content, login_name);
  return out;
}

SshConfigImport::SshConfigImport(AppStore& store, WorkspaceUIState& ui, const LanguageStore& language, std::string home,
                                 std::string login_name)
    : store_(store),
      ui_(ui),
      language_(language),
      home_(std::move(home)),
      login_name_(std::move(login_name)),
      source_path_(home_ + "/.ssh/config"),
      loads_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {
  // Captures a copy of the login name and not this, because the function runs on a background
  // thread where the object may already be gone.
  reader = [login = login_name_](const std::string& path) {
    return read_config_file(path, storage::kMaxSshConfigBytes, login);
  };
}

SshConfigImport::~SshConfigImport() { loads_->close(); }

bool SshConfigImport::can_import() const {
  // Looks at the text even when a file is the source, since a successful load fills
  // raw_config_text_ too. Text of blanks alone does not count.
  return !is_importing_ && !QString::fromStdString(raw_config_text_).trimmed().isEmpty();
}

std::string SshConfigImport::expanded(const std::string& path) const {
  if (path == "~") return home_;
  // Dropping just the tilde keeps the slash: with the home "/home/u", "~/x" becomes "/home/u/x". A
  // form such as "~bob/x" is returned unchanged.
  if (path.rfind("~/", 0) == 0) return home_ + path.substr(1);
  return path;
}

void SshConfigImport::set_source_path(std::string path) {
  source_path_ = std::move(path);
  changed.notify();
}

void SshConfigImport::set_use_custom_text(bool on) {
  use_custom_text_ = on;
  changed.notify();
}

void SshConfigImport::set_raw_config_text(std::string text) {
  // An equal text ends here without a notify, so a listener that writes the text back starts no
  // new round.
  if (text == raw_config_text_) return;
  raw_config_text_ = std::move(text);
  if (raw_config_text_ != last_parsed_config_text_) {
    // Marks the text to which preview_entries_ belongs; load_from_file() sets the three together
    // as well.
    last_parsed_config_text_ = raw_config_text_;
    preview_entries_ = parse_preview(raw_config_text_, login_name_);
  }
  changed.notify();
}

// Counts a load for as long as the coroutine's parameter lives, so finishing, failing and being
// cancelled all lower it. The destructor's null test covers a count whose pointer was moved away.
SshConfigImport::LoadCount::LoadCount(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
SshConfigImport::LoadCount::~LoadCount() {
  if (n) --*n;
}

boost::asio::awaitable<void> SshConfigImport::load_from_file(std::string path, LoadCount count) {
  (void)count;
  // If load 1 is still reading when load 2 starts, the member becomes 2, and load 1 finds that its
  // own number no longer fits and leaves without touching anything.
  const std::uint64_t generation = ++load_generation_;
  error_message_.reset();
  changed.notify();
  // Expanded before the background job starts, so that job needs nothing from this object. The
  // error message keeps the path as it was entered.
  const std::string full = expanded(path);
  // The read and its outcome as one value, so nothing of it is left to unwind in this frame.
  auto job = [full, read = reader]() -> std::pair<std::optional<ConfigFile>, std::string> {
    try {
      return {read(full), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  };
  auto [file, failure] = co_await on_background(store_.background(), std::move(job));
  // A later load (or none, once the sheet went) decides what shows.
  if (generation != load_generation_) co_return;
  if (file) {
    // The copy must come before the move on the next line, which empties the content.
    last_parsed_config_text_ = file->content;
    raw_config_text_ = std::move(file->content);
    preview_entries_ = std::move(file->entries);
  } else {
    // Clearing the text and the preview keeps another file's entries from standing next to the
    // error, and makes can_import() false.
    last_parsed_config_text_.clear();
    raw_config_text_.clear();
    preview_entries_.clear();
    error_message_ = TL("Could not read ", "无法读取 ") + path + ": " + failure;
  }
  changed.notify();
}

void SshConfigImport::appear() {
  // The task is not kept in load_task_, so trigger_file_load() cannot cancel it; the generation
  // number discards its result instead.
  loads_->spawn(load_from_file(source_path_, LoadCount(running_loads_)), "ssh config first load");
}

void SshConfigImport::trigger_file_load() {
  if (load_task_) load_task_->cancel();
  load_task_ = loads_->spawn(load_from_file(source_path_, LoadCount(running_loads_)), "ssh config load");
}

void SshConfigImport::browse(FilePicker& picker) {
  std::weak_ptr<int> alive = alive_;
  picker.choose_file(TL("Select SSH Config File", "选择 SSH 配置文件"), home_ + "/.ssh",
                     [this, alive](std::optional<std::string> chosen) {
                       // The picker may answer after this object is gone, so alive is tested
                       // before any member is used. A cancelled choice changes nothing.
                       if (!chosen || alive.expired()) return;
                       source_path_ = std::move(*chosen);
                       use_custom_text_ = false;
                       changed.notify();
                       trigger_file_load();
                     });
}

// Names at most three hosts: for five it lists the first three and ends with " and 2 more".
std::string imported_toast(const std::vector<HostItem>& hosts) {
  constexpr std::size_t kNamed = 3;
  std::string text = TL("Imported ", "已导入 ") + std::to_string(hosts.size()) +
                     TL(" host(s) from SSH config", " 台 SSH 配置中的主机");
  for (std::size_t i = 0; i < hosts.size() && i < kNamed; ++i)
    text += (i == 0 ? TL(": ", "：") : TL(", ", "、")) + hosts[i].name;
  if (hosts.size() > kNamed) text += TL(" and " + std::to_string(hosts.size() - kNamed) + " more", " 等");
  return text;
}

void SshConfigImport::perform_import() {
  if (is_importing_) return;
  error_message_.reset();
  is_importing_ = true;
  changed.notify();
  // Exactly one of the two gets a value, and that tells the store where to read from.
  std::optional<std::string> path, content;
  if (use_custom_text_)
    content = raw_config_text_;
  else
    path = expanded(source_path_);
  // The store's task: it finishes and toasts even when the sheet went meanwhile.
  auto alive = std::weak_ptr<int>(alive_);
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, whereas captures would go with the lambda when perform_import() returns.
  auto run = [](AppStore* store, WorkspaceUIState* ui, SshConfigImport* self, std::weak_ptr<int> alive,
                std::optional<std::string> path, std::optional<std::string> content) -> awaitable<void> {
    std::optional<std::vector<HostItem>> hosts;
    std::string failure;
    try {
      hosts = co_await store->editing().import_ssh_config(std::move(path), std::move(content), std::nullopt);
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    if (hosts) ui->toast_presenter().show(imported_toast(*hosts), kToastDuration);
    // Up to here only the store and the ui are used; self may be touched only after this test.
    if (alive.expired()) co_return;
    self->is_importing_ = false;
    // Worked out before the move below takes the hosts. An import that brought none still ends
    // normally but does not raise imported.
    const bool brought = hosts && !hosts->empty();
    if (hosts)
      self->imported_hosts_ = std::move(*hosts);
    else
      self->error_message_ = failure;
    self->changed.notify();
    // Last: the sheet may go with it.
    if (brought) self->imported.notify();
  };
  store_.guard().spawn(run(&store_, &ui_, this, alive, std::move(path), std::move(content)), "ssh config import");
}

}  // namespace quarrin::app::import
