# Every outside library the project links, found once.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)

if(NOT QUARRIN_FUZZ)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG)

  # Asio and Beast are compiled once in their own library instead of inline in every user.
  add_library(quarrin_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_src.cpp)
  target_link_libraries(quarrin_asio PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(quarrin_asio PUBLIC
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
  add_library(quarrin::asio ALIAS quarrin_asio)
endif()

if(QUARRIN_BUILD_TESTS AND NOT QUARRIN_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUARRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
