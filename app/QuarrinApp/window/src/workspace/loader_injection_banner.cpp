/*
 * Builds one warning text from up to three sources and shows it, or hides the banner when none has
 * anything to say. The sources are loader injections, refused outside input and a moved data
 * folder, joined in that order by apply(). Only the language is watched, so a later change in the
 * sources alone does not redraw the banner.
 */
#include "quarrin/app/window/workspace/banners.hpp"

#include <QLabel>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/start_inputs.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/base/closed_start.hpp"
#include "warning_row.hpp"

namespace quarrin::app {

LoaderInjectionBanner::LoaderInjectionBanner(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  // Wrapped, never cut: the person has to find where the variable is set.
  text_ =
      lay_out_warning_row(this, QStringLiteral("loaderInjectionBanner"), QStringLiteral("loaderInjectionMessage")).text;
  refresher_.watch(context_.language.language);
  apply();
}

QString LoaderInjectionBanner::message() const { return isVisible() ? text_->text() : QString(); }

void LoaderInjectionBanner::apply() {
  // What this process was started with does not change while it runs.
  static const std::vector<std::string> injections = loader_injections();
  std::string notice = workspace_rules::loader_injection_notice(injections, context_.language);
  // Skips empty sentences and puts a separator only between two present ones, so a lone second
  // sentence gets no leading blank. The separator is translated too: a space in English, nothing
  // in Chinese.
  const auto add = [&](const std::string& sentence) {
    if (sentence.empty()) return;
    if (!notice.empty()) notice += context_.language.t(" ", "");
    notice += sentence;
  };
  add(refused_input_notice(refused_outside_input(), context_.language));
  if (const auto& moved = moved_data_folder()) add(data_folder_notice(moved->now, moved->before, context_.language));
  if (notice.empty()) return hide();
  const QString text = q(notice);
  // The label and the accessible name get the same string, so a screen reader hears what is
  // displayed.
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app
