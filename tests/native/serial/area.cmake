# The udev enumeration tests run against a fake device tree: link umockdev and start the test
# process with its preload library in place.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
target_link_libraries(test_${area} PRIVATE PkgConfig::UMOCKDEV)
set(launcher umockdev-wrapper)
if(QN_SANITIZE)
  # The preload library comes before the sanitizer runtime in the library list.
  set(launcher ${CMAKE_COMMAND} -E env ASAN_OPTIONS=verify_asan_link_order=0 umockdev-wrapper)
endif()
set_property(TARGET test_${area} PROPERTY TEST_LAUNCHER ${launcher})
