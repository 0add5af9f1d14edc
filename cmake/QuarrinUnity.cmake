# Sources that are compiled on their own in a unity build: each defines an internal helper of the
# same name as a neighbour in its batch (a logger(), a fail(), a test's Env), or an overload that
# becomes ambiguous beside another's. Paths are from the source root. A new source that clashes
# with its batch fails to compile; rename its helper or add it here (scripts/unity-check lists
# the clashing sources of a configured tree, also after files moved).
set(QUARRIN_UNITY_ALONE
  app/QuarrinApp/window/tests/switcher/quick_switcher_view_test.cpp
  app/QuarrinCore/rdp_wire/tests/shared_framebuffer_test.cpp
  app/QuarrinCore/src/forwards/store_ops.cpp
  app/QuarrinCore/src/host_editor/host_editor_sections.cpp
  app/QuarrinCore/src/launch/bridge_stubs.cpp
  app/QuarrinCore/src/launch/launch_file_parser.cpp
  app/QuarrinCore/src/launch/launch_guard_model.cpp
  app/QuarrinCore/src/launch/launch_peer_links.cpp
  app/QuarrinCore/src/launch/launch_url_parser.cpp
  app/QuarrinCore/src/launch/launch_wire.cpp
  app/QuarrinCore/src/link/core_daemon_manager.cpp
  app/QuarrinCore/src/link/diagnostic_log.cpp
  app/QuarrinCore/src/link/unix_socket_client.cpp
  app/QuarrinCore/src/oversight/store_ops.cpp
  app/QuarrinCore/src/peer/handoff_links.cpp
  app/QuarrinCore/src/peer/import_links.cpp
  app/QuarrinCore/src/peer/peer_tunnels.cpp
  app/QuarrinCore/src/rdp/connect_request.cpp
  app/QuarrinCore/src/rdp/input.cpp
  app/QuarrinCore/src/rdp/session_manager.cpp
  app/QuarrinCore/src/rdp/store_ops.cpp
  app/QuarrinCore/src/records/port_forward.cpp
  app/QuarrinCore/src/settings/hub_settings.cpp
  app/QuarrinCore/src/sidebar/menus.cpp
  app/QuarrinCore/src/store/session_close.cpp
  app/QuarrinCore/src/store/session_open.cpp
  app/QuarrinCore/src/support/language.cpp
  app/QuarrinCore/src/sync/credential_exchange.cpp
  app/QuarrinCore/src/sync/sync_manager.cpp
  app/QuarrinCore/src/themes/terminal_theme_store.cpp
  app/QuarrinCore/src/workspace/menu_commands.cpp
  app/QuarrinCore/src/workspace/tab_actions.cpp
  app/QuarrinCore/tests/launch/launch_file_test.cpp
  app/QuarrinCore/tests/launch/launch_links_test.cpp
  app/QuarrinCore/tests/launch/launch_url_test.cpp
  app/QuarrinCore/tests/link/core_daemon_test.cpp
  app/QuarrinCore/tests/link/daemon_link_test.cpp
  app/QuarrinCore/tests/peer/peer_tunnels_test.cpp
  app/QuarrinCore/tests/rdp/rdp_prompts_test.cpp
  app/QuarrinCore/tests/rdp/rdp_unsaved_test.cpp
  app/QuarrinCore/tests/sftp/sftp_panel_daemon_test.cpp
  app/QuarrinCore/tests/sidebar/sidebar_peer_menus_test.cpp
  app/QuarrinCore/tests/store/store_daemon_test.cpp
  app/QuarrinCore/tests/sync/sync_manager_test.cpp
  app/QuarrinCore/tests/terminal/local_pty_test.cpp
  app/QuarrinCore/tests/update/update_installer_test.cpp
  core/quarrin-daemon/src/bridge_streams.cpp
  core/quarrin-daemon/src/bridges.cpp
  core/quarrin-daemon/src/connection.cpp
  core/quarrin-daemon/src/daemon_server.cpp
  core/quarrin-daemon/src/gui_hub.cpp
  core/quarrin-daemon/src/lanthe_bridge.cpp
  core/quarrin-daemon/src/mcp_socket.cpp
  core/quarrin-daemon/src/pty_workers.cpp
  core/quarrin-daemon/src/rpc/launch.cpp
  core/quarrin-daemon/src/sessions.cpp
  core/quarrin-daemon/src/signals.cpp
  core/quarrin-daemon/tests/process_test.cpp
  core/quarrin-lanthe/dial/src/builtin_hub.cpp
  core/quarrin-lanthe/dial/tests/hub_signal_test.cpp
  core/quarrin-lanthe/pool/src/files.cpp
  core/quarrin-lanthe/relay/src/wss.cpp
  core/quarrin-lanthe/wire/src/sidechannel.cpp
  core/quarrin-launch/src/brisle.cpp
  core/quarrin-launch/src/cli.cpp
  core/quarrin-launch/src/files.cpp
  core/quarrin-launch/src/quarrin_url.cpp
  core/quarrin-launch/src/rdp.cpp
  core/quarrin-mcp/src/uds.cpp
  core/quarrin-mcp/tests/runtime_test.cpp
  core/quarrin-peer-crypto/tests/manifest_test.cpp
  core/quarrin-peer-crypto/tests/slot_test.cpp
  core/quarrin-peer-protocol/tests/independent_reader_test.cpp
  core/quarrin-peer-protocol/tests/media_input_test.cpp
  core/quarrin-peer-protocol/tests/refusals_test.cpp
  core/quarrin-peer-protocol/tests/signaling_test.cpp
  core/quarrin-policy/src/classify.cpp
  core/quarrin-policy/src/rules_options.cpp
  core/quarrin-policy/src/rules_sed_awk.cpp
  core/quarrin-protocol/tests/credential_test.cpp
  core/quarrin-ssh/auth/src/auth/agent_auth.cpp
  core/quarrin-ssh/auth/src/auth/key_auth.cpp
  core/quarrin-ssh/auth/tests/agent_auth_test.cpp
  core/quarrin-ssh/auth/tests/key_auth_test.cpp
  core/quarrin-ssh/dial/src/dial/first_hop.cpp
  core/quarrin-ssh/dial/src/dial/proxy_dial.cpp
  core/quarrin-ssh/hop/tests/hop_ssh_test.cpp
  core/quarrin-ssh/hop/tests/hop_thread_test.cpp
  core/quarrin-ssh/hop/tests/stream_pace_test.cpp
  core/quarrin-ssh/sessions/src/manager/brisle_reconnect.cpp
  core/quarrin-ssh/sessions/src/session/exec_channel.cpp
  core/quarrin-ssh/sessions/tests/manager_schedule_test.cpp
  core/quarrin-ssh/tunnels/src/rdp/accept.cpp
  core/quarrin-ssh/tunnels/src/rdp/manager.cpp
  core/quarrin-ssh/tunnels/tests/reconnect_test.cpp
  rdp/client/src/clipboard_remote.cpp
  rdp/client/tests/clipboard_peer_test.cpp
  rdp/client/tests/clipboard_test.cpp
  rdp/protocol/src/shm.cpp
)

# Targets compiled file by file (none at present).
set(QUARRIN_UNITY_OFF_TARGETS)

# Marks the listed sources SKIP_UNITY_BUILD_INCLUSION in every target that compiles them, wherever
# the target is defined.
function(quarrin_unity_exceptions dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    if(target IN_LIST QUARRIN_UNITY_OFF_TARGETS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST QUARRIN_UNITY_ALONE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quarrin_unity_exceptions(${subdir})
  endforeach()
endfunction()
