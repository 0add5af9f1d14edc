#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/window/application/sheets.hpp"
#include "sheet_support.hpp"

namespace quarrin::app {

using namespace sheet_detail;

RouteNoticeSheet::RouteNoticeSheet(ViewContext& context, QWidget* window) : context_(context), window_(window) {}

boost::asio::awaitable<bool> RouteNoticeSheet::confirm_route(RouteNoticeQuestion question) {
  if (!window_) co_return false;
  QStringList details;
  details << q(question.message);
  // Names and addresses from another device: plain text, one way a line, marked as a list.
  for (const auto& way : question.ways) details << QStringLiteral("\u2022 ") + q(way);
  details << q(question.footer);
  QDialog* d = make_sheet(window_, q(question.title), details);
  d->setObjectName(QStringLiteral("routeNoticeSheet"));
  auto* buttons = new QDialogButtonBox(d);
  auto* cancel = buttons->addButton(q(question.cancel), QDialogButtonBox::RejectRole);
  auto* go_on = buttons->addButton(q(question.connect), QDialogButtonBox::AcceptRole);
  cancel->setAccessibleName(cancel->text());
  go_on->setAccessibleName(go_on->text());
  // Return alone does not take a way the person has not read.
  go_on->setAutoDefault(false);
  cancel->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  d->layout()->addWidget(buttons);
  co_return co_await accepted(d, context_.ui, cancel);
}

}  // namespace quarrin::app
