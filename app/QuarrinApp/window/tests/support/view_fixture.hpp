// The view context the window's views are built on, over a scripted daemon: the store, the
// workspace state on a clock the test moves, session operations, menus and terminal surfaces,
// and a top-level widget to put views in.
#pragma once

#include <gtest/gtest.h>

#include <QWidget>
#include <memory>
#include <string>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "store_support.hpp"

namespace quarrin::app::testing {

class ViewContextTest : public ::testing::Test {
 protected:
  explicit ViewContextTest(std::string thread_name)
      : app{rt::Runtime::Options{.worker_threads = 1, .thread_name = std::move(thread_name)}} {}

  AppRuntime app;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<AppStore> store = make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  RdpViewState rdp_views{ui};
  std::unique_ptr<WorkspaceSessionOps> ops = make_store_session_ops(*store);
  LanguageStore language;
  MenuCommands menu{*store, ui, *ops, language};
  TerminalSurfacePool surfaces;
  ViewContext context{*store, ui, rdp_views, *ops, menu, surfaces, language, nullptr};
  QWidget window;
};

}  // namespace quarrin::app::testing
