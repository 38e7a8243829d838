moravel_add_test(server_e2e_tests
  SOURCES server_e2e_test.cpp
  LIBS moravel_phone_client moravel_app
  LABELS e2e)
target_compile_definitions(server_e2e_tests PRIVATE
  MORAVEL_HOST_BINARY="$<TARGET_FILE:moravel-host>"
  MORAVEL_PHONE_BINARY="$<TARGET_FILE:moravel-phone>")
add_dependencies(server_e2e_tests moravel-host moravel-phone)
