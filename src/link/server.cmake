moravel_add_library(link TARGET moravel_link
  SOURCES
    bonjour_advertiser.cpp
    host_connection.cpp
    host_server.cpp
    psk.cpp
    tls_listener.cpp
  DEPS moravel_wire moravel_app moravel_runtime moravel_platform OpenSSL::SSL OpenSSL::Crypto moravel_asio
       PkgConfig::AVAHI)
