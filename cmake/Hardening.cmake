# Debian's hardening flags (dpkg-buildflags with hardening=+all): fortified libc calls, stack
# protector, read-only relocations bound at start. The package is built with them; sanitizer
# builds are not (the sanitizers replace those checks), nor unoptimised ones (_FORTIFY_SOURCE
# needs optimisation). Where dpkg-buildflags is missing, the same flags as bookworm gives.
option(TESS_HARDENING "Build with Debian's hardening flags" ON)

if(TESS_HARDENING AND NOT TESS_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  set(_link -Wl,-z,relro -Wl,-z,now)
  find_program(TESS_DPKG_BUILDFLAGS dpkg-buildflags)
  if(TESS_DPKG_BUILDFLAGS)
    set(_compile)
    set(_link)
    foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${TESS_DPKG_BUILDFLAGS} --get ${_kind}
                      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      # Only the hardening ones: optimisation, debug information and warnings stay ours.
      foreach(_flag IN LISTS _flags)
        if(_flag MATCHES "^-D_FORTIFY_SOURCE|^-fstack-protector|^-fstack-clash-protection|^-fcf-protection|^-mbranch-protection")
          list(APPEND _compile ${_flag})
        elseif(_flag MATCHES "^-Wl,-z,")
          list(APPEND _link ${_flag})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _compile)
  endif()
  # A toolchain that already fortifies (Ubuntu's gcc) would warn about the redefinition.
  add_compile_options(-U_FORTIFY_SOURCE ${_compile})
  add_link_options(${_link})
  message(STATUS "Hardening: ${_compile} ${_link}")
  set(TESS_HARDENING_APPLIED ON CACHE INTERNAL "The hardening flags are in this build")
else()
  set(TESS_HARDENING_APPLIED OFF CACHE INTERNAL "The hardening flags are in this build")
endif()
