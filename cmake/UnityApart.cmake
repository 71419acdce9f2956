# Sources that compile on their own in a unity build (BREVANTIX_UNITY): a file-local name of theirs (an anonymous
# namespace's helper or constant, a local alias) clashes with another source's of the same target, or a folder's
# aliases clash with another folder's. When a new source clashes, give its file-local name a more specific one or add
# it here.
# Test programs whose sources share too many file-local names (fixtures, constants) to batch them (none at present).
set(BREVANTIX_UNITY_APART_TARGETS
)
# Folders that grow quickly: a source there joins the batches only when it cannot clash. A test source can't when it
# keeps its file-local names in a namespace named after its file (`namespace brevantix::hub_code_test {`); any other
# source when it is listed in BREVANTIX_UNITY_JOIN. A new source that does neither compiles on its own.
set(BREVANTIX_UNITY_GROWING_FOLDERS
  app/services/hub
  app/viewmodels/hub
  tests/app/services/hub
  tests/app/viewmodels/hub
  tests/e2e
  tests/hub
)
set(BREVANTIX_UNITY_JOIN
  app/services/hub/visitor/hub_client_signaling.cpp
  app/services/hub/hosting/hub_departure_guard.cpp
  app/services/hub/hosting/hub_host_session.cpp
  app/services/hub/hosting/hub_hosting.cpp
  app/services/hub/hosting/hub_managed_runtime_adapter.cpp
  app/services/hub/owner/hub_owner_channel_port.cpp
  app/services/hub/owner/hub_owner_signaling.cpp
  app/services/hub/owner/hub_owner_webhooks.cpp
  app/services/hub/owner/hub_post_webhook_retry_service.cpp
  app/services/hub/owner/hub_project_runtime.cpp
  app/services/hub/owner/hub_project_runtime_actions.cpp
  app/services/hub/owner/hub_project_runtime_catalog.cpp
  app/services/hub/owner/hub_project_runtime_commands.cpp
  app/services/hub/owner/hub_project_runtime_downloads.cpp
  app/services/hub/owner/hub_project_runtime_monitoring.cpp
  app/services/hub/owner/hub_project_runtime_resume.cpp
  app/services/hub/owner/hub_project_runtime_router.cpp
  app/services/hub/owner/hub_project_runtime_uploads.cpp
  app/services/hub/owner/hub_project_runtime_views.cpp
  app/services/hub/owner/hub_runtime_manager.cpp
  app/services/hub/owner/hub_runtime_manager_activity.cpp
  app/services/hub/owner/hub_runtime_manager_exchange.cpp
  app/services/hub/owner/hub_runtime_manager_monitor.cpp
  app/services/hub/visitor/hub_token_cache.cpp
  app/services/hub/owner/hub_transfer_policy.cpp
  app/services/hub/visitor/hub_visitor_session.cpp
  app/services/hub/visitor/hub_visitor_transfers.cpp
  app/services/hub/visitor/hub_visitor_uploads.cpp
  app/viewmodels/hub/editor/hub_acl_view_models.cpp
  app/viewmodels/hub/rows/hub_activity_item_view_model.cpp
  app/viewmodels/hub/monitor/hub_activity_log_store.cpp
  app/viewmodels/hub/monitor/hub_activity_log_view_model.cpp
  app/viewmodels/hub/member/hub_browser_columns_view_model.cpp
  app/viewmodels/hub/member/hub_browser_drag_machine.cpp
  app/viewmodels/hub/member/hub_client_transfer_coordinator.cpp
  app/viewmodels/hub/member/hub_member_transfers_actions.cpp
  app/viewmodels/hub/member/hub_member_transfers_attempt.cpp
  app/viewmodels/hub/member/hub_member_transfers_download.cpp
  app/viewmodels/hub/member/hub_member_transfers_notices.cpp
  app/viewmodels/hub/member/hub_member_transfers_upload.cpp
  app/viewmodels/hub/member/hub_member_transfers_view_model.cpp
  app/viewmodels/hub/rows/hub_node_view_model.cpp
  app/viewmodels/hub/owner/hub_project_display.cpp
  app/viewmodels/hub/editor/hub_project_access_badges.cpp
  app/viewmodels/hub/editor/hub_project_access_view_model.cpp
  app/viewmodels/hub/editor/hub_project_editor_edits.cpp
  app/viewmodels/hub/editor/hub_project_editor_save.cpp
  app/viewmodels/hub/editor/hub_project_editor_selection.cpp
  app/viewmodels/hub/editor/hub_project_editor_storage.cpp
  app/viewmodels/hub/editor/hub_project_editor_view_model.cpp
  app/viewmodels/hub/rows/hub_remote_node_view_model.cpp
  app/viewmodels/hub/member/hub_remote_tree_rows.cpp
  app/viewmodels/hub/member/hub_remote_tree_selection.cpp
  app/viewmodels/hub/member/hub_remote_tree_view_model.cpp
  app/viewmodels/hub/monitor/hub_server_monitor_commands.cpp
  app/viewmodels/hub/monitor/hub_server_monitor_view_model.cpp
  app/viewmodels/hub/rows/hub_server_transfer_item_view_model.cpp
  app/viewmodels/hub/rows/hub_transfer_item_view_model.cpp
  app/viewmodels/hub/page/hub_view_model.cpp
  app/viewmodels/hub/owner/hub_view_model_commands.cpp
  app/viewmodels/hub/member/hub_view_model_joined.cpp
  app/viewmodels/hub/owner/hub_view_model_members.cpp
  app/viewmodels/hub/page/hub_view_model_monitor.cpp
  app/viewmodels/hub/owner/hub_view_model_projects.cpp
  app/viewmodels/hub/owner/hub_view_model_settings.cpp
  app/viewmodels/hub/member/joined_hub_display.cpp
)
set(BREVANTIX_UNITY_APART
  engine/hub/hub_file_catalog_service.cpp
  engine/hub/hub_upload_destinations.cpp
  engine/hub/hub_vfs_navigation.cpp
  app/services/account/auth_manager.cpp
  app/utils/app_runtime.cpp
  app/services/http/http_client.cpp
  app/services/ipc/hub_ipc_broker.cpp
  app/services/update/update_manager.cpp
  app/desktop/branding/workspace_logo_renderer.cpp
  app/desktop/shell/desktop_tray_support.cpp
  tests/connect/quic_peers_test.cpp
  tests/quic/stream_test.cpp
  tests/standin/account_api.cpp
)

# brevantix_unity_apart(<directory>...): marks those sources in the directories that define their targets, and
# those programs.
function(brevantix_unity_apart)
  set(apart "")
  foreach(source IN LISTS BREVANTIX_UNITY_APART)
    list(APPEND apart ${PROJECT_SOURCE_DIR}/${source})
  endforeach()
  foreach(folder IN LISTS BREVANTIX_UNITY_GROWING_FOLDERS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      if(NOT relative IN_LIST BREVANTIX_UNITY_JOIN)
        get_filename_component(stem ${source} NAME_WE)
        file(STRINGS ${source} own REGEX "^namespace [a-z0-9_:]+::${stem} {$" LIMIT_COUNT 1)
        if(NOT own)
          list(APPEND apart ${source})
        endif()
      endif()
    endforeach()
  endforeach()
  set_source_files_properties(${apart} DIRECTORY ${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  foreach(target IN LISTS BREVANTIX_UNITY_APART_TARGETS)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
