moravel_add_test(server_link_tests
  SOURCES
    server_psk_test.cpp
    server_pairing_test.cpp
    server_connection_test.cpp
  LIBS moravel_link moravel_phone_client
  LABELS service tsan)

moravel_add_test(server_bonjour_tests
  SOURCES server_bonjour_test.cpp
  LIBS moravel_link moravel_phone_client
  LABELS service needs-avahi)
