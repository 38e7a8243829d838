# The built-in tool families and the typed tool arguments.
target_sources(moravel_tools PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/accessory_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/music_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/personal_search_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phone_action_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sticker_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_message_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_arguments.cpp)
target_link_libraries(moravel_tools PUBLIC nlohmann_json::nlohmann_json)
