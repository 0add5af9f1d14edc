// The host editor's first section: protocol, name, folder, address, environment, tags and theme.
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;

namespace {

// Builds the general part of the host editor once in its constructor and afterwards only updates
// it. A user edit runs a handler that writes into the shared model's Fields through m() and then
// calls the changed callback; refresh() goes the other way and copies the model's state into the
// widgets. The handlers listen to signals that Qt emits for user actions alone, so refresh() can
// set buttons and rebuild lists without triggering them. Both combo boxes keep ids as item data,
// and it is those ids, not the row numbers, that reach the model. The constructor must have run in
// full before refresh(), which uses the widgets without null checks.
class GeneralSection final : public EditorSection {
 public:
  GeneralSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this);
    // This is a copy, and each lambda below captures its own copy again. A capture by reference
    // would point at a dead local once the constructor returns.
    auto changed = parts_.changed;
    // The text fields are tied to members of this object when they are created, while the lambdas
    // ask m() again each time they run.
    Fields& f = m().f;

    auto* protocol_row_box = new QWidget(this);
    auto* protocol_row = new QHBoxLayout(protocol_row_box);
    protocol_row->setContentsMargins(0, 0, 0, 0);
    protocols_ =
        segments(protocol_row_box, protocol_row,
                 {QStringLiteral("SSH"), QStringLiteral("Windows RDP"), q(parts_.t("Brisle Terminal", "Brisle 终端"))});
    protocol_row->addStretch(1);
    column->addWidget(captioned(q(parts_.t("Protocol", "协议")), protocol_row_box, this));
    // The button id is cast straight to HostProtocol, and refresh() casts back the same way, so
    // the order of the segments and the enumerator values must stay in step. The change goes
    // through set_protocol() instead of a plain assignment, which lets the model act on the
    // switch.
    QObject::connect(protocols_, &QButtonGroup::idClicked, this, [this, changed](int id) {
      m().set_protocol(static_cast<HostProtocol>(id));
      changed();
    });
    block_reason_ = warn_line(this);
    column->addWidget(block_reason_);

    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(12);
    name_ = text_field(this, f.name, changed);
    name_row->addWidget(captioned(q(parts_.t("Display Name", "显示名称")), name_, this), 1);
    folder_ = new QComboBox(this);
    // activated fires when the user picks a row, not when refresh() clears and refills the list.
    // With currentIndexChanged, each rebuild would write a passing selection into the model.
    QObject::connect(folder_, &QComboBox::activated, this, [this, changed](int index) {
      const QString id = folder_->itemData(index).toString();
      // The "Ungrouped" row carries a null string, which becomes nullopt. A row with the data "f1"
      // stores "f1".
      m().f.folder_id = id.isEmpty() ? std::nullopt : std::optional(id.toStdString());
      changed();
    });
    name_row->addWidget(captioned(q(parts_.t("Folder", "文件夹")), folder_, this, 180));
    column->addLayout(name_row);

    // Hostname, port and username share one container so that refresh() can hide the three
    // together.
    address_ = new QWidget(this);
    auto* address_row = new QHBoxLayout(address_);
    address_row->setContentsMargins(0, 0, 0, 0);
    address_row->setSpacing(12);
    hostname_ = text_field(address_, f.hostname, changed);
    address_row->addWidget(captioned(q(parts_.t("Hostname / IP", "主机名 / IP")), hostname_, address_), 1);
    port_ = text_field(address_, f.port_text, changed);
    address_row->addWidget(captioned(q(parts_.t("Port", "端口")), port_, address_, 84));
    username_ = text_field(address_, f.username, changed);
    address_row->addWidget(captioned(q(parts_.t("Username", "用户名")), username_, address_, 150));
    column->addWidget(address_);

    auto* class_row = new QHBoxLayout;
    class_row->setSpacing(12);
    auto* env_box = new QWidget(this);
    auto* env_row = new QHBoxLayout(env_box);
    env_row->setContentsMargins(0, 0, 0, 0);
    envs_ = segments(env_box, env_row,
                     {QStringLiteral("LOCAL"), QStringLiteral("DEV"), QStringLiteral("STG"), QStringLiteral("PROD")});
    // As with the protocol, the id is used as the enum value: a new environment needs its segment
    // at the position that matches its HostEnv value.
    QObject::connect(envs_, &QButtonGroup::idClicked, this, [this, changed](int id) {
      m().f.env = static_cast<HostEnv>(id);
      changed();
    });
    class_row->addWidget(captioned(q(parts_.t("Environment", "环境")), env_box, this));
    tags_ = text_field(this, f.tags_text, changed);
    class_row->addWidget(captioned(q(parts_.t("Tags (comma-separated)", "标签（逗号分隔）")), tags_, this), 1);
    column->addLayout(class_row);

    theme_ = new QComboBox(this);
    QObject::connect(theme_, &QComboBox::activated, this, [this, changed](int index) {
      const QString id = theme_->itemData(index).toString();
      m().f.selected_theme_id = id.isEmpty() ? std::nullopt : std::optional(id.toStdString());
      changed();
    });
    theme_row_ = captioned(q(parts_.t("Terminal Theme", "终端主题")), theme_, this);
    column->addWidget(theme_row_);
  }

  void refresh() override {
    HostEditorModel& model = m();
    const Fields& f = model.f;
    const HostProtocol p = f.host_protocol;
    setTitle(menu_text(parts_.t("Connection & Identity", "连接与身份")));
    // button() returns null for an id that the group does not hold, so each HostProtocol value
    // needs a segment of its own.
    protocols_->button(static_cast<int>(p))->setChecked(true);
    // A reason means that the protocol may not be switched now. All segments are then disabled,
    // the chosen one included, and the reason appears below them; without one the line is hidden
    // and emptied.
    const auto reason = model.protocol_switch_block_reason();
    for (auto* b : protocols_->buttons()) b->setEnabled(!reason);
    block_reason_->setVisible(reason.has_value());
    block_reason_->setText(reason ? QStringLiteral("\u26A0 ") + q(*reason) : QString());

    show_text(name_, f.name);
    name_->setPlaceholderText(
        q(p == HostProtocol::Brisle
              ? parts_.t("e.g. Studio Mac, Home Win11, NAS Node", "例如 工作室 Mac、家用 Win11、NAS 节点")
          : p == HostProtocol::Rdp ? parts_.t("e.g. Windows Jump Box", "例如 Windows 跳板机")
                                   : parts_.t("e.g. Production K8s Master", "例如 生产 K8s 主节点")));
    // Folder names are the user's own text: shown plain.
    folder_->clear();
    // The list is rebuilt from the store on each refresh, so added or renamed folders show up.
    // This row must come first, because index 0 is the fallback further down.
    folder_->addItem(q(parts_.t("Ungrouped", "未分组")), QString());
    for (const FolderItem& folder : *parts_.shell.store.folders) folder_->addItem(menu_text(folder.name), q(folder.id));
    // findData() gives -1 for an id that is not in the list, such as that of a removed folder, and
    // max(0, -1) then selects row 0. Only the display falls back; f.folder_id is left as it is.
    folder_->setCurrentIndex(std::max(0, folder_->findData(q(f.folder_id.value_or("")))));

    // Hiding the row does not clear its fields, so the values are still there when the user
    // returns to another protocol.
    address_->setVisible(p != HostProtocol::Brisle);
    show_text(hostname_, f.hostname);
    hostname_->setPlaceholderText(
        q(f.proxy_type == ProxyType::Brisle
              ? parts_.t("127.0.0.1 (same host) or 192.168.x.x (LAN target), as the bastion sees it",
                         "127.0.0.1（同一主机）或 192.168.x.x（局域网目标），以堡垒机视角")
              : parts_.t("e.g. 10.0.1.20 or server.example.com", "例如 10.0.1.20 或 server.example.com")));
    show_text(port_, f.port_text);
    // A placeholder is a hint shown in an empty field. It never becomes part of port_text.
    port_->setPlaceholderText(p == HostProtocol::Rdp ? QStringLiteral("3389") : QStringLiteral("22"));
    show_text(username_, f.username);
    username_->setPlaceholderText(p == HostProtocol::Rdp ? QStringLiteral("Administrator") : QStringLiteral("root"));

    envs_->button(static_cast<int>(f.env))->setChecked(true);
    show_text(tags_, f.tags_text);
    tags_->setPlaceholderText(p == HostProtocol::Brisle ? QStringLiteral("brisle, studio, win11, home")
                              : p == HostProtocol::Rdp  ? QStringLiteral("windows, ad, finance")
                                                        : QStringLiteral("k8s, nginx, eu-west"));

    theme_row_->setVisible(p != HostProtocol::Rdp);
    theme_->clear();
    // themes() may return null. The combo box then holds just the global entry, named after the
    // catalog's default theme.
    auto* themes = model.themes();
    const TerminalTheme global = themes ? themes->global_theme() : theme_catalog::default_theme();
    theme_->addItem(q(parts_.t("Global Default (" + global.name + ")", "全局默认（" + global.name + "）")), QString());
    if (themes) {
      const auto custom = themes->custom_themes();
      // The separator is added only when there are custom themes, otherwise two separators would
      // follow each other. Separators take up rows: with two custom themes the global entry is row
      // 0, the themes are rows 2 and 3, and the built-in ones start at row 5. Row numbers
      // therefore say nothing about a theme.
      if (!custom.empty()) theme_->insertSeparator(theme_->count());
      for (const auto& t : custom) theme_->addItem(menu_text(t.name + parts_.t(" (Custom)", "（自定义）")), q(t.id));
      theme_->insertSeparator(theme_->count());
      for (const auto& t : themes->built_in_themes()) theme_->addItem(menu_text(t.name), q(t.id));
    }
    // A theme id that is no longer listed shows as the global default, while selected_theme_id
    // keeps its value until the user picks a row.
    theme_->setCurrentIndex(std::max(0, theme_->findData(q(f.selected_theme_id.value_or("")))));
  }

 private:
  // None of these pointers has an initial value; the constructor assigns each of them. A new
  // member must be set there too before refresh() uses it.
  QButtonGroup* protocols_;
  QLabel* block_reason_;
  QLineEdit* name_;
  QComboBox* folder_;
  QWidget* address_;
  QLineEdit* hostname_;
  QLineEdit* port_;
  QLineEdit* username_;
  QButtonGroup* envs_;
  QLineEdit* tags_;
  QWidget* theme_row_;
  QComboBox* theme_;
};

}  // namespace

// The class is local to this file, so this function is the way for other code to create the
// section.
EditorSection* make_general_section(EditorParts& parts, QWidget* parent) { return new GeneralSection(parts, parent); }

}  // namespace quarrin::app
